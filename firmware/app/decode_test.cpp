// Host tests of the decode step: every sample the burst read can deliver, checked
// against an exact-integer reference with one explicit rounding to single
// precision, and the documented samples as named cases.
#include "app/decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace {

// Rounds an integer to the nearest value that binary32 can hold (24 significant
// bits), ties to even, by integer arithmetic alone.
int64_t round_to_single(int64_t value) {
    const bool negative = value < 0;
    uint64_t magnitude = negative ? 0u - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    int bits = 0;
    for (uint64_t m = magnitude; m != 0u; m >>= 1) {
        ++bits;
    }
    if (bits > 24) {
        const int shift = bits - 24;
        const uint64_t mask = (uint64_t{1} << shift) - 1u;
        const uint64_t half = uint64_t{1} << (shift - 1);
        const uint64_t remainder = magnitude & mask;
        uint64_t kept = magnitude >> shift;
        if (remainder > half || (remainder == half && (kept & 1u) != 0u)) {
            ++kept;
        }
        magnitude = kept << shift;
    }
    const int64_t rounded = static_cast<int64_t>(magnitude);
    return negative ? -rounded : rounded;
}

struct Decoded {
    float convert[3];
    int32_t disp[2];
};

// Runs the decode over a sample buffer; convert[0] starts with a marker that the
// decode must leave alone.
Decoded run_decode(const volatile int16_t (&data)[6]) {
    Decoded out{{-7.0f, 0.0f, 0.0f}, {0, 0}};
    norvale::decode(data, out.convert, out.disp);
    return out;
}

// Reference: the altitude's 20-bit count R in sixteenths of a metre, its display
// value 625 x R rounded once to single; the temperature exactly 10000 W + 625 F.
struct Reference {
    int64_t altitude_sixteenths;
    int64_t altitude_display;
    int64_t temperature_sixteenths;
    int64_t temperature_display;
};

Reference reference(unsigned b0, unsigned b1, unsigned b2, unsigned b3, unsigned b4) {
    const int64_t whole = static_cast<int16_t>(static_cast<uint16_t>((b0 << 8) | b1));
    const int64_t count = 16 * whole + (b2 >> 4);
    const int64_t temperature = 16 * static_cast<int64_t>(b3) + (b4 >> 4);
    return Reference{count, round_to_single(625 * count), temperature, 625 * temperature};
}

TEST(RoundToSingle, MatchesTheDocumentedRoundings) {
    EXPECT_EQ(round_to_single(16777500), 16777500);   // below 2^24 + exact
    EXPECT_EQ(round_to_single(16778125), 16778124);   // odd, one step of 2
    EXPECT_EQ(round_to_single(20000625), 20000624);   // tie to even, down
    EXPECT_EQ(round_to_single(20001875), 20001876);   // tie to even, up
    EXPECT_EQ(round_to_single(-20009375), -20009376); // negative
    EXPECT_EQ(round_to_single(327679375), 327679360); // steps of 32
    EXPECT_EQ(round_to_single(-327680000), -327680000);
}

// All 2^24 combinations of the three altitude bytes (every 20-bit count, each with
// every lower nibble of byte 2), with the temperature bytes and element 5 varied
// alongside: the altitude results follow the reference, and the other elements
// change nothing in them.
TEST(Decode, AltitudeOverEveryInput) {
    volatile int16_t data[6] = {};
    uint64_t mismatches = 0;
    std::string first;
    for (uint32_t bytes = 0; bytes < (1u << 24); ++bytes) {
        const unsigned b0 = bytes >> 16;
        const unsigned b1 = (bytes >> 8) & 0xFFu;
        const unsigned b2 = bytes & 0xFFu;
        data[0] = static_cast<int16_t>(b0);
        data[1] = static_cast<int16_t>(b1);
        data[2] = static_cast<int16_t>(b2);
        data[3] = static_cast<int16_t>((bytes * 37u) & 0xFFu);
        data[4] = static_cast<int16_t>((bytes * 101u) & 0xFFu);
        data[5] = static_cast<int16_t>(bytes * 7919u);  // any byte or status
        const Decoded out = run_decode(data);
        const Reference ref = reference(b0, b1, b2, 0, 0);
        const bool ok = static_cast<double>(out.convert[2]) ==
                            static_cast<double>(ref.altitude_sixteenths) / 16.0 &&
                        out.disp[1] == ref.altitude_display && out.convert[0] == -7.0f;
        if (!ok) {
            if (mismatches++ == 0) {
                first = "bytes " + std::to_string(b0) + " " + std::to_string(b1) + " " +
                        std::to_string(b2) + ": disp[1] " + std::to_string(out.disp[1]) +
                        ", expected " + std::to_string(ref.altitude_display);
            }
        }
    }
    EXPECT_EQ(mismatches, 0u) << "first: " << first;
}

