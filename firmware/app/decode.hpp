// The decode step: from the six sample bytes of one burst read to the readings
// (temperature and altitude, in sixteenths) and their display values (x 10000).
// Used by the measurement loop and by host tests; compiles for both.
//
// Sample buffer layout: element 0/1 altitude whole part (signed, high byte
// first), element 2 upper nibble altitude sixteenths, element 3 temperature whole
// part (unsigned), element 4 upper nibble temperature sixteenths; element 5 (a
// byte or the transfer's error status) is not read.
//
// Each element is read once, at its use, in the order below. The single- and
// double-precision steps are rounded one by one (built with -ffp-contract=off):
// every step up to the narrowing is exact, and the only rounding is that of the
// single-precision product 10000 x reading.
#pragma once

#include <stdint.h>

namespace norvale {

// One reading from its two sample elements: whole part W (already widened)
// converted to single and widened to double, plus the fraction count F (the
// element's upper nibble, by an arithmetic shift) converted to single, widened
// to double and scaled by 0.0625; the sum narrowed to single.
[[gnu::noinline]] inline float reading_from(int32_t whole, const volatile int16_t& fraction_element) {
    const double whole_part = static_cast<double>(static_cast<float>(whole));
    const int32_t fraction = static_cast<int32_t>(fraction_element) >> 4;
    // F x 0.0625 is a power-of-two scaling of a 4-bit count: exact in single
    // precision and therefore the same double as the product taken in double.
    // Taking it in single keeps the double multiply helper out of the image.
    const double fraction_part = static_cast<double>(static_cast<float>(fraction) * 0.0625f);
    return static_cast<float>(whole_part + fraction_part);
}

// Reads data[0..4]; writes convert[1] (temperature, degrees Celsius),
// convert[2] (altitude, metres), disp[0] and disp[1] (each reading x 10000,
// multiplied in single precision and truncated toward zero). convert[0] is
// left alone.
inline void decode(const volatile int16_t* data, float* convert, int32_t* disp) {
    // Temperature: the whole part is the byte as stored, 0 to 255 (no sign).
    const int32_t temperature_whole = static_cast<int32_t>(data[3]);
    convert[1] = reading_from(temperature_whole, data[4]);

    // Altitude: element 0 shifted up by 8, element 1 ORed in, the low 16 bits
    // taken as a two's-complement number.
    const int32_t high = static_cast<int32_t>(data[0]);
    const int32_t low = static_cast<int32_t>(data[1]);
    const int32_t altitude_whole = static_cast<int16_t>((high << 8) | low);
    convert[2] = reading_from(altitude_whole, data[2]);

    disp[0] = static_cast<int32_t>(10000.0f * convert[1]);
    disp[1] = static_cast<int32_t>(10000.0f * convert[2]);
}

}  // namespace norvale
