#include "devices/timer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace board {
namespace {

void run_to(Clock& clock, Picos t) { clock.run_until(t); }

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
constexpr Picos kCyc16 = 62'500;

class TimerTest : public ::testing::Test {
protected:
    TimerTest() {
        timer.add_timeout_listener([this](Picos t) { timeouts.push_back(t); });
    }
    // As the tick set-up does it: full-width periodic down-counter, load,
    // unmask, start.
    void start_periodic(std::uint32_t load, std::uint32_t mode = T::kModePeriodic) {
        timer.write(T::kCtl, 0, 4);
        timer.write(T::kCfg, 0, 4);
        timer.write(T::kTamr, mode, 4);
        timer.write(T::kTailr, load, 4);
        timer.write(T::kImr, T::kTaTo, 4);
        timer.write(T::kCtl, T::kTaen, 4);
    }
    [[nodiscard]] std::uint32_t tar() { return timer.read(T::kTar, 4); }

    Clock clock;
    RecordingIrq irq{clock};
    GpTimer timer{clock, irq, 21};
    std::vector<Picos> timeouts;
};

TEST_F(TimerTest, ResetRegisters) {
    EXPECT_EQ(timer.read(T::kTailr, 4), 0xFFFFFFFFu);
    EXPECT_EQ(timer.read(T::kTar, 4), 0xFFFFFFFFu);
    EXPECT_EQ(timer.read(T::kTav, 4), 0xFFFFFFFFu);
    for (std::uint32_t off : {T::kCfg, T::kTamr, T::kCtl, T::kImr, T::kRis, T::kMis, T::kIcr, 0x008u, 0x02Cu})
        EXPECT_EQ(timer.read(off, 4), 0u) << off;
    EXPECT_EQ(timer.read(T::kTailr + 2, 2), 0xFFFFu);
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
    clock.set_cycle_ps(20'000);
    const std::uint32_t load = 50'000'000u >> 2;  // 12,500,000
    const Picos t0 = 123'456'000;
    run_to(clock, t0);
    start_periodic(load);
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
    clock.advance_to(4 * period + 7);
    timer.write(T::kImr, T::kTaTo, 4);
    EXPECT_EQ(irq.calls.back(), (Call{21u, true, 4 * period + 7}));
    // Reset drops the line.
    timer.reset();
    EXPECT_EQ(irq.calls.back(), (Call{21u, false, 4 * period + 7}));
}

TEST_F(TimerTest, CountReadsFollowTime) {
    const std::uint32_t load = 1000;
    const Picos t0 = 50'000;
    run_to(clock, t0);
    start_periodic(load);
    EXPECT_EQ(tar(), load);
    clock.advance_to(t0 + kCyc16 - 1);
    EXPECT_EQ(tar(), load);
    clock.advance_to(t0 + 250 * kCyc16 + kCyc16 / 2);
    EXPECT_EQ(tar(), load - 250);
    EXPECT_EQ(timer.read(T::kTav, 4), load - 250);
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
    run_to(clock, 100 * 501 * kCyc16);
    EXPECT_EQ(timeouts, (std::vector<Picos>{501 * kCyc16}));
    EXPECT_FALSE(timer.running());
    EXPECT_EQ(timer.read(T::kCtl, 4) & T::kTaen, 0u);
    EXPECT_EQ(tar(), 500u);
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
    clock.set_cycle_ps(20'000);
    timer.clock_changed();
    EXPECT_EQ(tar(), load - 400);
    EXPECT_EQ(timer.next_timeout(), tc + (load - 400 + 1) * 20'000);
    run_to(clock, tc + (load - 400 + 1) * 20'000 + 1000 * 20'000);
    EXPECT_EQ(timeouts, (std::vector<Picos>{tc + 600 * 20'000, tc + 600 * 20'000 + 1000 * 20'000}));
    // A notice without a change of rate moves nothing.
    const Picos next = timer.next_timeout();
    clock.advance_to(clock.now() + 12'345);
    timer.clock_changed();
    EXPECT_EQ(timer.next_timeout(), next);
}

TEST_F(TimerTest, UnmodelledConfigurationsAreReported) {
    timer.write(T::kCfg, 4, 4);
    ASSERT_EQ(timer.violations().size(), 1u);
    EXPECT_NE(timer.violations()[0].find("CFG = 4"), std::string::npos);
    timer.write(T::kCfg, 0, 4);
    timer.write(T::kTamr, 3, 4);  // capture mode
    timer.write(T::kCtl, T::kTaen, 4);
    EXPECT_FALSE(timer.running());
    ASSERT_EQ(timer.violations().size(), 2u);
    EXPECT_NE(timer.violations()[1].find("TAMR mode 3"), std::string::npos);
    run_to(clock, 1'000'000'000);
    EXPECT_TRUE(timeouts.empty());
    start_periodic(10);
    timer.write(T::kTamr, 1, 4);
    EXPECT_EQ(timer.violations().size(), 3u);
}

}  // namespace
}  // namespace board
