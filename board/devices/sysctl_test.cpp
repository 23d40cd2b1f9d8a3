/*
 * Drives the system-control model through register loads and stores and compares the clock rate,
 * PLL lock, peripheral readiness and logged violations with exact values. Each test builds its own
 * Clock and SysCtl, so no state passes between tests, and simulated time stands still until a test
 * runs the clock forward. Deadlines are probed twice, one picosecond early and then exactly on
 * time. For a clean switch to the PLL, a test stores the clock word with BYPASS set, waits out the
 * lock delay and then stores it again with BYPASS clear.
 */
#include "devices/sysctl.hpp"

#include "platform.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace board {
namespace {

// The gate member is dereferenced unchecked, so the name has to belong to a platform block that
// has a clock gate.
Gate gate(std::string_view block) { return *platform_block(block).gate; }

// Takes an absolute time, not a duration, which is why targets are built up as t0 + kLock.
void run_to(Clock& clock, Picos t) { clock.run_until(t); }

// SYSDIV 3 divides by 4: the 16 MHz oscillator gives 4 MHz while bypassed, and the 200 MHz PLL
// output gives 50 MHz. BYPASS and PWRDN are both clear here, so tests OR them in.
constexpr std::uint32_t kClockWord = 0x01C00540;  // PLL, SYSDIV 3, USESYSDIV, XTAL 16 MHz, main oscillator
constexpr std::uint32_t kBypass = 1u << 11;
constexpr std::uint32_t kPwrDn = 1u << 13;
constexpr Picos kLock = SysCtl::kPllLockDelay;

// Matches anywhere in an entry, because entries start with a time stamp that callers don't want to
// spell out.
bool any_violation_contains(const SysCtl& s, const std::string& text) {
    for (const auto& v : s.violations())
        if (v.find(text) != std::string::npos) return true;
    return false;
}

TEST(SysCtl, ResetStateIsTheInternalOscillatorAt16MHz) {
    Clock clock;
    SysCtl s(clock, platform_gates());
    EXPECT_EQ(s.sysclk_hz(), 16'000'000u);
    // One cycle at 16 MHz is 10^12 / 16,000,000 = 62,500 ps.
    EXPECT_EQ(clock.cycle_ps(), 62'500u);
    EXPECT_EQ(s.read(SysCtl::kRcc, 4), 0x078E3AD1u);
    EXPECT_EQ(s.read(SysCtl::kRcc2, 4), 0x07C06810u);
    EXPECT_EQ(s.read(SysCtl::kPllFreq0, 4), 0x32u);
    EXPECT_EQ(s.read(SysCtl::kPllFreq1, 4), 0x1u);
    EXPECT_EQ(s.read(SysCtl::kPllStat, 4), 0u);
    EXPECT_EQ(s.read(SysCtl::kRis, 4), 0u);
    EXPECT_EQ(s.read(0x304, 4), 0x3Fu);  // PPTIMER
    EXPECT_EQ(s.read(0x308, 4), 0x3Fu);  // PPGPIO
    EXPECT_EQ(s.read(0x318, 4), 0xFFu);  // PPUART
    EXPECT_EQ(s.read(0x320, 4), 0x0Fu);  // PPI2C
    EXPECT_EQ(s.read(0x608, 4), 0u);
    EXPECT_EQ(s.read(0xA08, 4), 0u);
    EXPECT_EQ(s.read(0x000, 4), 0u);  // not modelled: reported by offset
    EXPECT_EQ(s.read(0x061, 1), 0x3Au);  // byte lane 1 of RCC
    // Lanes are little-endian: 0x078E3AD1 has 0x3A in byte 1 and 0x078E in its upper halfword.
    EXPECT_EQ(s.read(0x062, 2), 0x078Eu);
    EXPECT_FALSE(s.pll_locked());
    EXPECT_TRUE(s.clock_changes().empty());
    // Of all the loads above, just the one from 0x000 is logged; the byte and halfword loads of
    // RCC are legal. The stamp is zero because the clock has not run.
    ASSERT_EQ(s.violations().size(), 1u);
    EXPECT_EQ(s.violations()[0], "0.000000000 load from unknown offset 0x000 (reads 0)");
    // Read-only registers ignore stores.
    s.write(0x304, 0, 4);
    s.write(SysCtl::kPllStat, 1, 4);
    s.write(SysCtl::kRis, 0x40, 4);
    EXPECT_EQ(s.read(0x304, 4), 0x3Fu);
    EXPECT_EQ(s.read(SysCtl::kPllStat, 4), 0u);
    EXPECT_EQ(s.read(SysCtl::kRis, 4), 0u);
}

// The clock word 0x01C00540 applied as a clock-set operation must: PLL
// powered with BYPASS still set, wait for lock, then clear BYPASS.
TEST(SysCtl, ClockWordThroughLockedPllGives50MHz) {
    Clock clock;
    SysCtl s(clock, platform_gates());
    std::vector<std::uint64_t> heard;
    // Registered after construction, so the list holds changes made by the stores below and not
    // the 16 MHz start.
    s.add_clock_listener([&](std::uint64_t hz) { heard.push_back(hz); });

    const Picos t0 = 1'000'000;
    run_to(clock, t0);
    // RCC resets with PWRDN and BYPASS both set, so this store is what powers the PLL, and the
    // lock delay counts from t0.
    s.write(SysCtl::kRcc, kClockWord | kBypass, 4);
    // Bypassed: main oscillator through the system divider, 16 MHz / 4.
    EXPECT_EQ(s.sysclk_hz(), 4'000'000u);
    EXPECT_EQ(clock.cycle_ps(), 250'000u);

    run_to(clock, t0 + kLock - 1);
    EXPECT_FALSE(s.pll_locked());
    EXPECT_EQ(s.read(SysCtl::kPllStat, 4), 0u);
    EXPECT_EQ(s.read(SysCtl::kRis, 4), 0u);
    run_to(clock, t0 + kLock);
    EXPECT_TRUE(s.pll_locked());
    EXPECT_EQ(s.read(SysCtl::kPllStat, 4), 1u);
    EXPECT_EQ(s.read(SysCtl::kRis, 4), SysCtl::kPllLRis);
    EXPECT_EQ(s.sysclk_hz(), 4'000'000u);  // still bypassed

    const Picos t2 = t0 + kLock + 5'000'000;
    run_to(clock, t2);
    s.write(SysCtl::kRcc, kClockWord, 4);
    EXPECT_EQ(s.sysclk_hz(), 50'000'000u);
    EXPECT_EQ(clock.cycle_ps(), 20'000u);
    EXPECT_EQ(s.read(SysCtl::kRcc, 4), kClockWord);

    // Two entries, not three: the lock happened under BYPASS and left the frequency at 4 MHz, so
    // it is no clock change.
    ASSERT_EQ(s.clock_changes().size(), 2u);
    EXPECT_EQ(s.clock_changes()[0].when, t0);
    EXPECT_EQ(s.clock_changes()[0].hz, 4'000'000u);
    EXPECT_EQ(s.clock_changes()[1].when, t2);
    EXPECT_EQ(s.clock_changes()[1].hz, 50'000'000u);
    EXPECT_EQ(heard, (std::vector<std::uint64_t>{4'000'000, 50'000'000}));
    EXPECT_TRUE(s.violations().empty());
}

TEST(SysCtl, BypassClearedBeforeLockRunsFromOscillatorUntilLock) {
    Clock clock;
    SysCtl s(clock, platform_gates());
    const Picos t0 = 2'000'000;
    run_to(clock, t0);
    // Powers the PLL and clears BYPASS in one store. The model logs the misuse, keeps running from
    // the divided oscillator and moves to the PLL by itself at lock, with no further store.
    s.write(SysCtl::kRcc, kClockWord, 4);
    ASSERT_EQ(s.violation_log().size(), 1u);
    EXPECT_EQ(s.violation_log()[0].when, t0);
    EXPECT_TRUE(any_violation_contains(s, "BYPASS cleared while the PLL is not locked"));
    // rfind with position 0 is a prefix test: the message has to begin with the formatted time of
    // the store.
    EXPECT_EQ(s.violations()[0].rfind(format_time(t0), 0), 0u);
    EXPECT_EQ(s.sysclk_hz(), 4'000'000u);

    run_to(clock, t0 + kLock);
    EXPECT_EQ(s.sysclk_hz(), 50'000'000u);
    EXPECT_EQ(clock.cycle_ps(), 20'000u);
    ASSERT_FALSE(s.clock_changes().empty());
    // The change is dated at the lock, when the frequency really moved, not at the store that
    // asked for it.
    EXPECT_EQ(s.clock_changes().back().when, t0 + kLock);
    EXPECT_EQ(s.violations().size(), 1u);  // reported once
}

TEST(SysCtl, PowerDownDropsLockAndPowerUpRelocks) {
    Clock clock;
    SysCtl s(clock, platform_gates());
    // Stored at time 0, so the lock falls at exactly kLock.
    s.write(SysCtl::kRcc, kClockWord | kBypass, 4);
    run_to(clock, kLock);
    s.write(SysCtl::kRcc, kClockWord, 4);
    ASSERT_EQ(s.sysclk_hz(), 50'000'000u);

    const Picos t1 = kLock + 10'000'000;
    run_to(clock, t1);
    // BYPASS is set in the same store as PWRDN, so the clock leaves the PLL as the lock is lost.
    // That is why the test can end with no violations.
    s.write(SysCtl::kRcc, kClockWord | kBypass | kPwrDn, 4);
    EXPECT_FALSE(s.pll_locked());
    EXPECT_EQ(s.read(SysCtl::kPllStat, 4), 0u);
    EXPECT_EQ(s.sysclk_hz(), 4'000'000u);
    // PLLLRIS records the earlier lock until cleared; MISC is w1c.
    EXPECT_EQ(s.read(SysCtl::kRis, 4), SysCtl::kPllLRis);
    // Ones everywhere except bit 6 leave PLLLRIS set, which proves that only its own bit clears
    // it.
    s.write(SysCtl::kMisc, 0xFFFFFFBF, 4);
    EXPECT_EQ(s.read(SysCtl::kRis, 4), SysCtl::kPllLRis);
    s.write(SysCtl::kMisc, SysCtl::kPllLRis, 4);
    EXPECT_EQ(s.read(SysCtl::kRis, 4), 0u);
    EXPECT_EQ(s.read(SysCtl::kMisc, 4), 0u);

    const Picos t2 = t1 + 1'000'000;
    run_to(clock, t2);
    // Clearing PWRDN starts a full new lock delay at t2; nothing is kept from the first lock.
    s.write(SysCtl::kRcc, kClockWord | kBypass, 4);
    run_to(clock, t2 + kLock - 1);
    EXPECT_FALSE(s.pll_locked());
    run_to(clock, t2 + kLock);
    EXPECT_TRUE(s.pll_locked());
    EXPECT_EQ(s.read(SysCtl::kRis, 4), SysCtl::kPllLRis);
    EXPECT_TRUE(s.violations().empty());
}

TEST(SysCtl, PowerDownBeforeLockCancelsTheLock) {
    Clock clock;
    SysCtl s(clock, platform_gates());
    s.write(SysCtl::kRcc, kClockWord | kBypass, 4);
    run_to(clock, kLock / 2);
    s.write(SysCtl::kRcc, kClockWord | kBypass | kPwrDn, 4);
    // Ends at 3.5 lock delays, well past kLock, where the first power-up would have locked. A lock
    // event that outlived the power-down would show up as PLLLRIS.
    run_to(clock, kLock / 2 + 3 * kLock);
    EXPECT_FALSE(s.pll_locked());
    EXPECT_EQ(s.read(SysCtl::kRis, 4), 0u);
}

// One row of the clock table: the final register values and what they must give. cycle_ps is
// rounded to the nearest picosecond, so 50.5 MHz, or 19,801.98 ps, is listed as 19,802.
struct ClockCase {
    const char* what;
    std::uint32_t pllfreq0;  // 0: leave at reset
    std::uint32_t rcc;
    std::uint32_t rcc2;
    std::uint64_t hz;
    Picos cycle_ps;
};

// Adds no setup of its own; it only carries the row to the test body.
class SysCtlClockTable : public ::testing::TestWithParam<ClockCase> {};

TEST_P(SysCtlClockTable, FrequencyAndCyclePeriod) {
    const ClockCase& c = GetParam();
    Clock clock;
    SysCtl s(clock, platform_gates());
    // Stored before the PLL is powered, so the lock wait below already runs with the new
    // multiplier.
    if (c.pllfreq0 != 0) s.write(SysCtl::kPllFreq0, c.pllfreq0, 4);
    // Power the PLL bypassed first, wait for lock, then apply the case.
    s.write(SysCtl::kRcc, c.rcc | kBypass, 4);
    // BYPASS is bit 11 in both registers. It is set in both because bit 31 of RCC2 decides which
    // of them selects the clock.
    s.write(SysCtl::kRcc2, c.rcc2 | kBypass, 4);
    run_to(clock, 2 * kLock);
    s.write(SysCtl::kRcc, c.rcc, 4);
    s.write(SysCtl::kRcc2, c.rcc2, 4);
    EXPECT_EQ(s.sysclk_hz(), c.hz) << c.what;
    EXPECT_EQ(clock.cycle_ps(), c.cycle_ps) << c.what;
    EXPECT_TRUE(s.violations().empty()) << c.what << ": " << (s.violations().empty() ? "" : s.violations()[0]);
}

// Worked rows: SYSDIV 2 divides 200 MHz by 3, rounded to 66,666,667 Hz. MINT 40 in place of the
// reset 50 scales 50 MHz down to 40 MHz, and a fraction of 512/1024 makes it 50.5 MHz. With
// DIV400, SYSDIV2 2 and LSB 0 form 4, plus 1 is 5, and 400 / 5 is 80 MHz.
INSTANTIATE_TEST_SUITE_P(
    Configurations, SysCtlClockTable,
    ::testing::Values(
        ClockCase{"reset value: PIOSC undivided", 0, 0x078E3AD1, 0x07C06810, 16'000'000, 62'500},
        ClockCase{"PIOSC / 4", 0, 0x078E3AE1, 0x07C06810, 4'000'000, 250'000},
        ClockCase{"LFIOSC", 0, 0x078E3AF1, 0x07C06810, 30'000, 33'333'333},
        ClockCase{"PIOSC / 8 through the divider", 0, 0x03CE3AD1, 0x07C06810, 2'000'000, 500'000},
        ClockCase{"PLL / 5", 0, 0x02400540, 0x07C06810, 40'000'000, 25'000},
        ClockCase{"PLL / 3 (rounded)", 0, 0x01400540, 0x07C06810, 66'666'667, 15'000},
        ClockCase{"PLL, MINT 40", 0x28, kClockWord, 0x07C06810, 40'000'000, 25'000},
        ClockCase{"PLL, MINT 50 + 512/1024", 0x80032, kClockWord, 0x07C06810, 50'500'000, 19'802},
        ClockCase{"RCC2 DIV400, divisor 5", 0, kClockWord, 0xC1000000, 80'000'000, 12'500},
        ClockCase{"RCC2, SYSDIV2 3", 0, kClockWord, 0x81800000, 50'000'000, 20'000},
        ClockCase{"RCC2 bypass, 32.768 kHz", 0, 0x078E3AD1, 0x80002870, 32'768, 30'517'578}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return "case" + std::to_string(info.index); });

// The same block reached two ways, by platform name and by peripheral code, so that the test can
// check that both lead to one gate.
struct GateCase {
    Gate gate;
    std::uint32_t peripheral_code;
};

TEST(SysCtl, PeripheralReadyThreeSystemClocksAfterGateSet) {
    const GateCase cases[] = {
        {gate("gpio_f"), 0xF0000805}, {gate("gpio_a"), 0xF0000800}, {gate("uart0"), 0xF0001800},
        {gate("timer1"), 0xF0000401}, {gate("i2c1"), 0xF0002001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peripheral_code);
        // The code carries the register offset in its second byte and the bit in its lowest:
        // 0xF0000805 is offset 0x08, bit 5.
        const Gate g = gate_from_code(c.peripheral_code);
        ASSERT_EQ(g.rcgc_offset, c.gate.rcgc_offset);
        ASSERT_EQ(g.bit, c.gate.bit);
        Clock clock;
        SysCtl s(clock, platform_gates());
        EXPECT_TRUE(s.present(g));
        // Not a multiple of 62,500, so the delay is shown to count from the store and not from a
        // cycle boundary. Ready is due at 777,000 + 187,500 = 964,500 ps.
        const Picos t0 = 777'000;
        run_to(clock, t0);
        s.write(SysCtl::kRcgcBase + g.rcgc_offset, 1u << g.bit, 4);
        // The gate counts as enabled at once; only readiness waits for the three clocks.
        EXPECT_TRUE(s.clock_enabled(g));
        EXPECT_FALSE(s.peripheral_ready(g));
        run_to(clock, t0 + 3 * 62'500 - 1);
        EXPECT_FALSE(s.peripheral_ready(g));
        EXPECT_EQ(s.read(SysCtl::kPrBase + g.rcgc_offset, 4), 0u);
        run_to(clock, t0 + 3 * 62'500);
        EXPECT_TRUE(s.peripheral_ready(g));
        EXPECT_EQ(s.read(SysCtl::kPrBase + g.rcgc_offset, 4), 1u << g.bit);
        // Clearing the gate makes it not ready at once.
        s.write(SysCtl::kRcgcBase + g.rcgc_offset, 0, 4);
        EXPECT_FALSE(s.peripheral_ready(g));
        EXPECT_FALSE(s.clock_enabled(g));
    }
}

TEST(SysCtl, ReadyDelayFollowsTheSystemClockAndRestartsOnReenable) {
    Clock clock;
    SysCtl s(clock, platform_gates());
    s.write(SysCtl::kRcc, kClockWord | kBypass, 4);
    run_to(clock, kLock);
    s.write(SysCtl::kRcc, kClockWord, 4);
    // The times below rely on this period: three clocks are 60,000 ps.
    ASSERT_EQ(clock.cycle_ps(), 20'000u);

    const Picos t0 = kLock + 100'000;
    run_to(clock, t0);
    s.write(0x608, 0x20, 4);  // port F
    run_to(clock, t0 + 20'000);
    s.write(0x608, 0x00, 4);
    // The second enable comes before the first one's deadline, so a stale event would find the
    // gate set and report ready too early. The right time is t0 + 100,000.
    const Picos t1 = t0 + 40'000;
    run_to(clock, t1);
    s.write(0x608, 0x20, 4);
    // The first, cancelled enable would have made it ready at t0 + 60,000.
    run_to(clock, t0 + 60'000);
    EXPECT_FALSE(s.peripheral_ready(gate("gpio_f")));
    run_to(clock, t1 + 60'000 - 1);
    EXPECT_FALSE(s.peripheral_ready(gate("gpio_f")));
    run_to(clock, t1 + 60'000);
    EXPECT_TRUE(s.peripheral_ready(gate("gpio_f")));
    // Setting another bit leaves the ready one ready.
    s.write(0x608, 0x21, 4);
    // Only bits going from 0 to 1 start a wait: port F stays ready while port A begins its own.
    EXPECT_TRUE(s.peripheral_ready(gate("gpio_f")));
    EXPECT_FALSE(s.peripheral_ready(gate("gpio_a")));
}

TEST(SysCtl, GateRegistersKeepOnlyPresentInstancesAndTakeByteStores) {
    Clock clock;
    SysCtl s(clock, platform_gates());
    // Four I2C instances are present, so of 32 ones only the low four are kept.
    s.write(0x620, 0xFFFFFFFF, 4);
    EXPECT_EQ(s.read(0x620, 4), 0x0Fu);
    s.write(0x609, 0xFF, 1);  // lane 1 of RCGCGPIO: no instances there
    EXPECT_EQ(s.read(0x608, 4), 0u);
    // A byte store to lane 0 reaches all six port bits and sets ports A and F.
    s.write(0x608, 0x21, 1);
    EXPECT_EQ(s.read(0x608, 4), 0x21u);
    run_to(clock, 10'000'000);
    EXPECT_EQ(s.read(0xA08, 4), 0x21u);
    EXPECT_EQ(s.read(0xA20, 4), 0x0Fu);
    // A gate that names no real instance is answered with false, whether its offset or its bit is
    // out of range.
    EXPECT_FALSE(s.peripheral_ready(Gate{0x10, 0}));  // not a gate register
    EXPECT_FALSE(s.peripheral_ready(Gate{0x08, 9}));
}

TEST(SysCtl, ViolationsOfTheClockRules) {
    struct Case {
        std::uint32_t rcc;
        const char* text;
    };
    // Each word breaks one rule. The last also clears BYPASS without a lock, but a powered-down
    // PLL has its own message, and the count below allows just one entry.
    const Case cases[] = {
        {0x01C00541 | kBypass, "MOSCDIS"},                        // main oscillator used while disabled
        {0x01C00400 | kBypass, "XTAL = 0x10"},                    // wrong crystal for the PLL
        {0x078E3AD3, "IOSCDIS"},                                   // PIOSC used while disabled
        {0x01C00540 | kPwrDn, "BYPASS cleared while the PLL is powered down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Clock clock;
        SysCtl s(clock, platform_gates());
        s.write(SysCtl::kRcc, c.rcc, 4);
        s.write(SysCtl::kRcc, c.rcc, 4);  // the same condition again is not reported twice
        EXPECT_EQ(s.violations().size(), 1u);
        EXPECT_TRUE(any_violation_contains(s, c.text));
    }
}

TEST(SysCtl, ResetRestoresClockAndCancelsPendingEvents) {
    Clock clock;
    SysCtl s(clock, platform_gates());
    s.write(SysCtl::kRcc, kClockWord | kBypass, 4);
    // Together with the store above, this leaves a PLL lock and a UART0 ready event pending when
    // reset is called.
    s.write(0x618, 1, 4);
    s.reset();
    EXPECT_EQ(s.sysclk_hz(), 16'000'000u);
    EXPECT_EQ(clock.cycle_ps(), 62'500u);
    // Passes the time at which the cancelled lock was due; had it survived, PLLLRIS would be set.
    run_to(clock, 2 * kLock);
    EXPECT_FALSE(s.pll_locked());
    EXPECT_EQ(s.read(SysCtl::kRis, 4), 0u);
    EXPECT_FALSE(s.peripheral_ready(gate("uart0")));
    EXPECT_EQ(s.read(SysCtl::kRcc, 4), 0x078E3AD1u);
}


// The PLL's divider is on whatever USESYSDIV says; above 80 MHz is misuse,
// run at what the registers say.
TEST(SysCtl, PllDividerIsForcedOnAndAbove80MHzIsReported) {
    struct Case {
        const char* what;
        std::uint32_t rcc, rcc2;
        std::uint64_t hz;
        bool reported;
    };
    // SYSDIV 1 halves 200 MHz to 100 MHz. With DIV400, SYSDIV2 1 divides 400 MHz by 3 or 4 as LSB
    // is 0 or 1. Without it, 0x81400000 divides 200 MHz by 3 although its LSB is set. Exactly 80
    // MHz is still allowed.
    const Case cases[] = {
        {"USESYSDIV 0 through the PLL: SYSDIV 3 still divides", kClockWord & ~(1u << 22), 0x07C06810, 50'000'000, false},
        {"SYSDIV 1: 100 MHz", 0x00C00540, 0x07C06810, 100'000'000, true},
        {"DIV400, SYSDIV2 2 LSB 0: 80 MHz", kClockWord, 0xC1000000, 80'000'000, false},
        {"DIV400, SYSDIV2 1 LSB 0: 133 MHz", kClockWord, 0xC0800000, 133'333'333, true},
        {"DIV400, SYSDIV2 1 LSB 1: 100 MHz", kClockWord, 0xC0C00000, 100'000'000, true},
        {"RCC2 without DIV400: LSB ignored", kClockWord, 0x81400000, 66'666'667, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Clock clock;
        SysCtl s(clock, platform_gates());
        s.write(SysCtl::kRcc, c.rcc | kBypass, 4);
        s.write(SysCtl::kRcc2, c.rcc2 | kBypass, 4);
        run_to(clock, 2 * kLock);
        s.write(SysCtl::kRcc, c.rcc, 4);
        s.write(SysCtl::kRcc2, c.rcc2, 4);
        EXPECT_EQ(s.sysclk_hz(), c.hz);
        // Compared in both directions, so a report on a legal setting fails just as a missing one
        // does.
        EXPECT_EQ(any_violation_contains(s, "above the part's 80 MHz"), c.reported);
    }
}

TEST(SysCtl, LegacyGatesAreTheModernGates) {
    Clock clock;
    SysCtl s(clock, platform_gates());
    // Port bits keep their positions in the legacy register, so 0x21 appears unchanged in
    // RCGCGPIO.
    s.write(SysCtl::kRcgc2, 0x21, 4);  // ports A and F
    EXPECT_EQ(s.read(0x608, 4), 0x21u);
    // This legacy register packs several kinds of block. Bits 1, 14 and 17 each become bit 1 of a
    // separate modern register, so all three read 0x02.
    s.write(SysCtl::kRcgc1, (1u << 1) | (1u << 14) | (1u << 17), 4);  // UART1, I2C1, Timer1
    EXPECT_EQ(s.read(0x618, 4), 0x02u);
    EXPECT_EQ(s.read(0x620, 4), 0x02u);
    EXPECT_EQ(s.read(0x604, 4), 0x02u);
    s.write(0x604, 0x03, 4);  // Timer0 on through the modern gate
    // The legacy view follows modern stores too: Timer0 shows up as bit 16.
    EXPECT_EQ(s.read(SysCtl::kRcgc1, 4), (1u << 1) | (1u << 14) | (1u << 16) | (1u << 17));
    s.write(SysCtl::kRcgc0, 1u << 3, 4);  // WDT0
    EXPECT_EQ(s.read(0x600, 4), 0x01u);
    run_to(clock, 1'000'000);
    EXPECT_TRUE(s.peripheral_ready(gate("gpio_f")));
    EXPECT_TRUE(s.peripheral_ready(gate("uart1")));
    // A legacy store replaces the whole port set: the missing bit 5 stops port F at once, while
    // port A keeps its readiness.
    s.write(SysCtl::kRcgc2, 0x01, 4);  // port F off again
    EXPECT_FALSE(s.peripheral_ready(gate("gpio_f")));
    EXPECT_TRUE(s.peripheral_ready(gate("gpio_a")));
}

TEST(SysCtl, SoftwareResetHoldsTheBlockAndResetCausesAreSticky) {
    Clock clock;
    std::vector<unsigned> reset_bits;
    SysCtl s(clock, platform_gates());
    // Packs a gate into one number, offset times 100 plus bit, so UART2 is 2402. The vector is
    // declared before the model and so outlives this callback.
    s.set_block_reset([&](Gate g) { reset_bits.push_back(g.rcgc_offset * 100 + g.bit); });
    EXPECT_EQ(s.read(SysCtl::kResc, 4), SysCtl::kResetPor);
    s.write(0x618, 0x04, 4);  // UART2
    run_to(clock, 1'000'000);
    EXPECT_TRUE(s.peripheral_ready(gate("uart2")));
    s.write(0x518, 0x04, 4);  // SRUART bit 2: held in reset
    // The callback has run exactly once, during the store itself, without any time passing.
    EXPECT_EQ(reset_bits, (std::vector<unsigned>{0x18 * 100 + 2}));
    EXPECT_FALSE(s.peripheral_ready(gate("uart2")));
    run_to(clock, 2'000'000);
    // The gate clock is still on and three clocks are long past, yet a block held in reset does
    // not become ready.
    EXPECT_FALSE(s.peripheral_ready(gate("uart2")));
    s.write(0x518, 0, 4);
    run_to(clock, 3'000'000);
    EXPECT_TRUE(s.peripheral_ready(gate("uart2")));
    // RESC: a store of 1 keeps a bit, of 0 clears it.
    s.record_reset_cause(s.reset_causes(), SysCtl::kResetSw);
    // Names only the software bit, so the power-on bit read at the start must be gone afterwards.
    s.write(SysCtl::kResc, SysCtl::kResetSw, 4);
    EXPECT_EQ(s.read(SysCtl::kResc, 4), SysCtl::kResetSw);
    s.write(SysCtl::kResc, 0, 4);
    EXPECT_EQ(s.read(SysCtl::kResc, 4), 0u);
}

TEST(SysCtl, HighPerformanceApertureAndAbsentBlocks) {
    Clock clock;
    // Declared before the model because the span below points at this object and does not copy it.
    const SysCtl::AbsentBlock usb{Gate{0x28, 0}, "usb0", 0x40050000};
    SysCtl s(clock, platform_gates(), std::span(&usb, 1));
    s.write(0x608, 0x20, 4);
    run_to(clock, 1'000'000);
    const Gate f = gate("gpio_f");
    EXPECT_TRUE(s.peripheral_ready(Gate{f.rcgc_offset, f.bit, Gate::Apb}));
    EXPECT_FALSE(s.peripheral_ready(Gate{f.rcgc_offset, f.bit, Gate::Ahb}));
    // Bit 5 moves port F to the other bus. Readiness swaps between the two apertures at once, with
    // no new wait.
    s.write(SysCtl::kGpioHbCtl, 0x20, 4);
    EXPECT_FALSE(s.peripheral_ready(Gate{f.rcgc_offset, f.bit, Gate::Apb}));
    EXPECT_TRUE(s.peripheral_ready(Gate{f.rcgc_offset, f.bit, Gate::Ahb}));
    // A gate without a model: present, settable, never ready, reported by name.
    EXPECT_EQ(s.read(0x328, 4), 1u);
    s.write(0x628, 1, 4);
    run_to(clock, 2'000'000);
    EXPECT_EQ(s.read(0x628, 4), 1u);
    EXPECT_EQ(s.read(0xA28, 4), 0u);
    // The name was given as usb0, but the message prints it in capitals.
    EXPECT_TRUE(any_violation_contains(s, "no model of USB0 at 0x40050000"));
}

}  // namespace
}  // namespace board
