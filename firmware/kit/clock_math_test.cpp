// Host tests of the kit's arithmetic: the system clock from the clock register
// words, the I2C timer period and the UART baud-rate divisor.
#include "kit/clock_math.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace {

using kit::clock::i2c_timer_period;
using kit::clock::system_clock_hz;
using kit::clock::uart_divisor;

// BYPASS is set, OSCSRC is 1 and USESYSDIV is clear in this word, so its SYSDIV field of 15 has no
// effect and the clock is the undivided internal oscillator.
constexpr uint32_t kRccReset = 0x078E3AD1u;
constexpr uint32_t kRcc2Reset = 0x07C06810u;
// With the 16 MHz crystal these two words give 16 MHz / (1 + 1) x 50 = 400 MHz at the VCO.
constexpr uint32_t kPllFreq0Reset = 0x00000032u;  // MINT 50
constexpr uint32_t kPllFreq1Reset = 0x00000001u;  // N 1, Q 0

// RCC words built from fields.
constexpr uint32_t rcc(uint32_t sysdiv, bool usesysdiv, bool bypass, uint32_t xtal, uint32_t oscsrc) {
    // Nothing is masked, so each argument must fit its field: an oscsrc of 4 would land in bit 6,
    // the lowest XTAL bit.
    return (sysdiv << 23) | (usesysdiv ? 1u << 22 : 0u) | (bypass ? 1u << 11 : 0u) | (xtal << 6) |
           (oscsrc << 4);
}
constexpr uint32_t rcc2(bool div400, uint32_t sysdiv2, bool lsb, bool bypass2, uint32_t oscsrc2) {
    // USERCC2 is always set, so RCC2 rules for every word built here. On the DIV400 path sysdiv2
    // and lsb join into 2 x sysdiv2 + lsb: 2 with lsb set is 5, which divides by 6.
    return 0x80000000u | (div400 ? 1u << 30 : 0u) | (sysdiv2 << 23) | (lsb ? 1u << 22 : 0u) |
           (bypass2 ? 1u << 11 : 0u) | (oscsrc2 << 4);
}
// MFRAC counts 1024ths, so pllfreq0(50, 512) multiplies by 50.5.
constexpr uint32_t pllfreq0(uint32_t mint, uint32_t mfrac) { return (mfrac << 10) | mint; }
// Both fields hold one less than their divisor: pllfreq1(3, 0) divides the reference by 4 and the
// VCO by 1.
constexpr uint32_t pllfreq1(uint32_t n, uint32_t q) { return (q << 8) | n; }

