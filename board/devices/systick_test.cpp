/*
 * Checks SysTick through register reads and writes while a Clock is advanced by hand, so the
 * expected times are exact picosecond values. The fixture's run() steps from event to event and
 * logs the time whenever an exception is ready to be taken. At 16 MHz one clock is 62,500 ps, and
 * a start from count 0 spends its first clock on the reload.
 */
#include "devices/systick.hpp"

#include <gtest/gtest.h>

#include "core/scs.hpp"

namespace board {
namespace {

using S = SysTick;

struct SysTickTest : testing::Test {
    Clock clock;
    Scs scs{clock};
    ClockSource sysclk{"sysclk", 16'000'000};
    ClockSource piosc{"piosc", 16'000'000};
    SysTick st{clock, scs, sysclk, piosc};
    // Times SysTick became pending (cleared again at once, as an entry would).
    std::vector<Picos> pended;
    // Events due at `until` itself run too, so a tick on the boundary is logged. Entry and return
    // follow at once so that the same tick is not logged again at a later event.
    void run(Picos until) {
        while (clock.next_event() <= until) {
            clock.advance_to(clock.next_event());
            clock.run_due();
            if (scs.exception_to_take(Scs::kThreadPriority)) {
                pended.push_back(clock.now());
                scs.on_entry(exc::kSysTick);
                scs.on_return(exc::kSysTick);
            }
        }
        clock.advance_to(until);
    }
};

TEST_F(SysTickTest, PeriodIsReloadPlusOneClocksOfItsSource) {
    struct Case {
        std::uint32_t reload;
        bool system_clock;
        Picos clock_ps;
    };
    const Case cases[] = {
        {99, true, 62'500},      // 16 MHz system clock
        {99, false, 250'000},    // PIOSC / 4
        {0xFFFFFF, true, 62'500},
        {1, true, 62'500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reload);
        Clock clk;
        Scs s(clk);
        SysTick t(clk, s, sysclk, piosc);
        t.write(S::kReload, c.reload, 4);
        t.write(S::kCurrent, 123, 4);  // cleared to 0 whatever is stored
        EXPECT_EQ(t.read(S::kCurrent, 4), 0u);
        t.write(S::kCtrl, c.system_clock ? 7u : 3u, 4);
        // Reload 99 on PIOSC / 4 gives 100 x 250,000 = 25,000,000 ps.
        const Picos period = (static_cast<Picos>(c.reload) + 1) * c.clock_ps;
        EXPECT_EQ(t.next_zero(), period);
        // One clock after enabling the count is reloaded, then it counts down.
        clk.advance_to(c.clock_ps);
        EXPECT_EQ(t.read(S::kCurrent, 4), c.reload);
        clk.advance_to(c.clock_ps * 2);
        // With reload 1 this is already the first zero, two clocks after the enable.
        EXPECT_EQ(t.read(S::kCurrent, 4), c.reload - (c.reload > 0 ? 1 : 0));
        clk.run_until(period);
        EXPECT_TRUE(s.any_pending());
        EXPECT_EQ(t.next_zero(), 2 * period);
    }
}

TEST_F(SysTickTest, CountFlagClearsOnReadAndTickIntPends) {
    st.write(S::kReload, 999, 4);
    st.write(S::kCtrl, 5, 4);  // ENABLE, system clock, no interrupt
    run(1000 * 62'500);
    EXPECT_TRUE(pended.empty());
    EXPECT_EQ(st.peek_reg(S::kCtrl) & S::CountFlag::mask, S::CountFlag::mask);
    EXPECT_NE(st.read(S::kCtrl, 4) & S::CountFlag::mask, 0u);
    EXPECT_EQ(st.read(S::kCtrl, 4) & S::CountFlag::mask, 0u);  // the read cleared it
    st.write(S::kCtrl, 7, 4);
    // Adding TICKINT does not restart the count, so zeros stay on multiples of 1000 clocks.
    run(3000 * 62'500);
    EXPECT_EQ(pended, (std::vector<Picos>{2000 * 62'500, 3000 * 62'500}));
    // A store to STCURRENT clears COUNT and restarts from 0, with no interrupt.
    clock.advance_to(3500 * 62'500);
    st.write(S::kCurrent, 0, 4);
    EXPECT_EQ(st.peek_reg(S::kCtrl) & S::CountFlag::mask, 0u);
    run(4400 * 62'500);
    EXPECT_EQ(pended.size(), 2u);
    // The store at clock 3500 moved the next zero from 4000 to 3500 + 1000 = 4500.
    run(4500 * 62'500);
    EXPECT_EQ(pended.back(), 4500u * 62'500);
}

TEST_F(SysTickTest, ReloadZeroStopsAndDisableHoldsTheCount) {
    st.write(S::kReload, 10, 4);
    st.write(S::kCtrl, 7, 4);
    run(5 * 62'500);
    // The first clock loads 10, the other four count down to 6.
    EXPECT_EQ(st.read(S::kCurrent, 4), 6u);
    st.write(S::kCtrl, 0, 4);
    run(100 * 62'500);
    EXPECT_EQ(st.read(S::kCurrent, 4), 6u);
    st.write(S::kCtrl, 7, 4);
    st.write(S::kReload, 0, 4);  // counts down to 0 and stays there
    run(200 * 62'500);
    EXPECT_EQ(st.read(S::kCurrent, 4), 0u);
    // The held 6 runs out at clock 106, and reload 0 gives no further zero.
    EXPECT_EQ(pended.size(), 1u);
    EXPECT_EQ(st.next_zero(), kNever);
}

TEST_F(SysTickTest, SystemClockChangeRetimesTheCount) {
    st.write(S::kReload, 999, 4);
    st.write(S::kCtrl, 7, 4);
    clock.advance_to(500 * 62'500);  // count 500
    clock.set_cycle_ps(20'000);       // 50 MHz
    sysclk.set_hz(50'000'000);
    // Clock 1 loaded 999 and 499 more led to 500, so 500 clocks remain at the new rate.
    EXPECT_EQ(st.next_zero(), 500 * 62'500 + 500 * 20'000);
}

}  // namespace
}  // namespace board
