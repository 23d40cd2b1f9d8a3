/*
 * Exercises the GpTimer model by storing to its registers as a driver would, moving a simulated
 * clock, and comparing time-outs, interrupt calls, pin edges and register reads with instants
 * worked out in picoseconds. The base fixture joins a clock, a recording interrupt sink and a list
 * of time-outs to one timer; the derived fixture adds a GPIO port whose pin is routed to it. Tests
 * use advance_to just for targets that lie before the next time-out and run_to to reach one. A
 * test that resets the timer midway takes its new start time from the clock, which the reset
 * leaves where it is.
 */
#include "devices/timer.hpp"

#include "devices/gpio.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace board {
namespace {

void run_to(Clock& clock, Picos t) { clock.run_until(t); }

// The time is read inside the call, so an entry shows the instant at which the timer moved its
// line, not the moment the test looked.
class RecordingIrq : public IrqSink {
public:
    explicit RecordingIrq(const Clock& clock) : clock_(clock) {}
    void set_irq_level(unsigned device_irq, bool high) override { calls.emplace_back(device_irq, high, clock_.now()); }
    std::vector<std::tuple<unsigned, bool, Picos>> calls;

private:
    const Clock& clock_;
};

using T = GpTimer;
using Call = std::tuple<unsigned, bool, Picos>;
// One clock at 16 MHz: 10^12 / 16,000,000 = 62,500 ps. Tests that use it without setting a rate
// rely on the Clock starting at this one.
constexpr Picos kCyc16 = 62'500;

class TimerTest : public ::testing::Test {
protected:
    TimerTest() {
        timer.add_timeout_listener([this](Picos t) { timeouts.push_back(t); });
    }
    // As the tick set-up does it: full-width periodic down-counter, load,
    // unmask, start.
    void start_periodic(std::uint32_t load, std::uint32_t mode = T::kModePeriodic) {
        // Stopping comes first because a load stored to a running timer waits for the next reload,
        // while one stored to a stopped timer goes into the count at once.
        timer.write(T::kCtl, 0, 4);
        timer.write(T::kCfg, 0, 4);
        timer.write(T::kTamr, mode, 4);
        timer.write(T::kTailr, load, 4);
        timer.write(T::kImr, T::kTaTo, 4);
        timer.write(T::kCtl, T::kTaen, 4);
    }
    [[nodiscard]] std::uint32_t tar() { return timer.read(T::kTar, 4); }