struct ClockCase {
    const char* name;
    uint32_t rcc;
    uint32_t rcc2;
    uint32_t pllfreq0;
    uint32_t pllfreq1;
    uint32_t hz;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ClockCase; without it a failing case is shown as raw bytes.
void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class SystemClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(SystemClock, FollowsTheClockRegisters) {
    const ClockCase& c = GetParam();
    // The match is exact to the hertz, so integer truncation counts: 400 MHz / 6 must give
    // 66666666.
    EXPECT_EQ(system_clock_hz(c.rcc, c.rcc2, c.pllfreq0, c.pllfreq1), c.hz);
}

constexpr uint32_t kNoRcc2 = kRcc2Reset;  // USERCC2 clear
constexpr uint32_t kPll0 = kPllFreq0Reset;
constexpr uint32_t kPll1 = kPllFreq1Reset;

// Rows that use RCC2 give RCC the opposite bypass setting, so reading a field from the wrong
// register changes the result. In rcc2_pll_divider_5 RCC alone would give 16 MHz / 4 = 4 MHz,
// while RCC2 gives 200 MHz / 5 = 40 MHz. In rcc2_div400_ignored_when_bypassed the LSB must drop
// out along with DIV400: 16 MHz / (2 + 1) = 5333333, not 16 MHz / 6.
const ClockCase kClockCases[] = {
    {"reset_values_internal_oscillator", kRccReset, kRcc2Reset, kPll0, kPll1, 16000000u},
    {"clock_word_50MHz", 0x01C00540u, kNoRcc2, kPll0, kPll1, 50000000u},
    {"clock_word_50MHz_other_bits_kept", 0x01C00540u | 0x08000000u, kNoRcc2, kPll0, kPll1, 50000000u},
    // Bypassed: the oscillator source itself.
    {"bypass_crystal_16MHz", rcc(0, false, true, 0x15, 0), kNoRcc2, kPll0, kPll1, 16000000u},
    {"bypass_crystal_24MHz", rcc(0, false, true, 0x19, 0), kNoRcc2, kPll0, kPll1, 24000000u},
    {"bypass_crystal_4MHz", rcc(0, false, true, 0x06, 0), kNoRcc2, kPll0, kPll1, 4000000u},
    {"bypass_crystal_7_3728MHz", rcc(0, false, true, 0x0D, 0), kNoRcc2, kPll0, kPll1, 7372800u},
    {"bypass_crystal_25MHz", rcc(0, false, true, 0x1A, 0), kNoRcc2, kPll0, kPll1, 25000000u},
    {"bypass_unknown_crystal", rcc(0, false, true, 0x05, 0), kNoRcc2, kPll0, kPll1, 0u},
    {"bypass_internal_oscillator", rcc(0, false, true, 0x15, 1), kNoRcc2, kPll0, kPll1, 16000000u},
    {"bypass_internal_oscillator_quarter", rcc(0, false, true, 0x15, 2), kNoRcc2, kPll0, kPll1, 4000000u},
    {"bypass_low_frequency_oscillator", rcc(0, false, true, 0x15, 3), kNoRcc2, kPll0, kPll1, 30000u},
    {"bypass_divided", rcc(3, true, true, 0x15, 1), kNoRcc2, kPll0, kPll1, 4000000u},
    // Through the PLL: 400 MHz VCO, 200 MHz to the divider.
    {"pll_divider_5", rcc(4, true, false, 0x15, 0), kNoRcc2, kPll0, kPll1, 40000000u},
    {"pll_divider_2", rcc(1, true, false, 0x15, 0), kNoRcc2, kPll0, kPll1, 100000000u},
    // The divider is on whenever the PLL drives the clock, USESYSDIV or not.
    {"pll_divider_forced_on", rcc(3, false, false, 0x15, 0), kNoRcc2, kPll0, kPll1, 50000000u},
    {"pll_from_internal_oscillator", rcc(3, true, false, 0x15, 1), kNoRcc2, kPll0, kPll1, 50000000u},
    {"pll_mint_40", rcc(3, true, false, 0x15, 0), kNoRcc2, pllfreq0(40, 0), kPll1, 40000000u},
    {"pll_mfrac_half", rcc(3, true, false, 0x15, 0), kNoRcc2, pllfreq0(50, 512), kPll1, 50500000u},
    {"pll_n_3_mint_100", rcc(3, true, false, 0x15, 0), kNoRcc2, pllfreq0(100, 0), pllfreq1(3, 0), 50000000u},
    {"pll_q_1", rcc(3, true, false, 0x15, 0), kNoRcc2, kPll0, pllfreq1(1, 1), 25000000u},
    {"pll_crystal_25MHz", rcc(3, true, false, 0x1A, 0), kNoRcc2, pllfreq0(80, 0), pllfreq1(4, 0), 50000000u},
    // RCC2 in use: its source, bypass and divider stand in for RCC's.
    {"rcc2_pll_divider_5", rcc(3, true, true, 0x15, 1), rcc2(false, 4, false, false, 0), kPll0, kPll1, 40000000u},
    {"rcc2_div400_divider_5", rcc(3, true, true, 0x15, 1), rcc2(true, 2, false, false, 0), kPll0, kPll1, 80000000u},
    {"rcc2_div400_without_usesysdiv", rcc(3, false, true, 0x15, 1), rcc2(true, 2, false, false, 0), kPll0, kPll1, 80000000u},
    {"rcc2_div400_ignored_when_bypassed", rcc(0, true, false, 0x15, 0), rcc2(true, 2, true, true, 1), kPll0, kPll1, 5333333u},
    {"rcc2_div400_lsb", rcc(3, true, true, 0x15, 1), rcc2(true, 2, true, false, 0), kPll0, kPll1, 66666666u},
    {"rcc2_bypass_hibernation_oscillator", rcc(0, false, false, 0x15, 0), rcc2(false, 0, false, true, 7), kPll0, kPll1, 32768u},
    {"rcc2_bypass_internal_oscillator_divided", rcc(0, true, false, 0x15, 0), rcc2(true, 1, true, true, 1), kPll0, kPll1, 8000000u},
};

INSTANTIATE_TEST_SUITE_P(Table, SystemClock, ::testing::ValuesIn(kClockCases),
                         [](const ::testing::TestParamInfo<ClockCase>& info) {
                             // GoogleTest requires these names to be unique and made of letters,
                             // digits and underscores, hence 7_3728MHz without a point.
                             return std::string(info.param.name);
                         });

TEST(CrystalTable, HoldsEachCrystalFrequency) {
    // The table starts at 0x06, so 0x15 reads entry 15: 40000 x 400 Hz.
    EXPECT_EQ(kit::clock::crystal_hz(0x15), 16000000u);
    EXPECT_EQ(kit::clock::crystal_hz(0x08), 4915200u);
    EXPECT_EQ(kit::clock::crystal_hz(0x14), 14318000u);  // 14.31818 MHz, to 400 Hz
    EXPECT_EQ(kit::clock::crystal_hz(0x18), 20000000u);
    // Below 0x06 the unsigned subtraction wraps: 0 - 6 becomes 0xFFFFFFFA, far above the last
    // index 0x14, so the one comparison rejects both ends.
    EXPECT_EQ(kit::clock::crystal_hz(0x00), 0u);
    EXPECT_EQ(kit::clock::crystal_hz(0x1B), 0u);
    EXPECT_EQ(kit::clock::crystal_hz(0x1F), 0u);
}

struct TprCase {
    uint32_t clock_hz;
    bool fast;
    uint32_t tpr;
};

TEST(I2cTimerPeriod, FollowsTheTable) {
    // Traced for 50000001 Hz: (50000001 + 1999999) / 2000000 = 26, less 1 is 25. The rows stop at
    // 1 Hz because a clock of 0 gives a quotient of 0, and taking 1 from it wraps.
    const TprCase cases[] = {
        {50000000u, false, 24u},  // exactly 100 kbit/s
        {16000000u, false, 7u},
        {80000000u, false, 39u},
        {50000001u, false, 25u},  // rounds up: never faster than 100 kbit/s
        {49999999u, false, 24u},
        {25000000u, false, 12u},  // 12.5 rounds up to 13 periods
        {2000000u, false, 0u},
        {1u, false, 0u},
        {50000000u, true, 6u},  // 400 kbit/s: 6.25 rounds up to 7
        {40000000u, true, 4u},
    };
    for (const TprCase& c : cases) {
        EXPECT_EQ(i2c_timer_period(c.clock_hz, c.fast), c.tpr)
            << c.clock_hz << " Hz, fast " << c.fast;
    }
}

// For any clock the standard-mode period is the smallest that keeps SCL at or
// below 100 kHz: 20 x (TPR + 1) clocks last at least 10 us, 20 x TPR do not.
TEST(I2cTimerPeriod, IsTheSmallestPeriodNotFasterThan100kHz) {
    // 9973 shares no factor with the 2000000 clocks of one TPR step, so no two clocks of this
    // sweep sit at the same place within a step.
    for (uint32_t clock = 1000000u; clock <= 120000000u; clock += 9973u) {
        // Held in 64 bits so that the products below cannot wrap and hide a wrong, very large
        // period.
        const uint64_t tpr = i2c_timer_period(clock, false);
        // Both bounds are multiplied out to stay in integers. At 50 MHz TPR is 24: 25 x 2000000
        // just reaches the clock and 24 x 2000000 = 48000000 falls short.
        ASSERT_GE(20u * (tpr + 1u) * 100000u, clock) << clock;
        ASSERT_LT(20u * tpr * 100000u, clock) << clock;
    }
}

TEST(UartDivisor, FollowsTheTable) {
    // Traced for the console row: floor(8 x 16000000 / 115200) = 1111, (1111 + 1) / 2 = 556, and
    // 556 = 8 x 64 + 44.
    struct {
        uint32_t clock_hz;
        uint32_t baud;
        uint32_t integer;
        uint32_t fraction;
    } const cases[] = {
        {16000000u, 115200u, 8u, 44u},  // the console: 8 + 44/64
        {50000000u, 115200u, 27u, 8u},
        {80000000u, 115200u, 43u, 26u},
        {16000000u, 9600u, 104u, 11u},
        {16000000u, 1000000u, 1u, 0u},
    };
    for (const auto& c : cases) {
        const auto divisor = uart_divisor(c.clock_hz, c.baud);
        EXPECT_EQ(divisor.integer, c.integer) << c.clock_hz << " Hz / " << c.baud;
        EXPECT_EQ(divisor.fraction, c.fraction) << c.clock_hz << " Hz / " << c.baud;
    }
}

// The divisor in 64ths is clock / (16 x baud) rounded to the nearest 64th.
TEST(UartDivisor, IsTheNearest64th) {
    for (const uint32_t clock : {4000000u, 16000000u, 50000000u, 80000000u, 120000000u}) {
        // Stopping at clock / 16 keeps the exact divisor at 1 or more, so the integer part is
        // never 0.
        for (uint32_t baud = 300u; baud <= clock / 16u; baud = baud * 3u / 2u + 1u) {
            const auto divisor = uart_divisor(clock, baud);
            // Checked on its own because the sum below would still match if whole units were left
            // in the fraction.
            ASSERT_LT(divisor.fraction, 64u);
            const double div64 = 64.0 * divisor.integer + divisor.fraction;
            // 64 x clock / (16 x baud) reduces to 4 x clock / baud; the 4.0 makes the division a
            // floating-point one.
            const double exact = 4.0 * clock / baud;
            // The bounds differ because a tie rounds up: exactly half a 64th too high is accepted,
            // half too low is not.
            ASSERT_LE(div64 - exact, 0.5) << clock << " / " << baud;
            ASSERT_GT(div64 - exact, -0.5) << clock << " / " << baud;
        }
    }
}

}  // namespace
