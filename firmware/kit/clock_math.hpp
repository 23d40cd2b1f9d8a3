// Arithmetic of the peripheral kit that depends only on register words and
// rates: the system clock from the clock registers, the I2C timer period and the
// UART baud-rate divisor. Compiles for the target and for host tests alike.
#pragma once

#include <stdint.h>

namespace kit::clock {

inline constexpr uint32_t PIOSC_HZ   = 16000000u;  // precision internal oscillator
inline constexpr uint32_t LFIOSC_HZ  = 30000u;     // low-frequency internal oscillator
inline constexpr uint32_t HIB_OSC_HZ = 32768u;     // hibernation oscillator (RCC2 source 7)

// Run-mode clock configuration register (RCC) fields.
inline constexpr uint32_t RCC_MOSCDIS   = 0x00000001u;
inline constexpr uint32_t RCC_IOSCDIS   = 0x00000002u;
inline constexpr uint32_t RCC_OSCSRC_M  = 0x00000030u;
inline constexpr uint32_t RCC_XTAL_M    = 0x000007C0u;
inline constexpr uint32_t RCC_BYPASS    = 0x00000800u;  // RCC2's BYPASS2 is the same bit
inline constexpr uint32_t RCC_OEN       = 0x00001000u;
inline constexpr uint32_t RCC_PWRDN     = 0x00002000u;
inline constexpr uint32_t RCC_USESYSDIV = 0x00400000u;
inline constexpr uint32_t RCC_SYSDIV_M  = 0x07800000u;

// Run-mode clock configuration register 2 (RCC2) fields.
inline constexpr uint32_t RCC2_USERCC2  = 0x80000000u;
inline constexpr uint32_t RCC2_DIV400   = 0x40000000u;
inline constexpr uint32_t RCC2_SYSDIV2_M   = 0x1F800000u;
inline constexpr uint32_t RCC2_SYSDIV2LSB  = 0x00400000u;
inline constexpr uint32_t RCC2_PWRDN2   = 0x00002000u;
inline constexpr uint32_t RCC2_BYPASS2  = 0x00000800u;
inline constexpr uint32_t RCC2_OSCSRC2_M = 0x00000070u;

// Crystal frequency in units of 400 Hz for each RCC XTAL field value from 0x06
// (4 MHz) to 0x1A (25 MHz); 0x15 is the board's 16 MHz crystal. Every entry is
// exact except 14.31818 MHz, held as 14.318 MHz.
inline constexpr uint32_t kCrystalUnitHz = 400u;
inline constexpr uint16_t kCrystal400Hz[] = {
    10000, 10240, 12288, 12500, 12800, 15000, 15360, 18432, 20000, 20480, 25000,
    30000, 30720, 33900, 35795, 40000, 40960, 45000, 50000, 60000, 62500,
};

// Frequency of the main oscillator for an XTAL field value; 0 for a value that
// names no crystal.
constexpr uint32_t crystal_hz(uint32_t xtal) {
    return (xtal - 0x06u <= 0x1Au - 0x06u) ? kCrystal400Hz[xtal - 0x06u] * kCrystalUnitHz : 0u;
}

// System clock in Hz as the four clock registers configure it.
//
// RCC rules unless RCC2.USERCC2 is set; then RCC2's source, bypass and divider
// fields stand in for RCC's (RCC's XTAL and USESYSDIV still apply).
// Source (OSCSRC, 2 bits; OSCSRC2, 3 bits): 0 the main oscillator (the crystal
// named by XTAL), 1 the 16 MHz internal oscillator, 2 that oscillator / 4, 3 the
// 30 kHz internal oscillator, 7 (RCC2 only) the 32.768 kHz oscillator.
// BYPASS set: the system clock is that source. Clear: the PLL, whose reference
// is the crystal (source 0) or the internal oscillator, VCO = reference / (N + 1)
// x (MINT + MFRAC / 1024) / (Q + 1); half the VCO feeds the system divider, the
// whole VCO on RCC2's DIV400 path.
// The divider: SYSDIV + 1 (RCC2: SYSDIV2 + 1; DIV400 path: the 7-bit
// SYSDIV2:SYSDIV2LSB + 1). It is on whenever the PLL drives the clock
// (BYPASS clear), whatever USESYSDIV says; bypassed, only with USESYSDIV.
constexpr uint32_t system_clock_hz(uint32_t rcc, uint32_t rcc2, uint32_t pllfreq0,
                                   uint32_t pllfreq1) {
    const bool use_rcc2 = (rcc2 & RCC2_USERCC2) != 0u;
    const uint32_t fields = use_rcc2 ? rcc2 : rcc;
    const uint32_t source = (fields >> 4) & (use_rcc2 ? 0x7u : 0x3u);
    const uint32_t crystal = crystal_hz((rcc >> 6) & 0x1Fu);
    const bool bypass = (fields & RCC_BYPASS) != 0u;
    const bool div400 = use_rcc2 && !bypass && (rcc2 & RCC2_DIV400) != 0u;

    uint32_t clock;
    if (bypass) {
        clock = source == 0u ? crystal
              : source == 1u ? PIOSC_HZ
              : source == 2u ? PIOSC_HZ / 4u
              : source == 3u ? LFIOSC_HZ
              : source == 7u ? HIB_OSC_HZ
                             : 0u;
    } else {
        const uint32_t reference = source == 0u ? crystal : PIOSC_HZ;
        const uint32_t m1024 = ((pllfreq0 & 0x3FFu) << 10) | ((pllfreq0 >> 10) & 0x3FFu);
        const uint64_t vco =
            (static_cast<uint64_t>(reference / ((pllfreq1 & 0x1Fu) + 1u)) * m1024) >> 10;
        clock = static_cast<uint32_t>(vco) / (((pllfreq1 >> 8) & 0x1Fu) + 1u);
        if (!div400) {
            clock >>= 1;
        }
    }

    if ((rcc & RCC_USESYSDIV) != 0u || !bypass) {
        const uint32_t divisor = !use_rcc2 ? (rcc >> 23) & 0xFu
                               : div400    ? (rcc2 >> 22) & 0x7Fu
                                           : (rcc2 >> 23) & 0x3Fu;
        clock /= divisor + 1u;
    }
    return clock;
}

// I2C master timer period (MTPR.TPR) for a system clock and bus mode: one SCL
// period is 20 x (TPR + 1) system clocks, so TPR = ceil(clock / (20 x SCL)) - 1
// with SCL 100 kHz (standard) or 400 kHz (fast). Rounding up keeps the bus at or
// below its nominal rate. For clocks from 1 Hz to 4 GHz.
constexpr uint32_t i2c_timer_period(uint32_t clock_hz, bool fast) {
    const uint32_t step = fast ? 8000000u : 2000000u;
    return (clock_hz + step - 1u) / step - 1u;
}

// UART baud-rate divisor: integer part (IBRD) and fraction in 64ths (FBRD) of
// clock / (16 x baud), rounded to the nearest 64th:
// div64 = (floor(8 x clock / baud) + 1) / 2, IBRD = div64 / 64, FBRD = div64 % 64.
struct UartDivisor {
    uint32_t integer;
    uint32_t fraction;
};

constexpr UartDivisor uart_divisor(uint32_t clock_hz, uint32_t baud) {
    // floor(8 x clock / baud) without overflowing 32 bits.
    const uint32_t eighths = (clock_hz / baud) * 8u + ((clock_hz % baud) * 8u) / baud;
    const uint32_t div64 = (eighths + 1u) / 2u;
    return UartDivisor{div64 / 64u, div64 % 64u};
}

}  // namespace kit::clock