    // Declaration order matters: irq takes a reference to clock, and timer takes both, so each
    // must be constructed before the member that uses it.
    Clock clock;
    RecordingIrq irq{clock};
    GpTimer timer{clock, irq, 21};
    // Resetting the timer does not empty this list; a test that starts over clears it by hand.
    std::vector<Picos> timeouts;
};

TEST_F(TimerTest, ResetRegisters) {
    EXPECT_EQ(timer.read(T::kTailr, 4), 0xFFFFFFFFu);
    EXPECT_EQ(timer.read(T::kTar, 4), 0xFFFFFFFFu);
    EXPECT_EQ(timer.read(T::kTav, 4), 0xFFFFFFFFu);
    EXPECT_EQ(timer.read(T::kTbilr, 4), 0xFFFFFFFFu);
    EXPECT_EQ(timer.read(T::kTamatchr, 4), 0xFFFFFFFFu);
    for (std::uint32_t off : {T::kCfg, T::kTamr, T::kTbmr, T::kCtl, T::kImr, T::kRis, T::kMis, T::kIcr, T::kTapr, T::kTbr})
        EXPECT_EQ(timer.read(off, 4), 0u) << off;
    EXPECT_EQ(timer.read(T::kTailr + 2, 2), 0xFFFFu);
    // The counts move with time alone, without a store or an event between two loads, so they must
    // not be reported as stable.
    EXPECT_FALSE(timer.read_is_stable(T::kTar));
    EXPECT_FALSE(timer.read_is_stable(T::kTav + 2));
    EXPECT_TRUE(timer.read_is_stable(T::kRis));
    EXPECT_TRUE(timer.read_is_stable(T::kMis));
    EXPECT_FALSE(timer.running());
    EXPECT_TRUE(irq.calls.empty());
    // TAR/TAV and the status registers are read-only.
    timer.write(T::kTar, 5, 4);
    timer.write(T::kRis, 1, 4);
    EXPECT_EQ(timer.read(T::kTar, 4), 0xFFFFFFFFu);
    EXPECT_EQ(timer.read(T::kRis, 4), 0u);
}

TEST_F(TimerTest, PeriodicTimeOutsComeEveryLoadPlusOneClocks) {
    const std::uint32_t load = 1000;
    // Counting from 1000 down through 0 passes 1001 values, so the period is 1001 x 62,500 =
    // 62,562,500 ps.
    const Picos period = (load + 1) * kCyc16;
    const Picos t0 = 3'000'000;
    run_to(clock, t0);
    start_periodic(load);
    EXPECT_EQ(timer.next_timeout(), t0 + period);

    // The first time-out comes one full period after the start, not at it.
    run_to(clock, t0 + period - 1);
    EXPECT_TRUE(timeouts.empty());
    EXPECT_EQ(timer.read(T::kRis, 4), 0u);
    EXPECT_TRUE(irq.calls.empty());

    // Acknowledge each time-out 40 clocks later, as the tick handler does.
    for (unsigned n = 1; n <= 5; ++n) {
        const Picos due = t0 + n * period;
        run_to(clock, due);
        EXPECT_EQ(timer.read(T::kRis, 4), 1u);
        EXPECT_EQ(timer.read(T::kMis, 4), 1u);
        // 40 clocks are 2,500,000 ps, far less than a period, so the flag is down again before the
        // next time-out and each one gives its own rising edge.
        run_to(clock, due + 40 * kCyc16);
        timer.write(T::kIcr, T::kTaTo, 4);
        EXPECT_EQ(timer.read(T::kRis, 4), 0u);
    }
    ASSERT_EQ(timeouts.size(), 5u);
    std::vector<Call> expected;
    for (unsigned n = 1; n <= 5; ++n) {
        EXPECT_EQ(timeouts[n - 1], t0 + n * period);
        expected.emplace_back(21u, true, t0 + n * period);
        expected.emplace_back(21u, false, t0 + n * period + 40 * kCyc16);
    }
    EXPECT_EQ(irq.calls, expected);
}

TEST_F(TimerTest, QuarterSecondTickAt50MHz) {
    // The timer is still stopped here, so there is no running count to retime and no
    // clock_changed() call.
    clock.set_cycle_ps(20'000);
    const std::uint32_t load = 50'000'000u >> 2;  // 12,500,000
    // This is 6172.8 clocks of 20,000 ps, so the start falls between multiples of the cycle; the
    // time-outs must still lie whole periods after the start store.
    const Picos t0 = 123'456'000;
    run_to(clock, t0);
    start_periodic(load);
    // One period is 12,500,001 clocks x 20,000 ps = 250,000,020,000 ps. The extra clock is the 20
    // ns that shows in the formatted time below.
    run_to(clock, t0 + 4 * 250'000'020'000ULL);
    ASSERT_EQ(timeouts.size(), 4u);
    for (unsigned n = 1; n <= 4; ++n) EXPECT_EQ(timeouts[n - 1], t0 + n * 250'000'020'000ULL);
    EXPECT_EQ(format_time(timeouts[0] - t0), "0.250000020");
}

TEST_F(TimerTest, InterruptIsALevelHeldUntilCleared) {
    start_periodic(99);
    const Picos period = 100 * kCyc16;
    run_to(clock, 3 * period);
    // Three time-outs, one rising edge: the line stays high.
    EXPECT_EQ(timeouts.size(), 3u);
    ASSERT_EQ(irq.calls, (std::vector<Call>{{21u, true, period}}));
    EXPECT_TRUE(timer.irq_level());
    // Only the time-out bit of ICR clears it.
    timer.write(T::kIcr, 0xFFFFFFFEu, 4);
    EXPECT_TRUE(timer.irq_level());
    timer.write(T::kIcr, 0x01, 1);
    EXPECT_FALSE(timer.irq_level());
    EXPECT_EQ(irq.calls.size(), 2u);

    // Masked: RIS rises but the line does not; unmasking raises it at once.
    timer.write(T::kImr, 0, 4);
    run_to(clock, 4 * period);
    EXPECT_EQ(timer.read(T::kRis, 4), 1u);
    EXPECT_EQ(timer.read(T::kMis, 4), 0u);
    EXPECT_EQ(irq.calls.size(), 2u);
    // Moving 7 ps past the time-out tells two instants apart: the recorded rise must carry the
    // time of the IMR store, not the time at which RIS rose.
    clock.advance_to(4 * period + 7);
    timer.write(T::kImr, T::kTaTo, 4);
    EXPECT_EQ(irq.calls.back(), (Call{21u, true, 4 * period + 7}));
    // Reset drops the line.
    timer.reset();
    EXPECT_EQ(irq.calls.back(), (Call{21u, false, 4 * period + 7}));
}

TEST_F(TimerTest, CountReadsFollowTime) {
    const std::uint32_t load = 1000;
    // Less than one 62,500 ps clock, so the count starts off the clock grid and its steps must be
    // measured from the start store.
    const Picos t0 = 50'000;
    run_to(clock, t0);
    start_periodic(load);
    EXPECT_EQ(tar(), load);
    clock.advance_to(t0 + kCyc16 - 1);
    EXPECT_EQ(tar(), load);
    // After 250 and a half clocks the count has dropped by 250: a partial clock does not count.
    clock.advance_to(t0 + 250 * kCyc16 + kCyc16 / 2);
    EXPECT_EQ(tar(), load - 250);
    EXPECT_EQ(timer.read(T::kTav, 4), load - 250);
    // The count reaches 0 after 1000 clocks and stays there for one whole clock before the reload,
    // which is where the + 1 in the period comes from.
    clock.advance_to(t0 + load * kCyc16);
    EXPECT_EQ(tar(), 0u);
    run_to(clock, t0 + (load + 1) * kCyc16);
    EXPECT_EQ(tar(), load);  // reloaded
    clock.advance_to(t0 + (load + 1 + 7) * kCyc16);
    EXPECT_EQ(tar(), load - 7);

    // Counting up: same time-outs, the count rises from 0.
    timer.reset();
    timeouts.clear();
    const Picos t1 = clock.now();
    // The up-count runs from 0 to 1000 and then returns to 0, so a period is again 1001 clocks.
    // The listener added by the fixture must survive the reset for the time-outs to be seen.
    start_periodic(load, T::kModePeriodic | T::kTacdir);
    EXPECT_EQ(tar(), 0u);
    clock.advance_to(t1 + 300 * kCyc16);
    EXPECT_EQ(tar(), 300u);
    run_to(clock, t1 + 2 * (load + 1) * kCyc16);
    EXPECT_EQ(timeouts, (std::vector<Picos>{t1 + (load + 1) * kCyc16, t1 + 2 * (load + 1) * kCyc16}));
    EXPECT_EQ(tar(), 0u);
    EXPECT_TRUE(timer.violations().empty());
}

TEST_F(TimerTest, OneShotStopsAfterTheFirstTimeOut) {
    start_periodic(500, T::kModeOneShot);
    // A hundred periods leave ample time for an unwanted second time-out to show.
    run_to(clock, 100 * 501 * kCyc16);
    EXPECT_EQ(timeouts, (std::vector<Picos>{501 * kCyc16}));
    EXPECT_FALSE(timer.running());
    EXPECT_EQ(timer.read(T::kCtl, 4) & T::kTaen, 0u);
    // The count holds the load again rather than 0, so the CTL store further down is enough to get
    // another full period.
    EXPECT_EQ(tar(), 500u);
    // A stopped one-shot must leave no event behind in the clock.
    EXPECT_EQ(clock.next_event(), kNever);
    // Started again it runs one more period.
    const Picos t1 = clock.now();
    timer.write(T::kCtl, T::kTaen, 4);
    run_to(clock, t1 + 10 * 501 * kCyc16);
    EXPECT_EQ(timeouts, (std::vector<Picos>{501 * kCyc16, t1 + 501 * kCyc16}));
}

TEST_F(TimerTest, LoadStoredWhileRunningTakesEffectAtTheNextReload) {
    start_periodic(1000);
    clock.advance_to(400 * kCyc16);
    timer.write(T::kTailr, 500, 4);
    EXPECT_EQ(timer.read(T::kTailr, 4), 500u);
    EXPECT_EQ(tar(), 600u);  // still counting the old period
    // The old load still gives 1001 clocks, then two periods of 501 follow: time-outs fall at
    // clocks 1001, 1502 and 2003.
    run_to(clock, 1001 * kCyc16 + 2 * 501 * kCyc16);
    EXPECT_EQ(timeouts, (std::vector<Picos>{1001 * kCyc16, 1001 * kCyc16 + 501 * kCyc16,
                                            1001 * kCyc16 + 2 * 501 * kCyc16}));
    // While stopped a load store also loads the counter.
    timer.write(T::kCtl, 0, 4);
    timer.write(T::kTailr, 77, 4);
    EXPECT_EQ(tar(), 77u);
}

TEST_F(TimerTest, StopFreezesTheCountAndStartResumesIt) {
    const std::uint32_t load = 1000;
    start_periodic(load);
    // The stop comes in the middle of clock 301. That half clock is lost: the count freezes at
    // 700, and after the restart the time-out needs 701 whole clocks.
    clock.advance_to(300 * kCyc16 + kCyc16 / 2);
    timer.write(T::kCtl, 0, 4);
    EXPECT_EQ(tar(), load - 300);
    run_to(clock, 10 * (load + 1) * kCyc16);
    EXPECT_TRUE(timeouts.empty());
    EXPECT_EQ(tar(), load - 300);
    const Picos t1 = clock.now();
    timer.write(T::kCtl, T::kTaen, 4);
    run_to(clock, t1 + (load - 300 + 1) * kCyc16 + (load + 1) * kCyc16);
    EXPECT_EQ(timeouts, (std::vector<Picos>{t1 + (load - 300 + 1) * kCyc16,
                                            t1 + (load - 300 + 1) * kCyc16 + (load + 1) * kCyc16}));
}

TEST_F(TimerTest, SystemClockChangeRetimesTheCount) {
    const std::uint32_t load = 999;
    start_periodic(load);
    // 400 whole clocks and half of one at 16 MHz, then 50 MHz.
    const Picos tc = 400 * kCyc16 + kCyc16 / 2;
    clock.advance_to(tc);
    // The rate changes before the timer is told, so the timer has to value the elapsed 400.5
    // clocks at the old 62,500 ps to arrive at a count of 599.
    clock.set_cycle_ps(20'000);
    timer.clock_changed();
    EXPECT_EQ(tar(), load - 400);
    // A count of 599 needs 600 more clocks, 12,000,000 ps at the new rate. The half clock already
    // run is dropped, not carried over.
    EXPECT_EQ(timer.next_timeout(), tc + (load - 400 + 1) * 20'000);
    run_to(clock, tc + (load - 400 + 1) * 20'000 + 1000 * 20'000);
    EXPECT_EQ(timeouts, (std::vector<Picos>{tc + 600 * 20'000, tc + 600 * 20'000 + 1000 * 20'000}));
    // A notice without a change of rate moves nothing.
    const Picos next = timer.next_timeout();
    // 12,345 ps is part of one 20,000 ps clock. If the notice restarted that clock, next_timeout()
    // would slip by this amount.
    clock.advance_to(clock.now() + 12'345);
    timer.clock_changed();
    EXPECT_EQ(timer.next_timeout(), next);
}

TEST_F(TimerTest, ReservedAndUnmodelledConfigurationsAreReported) {
    // A row holds one configuration the model refuses to run, with a fragment of the message it
    // must log; matching a fragment leaves the rest of the wording free.
    struct Case {
        std::uint32_t cfg, tamr, ctl;
        const char* says;
    };
    const Case cases[] = {
        {T::kCfgRtc, T::kModePeriodic, T::kTaen, "real-time clock"},
        {T::kCfgFull, 0, T::kTaen, "TAMR mode 0"},
        {T::kCfgFull, T::kModePeriodic, T::kTben, "TBEN set in full-width mode"},
    };
    for (const Case& c : cases) {
        timer.reset();
        // Emptying the log makes sure that a match comes from the stores of this case and not from
        // an earlier row.
        timer.log().clear();
        timer.write(T::kCfg, c.cfg, 4);
        timer.write(T::kTamr, c.tamr, 4);
        timer.write(T::kTbmr, c.tamr, 4);
        timer.write(T::kCtl, c.ctl, 4);
        EXPECT_FALSE(timer.running(0)) << c.says;
        EXPECT_FALSE(timer.running(1)) << c.says;
        bool found = false;
        for (const auto& v : timer.violations()) found = found || v.find(c.says) != std::string::npos;
        EXPECT_TRUE(found) << c.says;
    }
    run_to(clock, 1'000'000'000);
    EXPECT_TRUE(timeouts.empty());
    // Changing the mode of a running half is reported.
    timer.reset();
    timer.log().clear();
    start_periodic(10);
    timer.write(T::kTamr, T::kModeOneShot, 4);
    // Exactly one entry also proves that start_periodic itself reports nothing.
    EXPECT_EQ(timer.violations().size(), 1u);
}

// Split mode: two 16-bit halves, each with its prescaler as the upper bits of
// its count, time-outs on their own interrupt lines.
TEST_F(TimerTest, SplitHalvesCountIndependentlyWithTheirPrescalers) {
    timer.write(T::kCfg, T::kCfgSplit, 4);
    timer.write(T::kTamr, T::kModePeriodic, 4);
    timer.write(T::kTbmr, T::kModePeriodic, 4);
    timer.write(T::kTailr, 999, 4);
    timer.write(T::kTbilr, 0xFFFF, 4);
    timer.write(T::kTbpr, 2, 4);
    timer.write(T::kImr, T::kTaTo | T::kTbTo, 4);
    EXPECT_EQ(timer.read(T::kTbr, 4), 0x2FFFFu);
    timer.write(T::kCtl, T::kTaen | T::kTben, 4);
    // B counts from 0x2FFFF, the prescaler 2 above 0xFFFF, which is 196,607. Its period is
    // therefore 196,608 clocks, or 3 x 65536.
    const Picos pa = 1000 * kCyc16, pb = 3 * 65536 * kCyc16;
    clock.advance_to(100 * kCyc16);
    EXPECT_EQ(tar(), 899u);
    EXPECT_EQ(timer.read(T::kTbv, 4), 0x2FFFFu - 100);
    run_to(clock, pb);
    // A: every 1000 clocks; B once, at 3 x 65536 clocks, on interrupt 22.
    EXPECT_EQ(timeouts.size(), static_cast<std::size_t>(pb / pa));
    EXPECT_EQ(timeouts.front(), pa);
    EXPECT_EQ(timer.read(T::kRis, 4), T::kTaTo | T::kTbTo);
    // A times out 196 times, but nothing clears its flag, so its line rises once; the other call
    // is B's.
    ASSERT_EQ(irq.calls.size(), 2u);
    EXPECT_EQ(irq.calls[0], (Call{21u, true, pa}));
    EXPECT_EQ(irq.calls[1], (Call{22u, true, pb}));
    // B is its own line: clearing A's time-out leaves it up.
    timer.write(T::kIcr, T::kTaTo, 4);
    EXPECT_FALSE(timer.irq_level(0));
    EXPECT_TRUE(timer.irq_level(1));
    // B stopped alone: A goes on.
    timer.write(T::kCtl, T::kTaen, 4);
    EXPECT_TRUE(timer.running(0));
    EXPECT_FALSE(timer.running(1));
}

// Match interrupts in both directions, once a period.
TEST_F(TimerTest, MatchInterruptComesWhenTheCountReachesTheMatch) {
    for (const std::uint32_t dir : {0u, T::kTacdir}) {
        timer.reset();
        const Picos t0 = clock.now();
        std::vector<Picos> matches;
        timer.write(T::kTamr, T::kModePeriodic | T::kMie | dir, 4);
        timer.write(T::kTailr, 1000, 4);
        timer.write(T::kTamatchr, 300, 4);
        timer.write(T::kImr, T::kTaM, 4);
        timer.write(T::kCtl, T::kTaen, 4);
        // Counting down, 1000 to 300 takes 700 clocks; counting up, 0 to 300 takes 300.
        const Picos first = t0 + (dir ? 300 : 700) * kCyc16;
        run_to(clock, first - 1);
        EXPECT_EQ(timer.read(T::kRis, 4) & T::kTaM, 0u) << dir;
        run_to(clock, first);
        EXPECT_EQ(timer.read(T::kRis, 4) & T::kTaM, T::kTaM) << dir;
        EXPECT_EQ(tar(), 300u) << dir;
        EXPECT_TRUE(timer.irq_level());
        timer.write(T::kIcr, T::kTaM, 4);
        run_to(clock, first + 1001 * kCyc16 - 1);
        // The time-out between the two matches has set its own bit in RIS by now, so just the
        // match bit is compared.
        EXPECT_EQ(timer.read(T::kRis, 4) & T::kTaM, 0u) << dir;
        run_to(clock, first + 1001 * kCyc16);
        EXPECT_EQ(timer.read(T::kRis, 4) & T::kTaM, T::kTaM) << dir;
    }
}

// The wide timer concatenated: one 64-bit count, TAR the low word, TBR the high.
TEST_F(TimerTest, WideTimerCountsSixtyFourBits) {
    GpTimer wide{clock, irq, 94, "wtimer0", true};
    EXPECT_EQ(wide.read(T::kTbr, 4), 0xFFFFFFFFu);
    wide.write(T::kTamr, T::kModePeriodic, 4);
    wide.write(T::kTailr, 5, 4);
    wide.write(T::kTbilr, 1, 4);  // 0x1'00000005
    wide.write(T::kCtl, T::kTaen, 4);
    const Picos t0 = clock.now();
    // The two load words form 4,294,967,301, so the time-out is due after 4,294,967,302 clocks.
    EXPECT_EQ(wide.next_timeout(), t0 + (0x1'00000005ull + 1) * kCyc16);
    // Ten clocks make the low word borrow from the high one: 0x1'00000005 - 10 = 0x0'FFFFFFFB.
    clock.advance_to(t0 + 10 * kCyc16);
    EXPECT_EQ(wide.read(T::kTar, 4), 0xFFFFFFFBu);
    EXPECT_EQ(wide.read(T::kTbr, 4), 0u);
    // Split, each half 32 bits with a 16-bit prescaler above.
    GpTimer split{clock, irq, 96, "wtimer1", true};
    split.write(T::kCfg, T::kCfgSplit, 4);
    split.write(T::kTbmr, T::kModeOneShot, 4);
    split.write(T::kTbilr, 0xFFFFFFFF, 4);
    split.write(T::kTbpr, 1, 4);
    split.write(T::kCtl, T::kTben, 4);
    EXPECT_TRUE(split.running(1));
    // With prescaler 1 the count is 0x1'FFFFFFFF; the prescaler lies above bit 31, so a 32-bit
    // load shows the low word.
    EXPECT_EQ(split.read(T::kTbv, 4), 0xFFFFFFFFu);
    EXPECT_TRUE(split.violations().empty());
}

// A CCP pin on port F, routed to the timer (function 7).
class TimerPinTest : public TimerTest {
protected:
    // Bits are ORed in so that other pins keep their routing. PCTL has four bits a pin, so pin 2
    // gives 7 << 8 = 0x700; the field must hold 0 or 7 beforehand, as an OR cannot clear an older
    // function.
    void route(unsigned pin) {
        port.write(GpioPort::kAfsel, port.read(GpioPort::kAfsel, 4) | (1u << pin), 4);
        port.write(GpioPort::kDen, port.read(GpioPort::kDen, 4) | (1u << pin), 4);
        port.write(GpioPort::kPctl, port.read(GpioPort::kPctl, 4) | (7u << (4 * pin)), 4);
    }
    GpioPort port{clock, 'F'};
    std::vector<std::pair<Picos, bool>> edges;
};

// PWM: high from each reload to the match, L + 1 clocks a period; PWML inverts.
TEST_F(TimerPinTest, PwmDrivesTheCcpPinWithItsDutyToTheClock) {
    timer.attach_pin(0, port, 2);
    route(2);
    port.add_pin_listener([this](unsigned pin, bool level, Picos when) {
        if (pin == 2) edges.emplace_back(when, level);
    });
    timer.write(T::kCfg, T::kCfgSplit, 4);
    timer.write(T::kTamr, T::kModePeriodic | T::kAms, 4);
    timer.write(T::kTailr, 999, 4);
    // From 999 down to 250 the pin is high for 749 clocks, then low for the other 251 of the 1000.
    timer.write(T::kTamatchr, 250, 4);
    const Picos t0 = 1'000'000;
    run_to(clock, t0);
    timer.write(T::kCtl, T::kTaen, 4);
    run_to(clock, t0 + 3 * 1000 * kCyc16);
    // At least six, not exactly: the run ends right on a reload, whose rising edge comes on top of
    // the three full periods.
    ASSERT_GE(edges.size(), 6u);
    for (unsigned n = 0; n < 3; ++n) {
        EXPECT_EQ(edges[2 * n], (std::pair<Picos, bool>{t0 + n * 1000 * kCyc16, true})) << n;
        EXPECT_EQ(edges[2 * n + 1], (std::pair<Picos, bool>{t0 + (n * 1000 + 749) * kCyc16, false})) << n;
    }
    // No time-out status in PWM mode.
    EXPECT_EQ(timer.read(T::kRis, 4), 0u);
    // Inverted: low for the 749 clocks.
    const Picos t1 = t0 + 3 * 1000 * kCyc16;
    run_to(clock, t1 + 10 * kCyc16);
    edges.clear();
    // TAEN stays set in this store, so the period runs on. The pin flips at once, at clock 10, and
    // the later edges keep their places at clocks 749 and 1000 with opposite levels.
    timer.write(T::kCtl, T::kTaen | T::kTapwml, 4);
    EXPECT_FALSE(port.pin_level(2));
    run_to(clock, t1 + 1000 * kCyc16);
    ASSERT_EQ(edges.size(), 3u);
    EXPECT_EQ(edges[0], (std::pair<Picos, bool>{t1 + 10 * kCyc16, false}));
    EXPECT_EQ(edges[1], (std::pair<Picos, bool>{t1 + 749 * kCyc16, true}));
    EXPECT_EQ(edges[2], (std::pair<Picos, bool>{t1 + 1000 * kCyc16, false}));
    // A pin not routed to the timer is left alone.
    port.write(GpioPort::kAfsel, 0, 4);
    edges.clear();
    run_to(clock, t1 + 3000 * kCyc16);
    EXPECT_TRUE(edges.empty());
}

// Edge count from a button: counting presses down to the match, then stop.
TEST_F(TimerPinTest, EdgeCountStopsAtTheMatchAndEdgeTimeLatchesTheCount) {
    timer.attach_pin(0, port, 4);
    route(4);
    // The pull-up holds a released pin high, so a press is a falling edge and the release a rising
    // one, which the falling-edge setting ignores.
    port.write(GpioPort::kPur, 1u << 4, 4);
    timer.write(T::kCfg, T::kCfgSplit, 4);
    timer.write(T::kTamr, T::kModeCapture, 4);
    timer.write(T::kCtl, 1u << 2, 4);  // falling edges
    timer.write(T::kTailr, 5, 4);
    // From 5 down to 2 takes three presses.
    timer.write(T::kTamatchr, 2, 4);
    timer.write(T::kImr, T::kCaM, 4);
    timer.write(T::kCtl, T::kTaen | (1u << 2), 4);
    // No simulated time passes in a press: the edges must act on the count directly, without the
    // clock being run.
    auto press = [&] {
        port.set_input_level(4, false);
        port.release_input(4);
    };
    press();
    press();
    EXPECT_EQ(tar(), 3u);
    EXPECT_FALSE(timer.irq_level());
    press();
    EXPECT_EQ(timer.read(T::kRis, 4), T::kCaM);
    EXPECT_TRUE(timer.irq_level());
    EXPECT_FALSE(timer.running());
    EXPECT_EQ(timer.read(T::kCtl, 4) & T::kTaen, 0u);
    // The count is back at its load of 5, not left at the match value 2.
    EXPECT_EQ(tar(), 5u);
    press();  // stopped: not counted
    EXPECT_EQ(tar(), 5u);

    // Edge time on both edges: TAR holds the count at the edge, TAV runs on.
    timer.reset();
    route(4);
    timer.write(T::kCfg, T::kCfgSplit, 4);
    timer.write(T::kTamr, T::kModeCapture | T::kCmr, 4);
    timer.write(T::kTailr, 0xFFFF, 4);
    timer.write(T::kCtl, T::kTaen | (3u << 2), 4);
    const Picos t0 = clock.now();
    clock.advance_to(t0 + 40 * kCyc16);
    port.set_input_level(4, false);
    EXPECT_EQ(tar(), 0xFFFFu - 40);
    EXPECT_EQ(timer.read(T::kRis, 4), T::kCaE);
    // The latched count stays 65,535 - 40 = 65,495 while the live one has gone on to 65,435.
    clock.advance_to(t0 + 100 * kCyc16);
    EXPECT_EQ(tar(), 0xFFFFu - 40);
    EXPECT_EQ(timer.read(T::kTav, 4), 0xFFFFu - 100);
    // Cleared so that the rising edge has to set the flag again by itself.
    timer.write(T::kIcr, T::kCaE, 4);
    port.release_input(4);  // rising
    EXPECT_EQ(tar(), 0xFFFFu - 100);
    EXPECT_EQ(timer.read(T::kRis, 4), T::kCaE);
}

}  // namespace
}  // namespace board