// All 2^16 combinations of the two temperature bytes, altitude bytes and element 5
// varied alongside: exact 10000 W + 625 F, the temperature byte unsigned.
TEST(Decode, TemperatureOverEveryInput) {
    volatile int16_t data[6] = {};
    uint64_t mismatches = 0;
    std::string first;
    for (uint32_t bytes = 0; bytes < (1u << 16); ++bytes) {
        const unsigned b3 = bytes >> 8;
        const unsigned b4 = bytes & 0xFFu;
        data[0] = static_cast<int16_t>((bytes * 13u) & 0xFFu);
        data[1] = static_cast<int16_t>((bytes * 29u) & 0xFFu);
        data[2] = static_cast<int16_t>((bytes * 53u) & 0xFFu);
        data[3] = static_cast<int16_t>(b3);
        data[4] = static_cast<int16_t>(b4);
        data[5] = static_cast<int16_t>(0x10u + bytes);
        const Decoded out = run_decode(data);
        const Reference ref = reference(0, 0, 0, b3, b4);
        const bool ok = static_cast<double>(out.convert[1]) ==
                            static_cast<double>(ref.temperature_sixteenths) / 16.0 &&
                        out.disp[0] == ref.temperature_display;
        if (!ok && mismatches++ == 0) {
            first = "bytes " + std::to_string(b3) + " " + std::to_string(b4) + ": disp[0] " +
                    std::to_string(out.disp[0]) + ", expected " +
                    std::to_string(ref.temperature_display);
        }
    }
    EXPECT_EQ(mismatches, 0u) << "first: " << first;
}

// The documented samples, bytes in sample-buffer order.
struct Sample {
    const char* name;
    uint8_t bytes[5];
    float temperature;
    float altitude;
    int32_t disp0;
    int32_t disp1;
};

void PrintTo(const Sample& sample, std::ostream* os) { *os << sample.name; }

class DecodeSample : public ::testing::TestWithParam<Sample> {};

TEST_P(DecodeSample, GivesTheDocumentedReadingsAndDisplayValues) {
    const Sample& s = GetParam();
    for (const int16_t element5 : {int16_t{0}, int16_t{0x04}, int16_t{0x1C}, int16_t{0xAB}}) {
        volatile int16_t data[6] = {s.bytes[0], s.bytes[1], s.bytes[2], s.bytes[3], s.bytes[4],
                                    element5};
        const Decoded out = run_decode(data);
        EXPECT_EQ(out.convert[1], s.temperature) << "element 5 = " << element5;
        EXPECT_EQ(out.convert[2], s.altitude) << "element 5 = " << element5;
        EXPECT_EQ(out.disp[0], s.disp0) << "element 5 = " << element5;
        EXPECT_EQ(out.disp[1], s.disp1) << "element 5 = " << element5;
        EXPECT_EQ(out.convert[0], -7.0f) << "convert[0] is never written";
    }
}

// Where only one reading is documented, the other bytes are zero (reading 0).
constexpr Sample kSamples[] = {
    {"ordinary", {0x00, 0x7B, 0x80, 0x17, 0x40}, 23.25f, 123.5f, 232500, 1235000},
    {"all_zero", {0x00, 0x00, 0x00, 0x00, 0x00}, 0.0f, 0.0f, 0, 0},
    {"lower_nibbles_ignored", {0x00, 0x7B, 0x8F, 0x17, 0x4F}, 23.25f, 123.5f, 232500, 1235000},
    {"negative_whole_plus_fraction", {0xFF, 0xF6, 0x40, 0, 0}, 0.0f, -9.75f, 0, -97500},
    {"minus_one_plus_half", {0xFF, 0xFF, 0x80, 0, 0}, 0.0f, -0.5f, 0, -5000},
    {"sign_extension", {0xFF, 0xFF, 0x00, 0, 0}, 0.0f, -1.0f, 0, -10000},
    {"largest_exact_product", {0x06, 0x8D, 0xC0, 0, 0}, 0.0f, 1677.75f, 0, 16777500},
    {"first_rounded_product", {0x06, 0x8D, 0xD0, 0, 0}, 0.0f, 1677.8125f, 0, 16778124},
    {"tie_rounded_down_to_even", {0x07, 0xD0, 0x10, 0, 0}, 0.0f, 2000.0625f, 0, 20000624},
    {"tie_rounded_up_to_even", {0x07, 0xD0, 0x30, 0, 0}, 0.0f, 2000.1875f, 0, 20001876},
    {"negative_product_rounded", {0xF8, 0x2F, 0x10, 0, 0}, 0.0f, -2000.9375f, 0, -20009376},
    {"largest_altitude", {0x7F, 0xFF, 0xF0, 0, 0}, 0.0f, 32767.9375f, 0, 327679360},
    {"smallest_altitude", {0x80, 0x00, 0x00, 0, 0}, 0.0f, -32768.0f, 0, -327680000},
    {"temperature_byte_unsigned", {0, 0, 0, 0xFE, 0x80}, 254.5f, 0.0f, 2545000, 0},
    {"temperature_128_not_minus_128", {0, 0, 0, 0x80, 0x00}, 128.0f, 0.0f, 1280000, 0},
    {"largest_temperature", {0, 0, 0, 0xFF, 0xF0}, 255.9375f, 0.0f, 2559375, 0},
};

INSTANTIATE_TEST_SUITE_P(Documented, DecodeSample, ::testing::ValuesIn(kSamples),
                         [](const ::testing::TestParamInfo<Sample>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
