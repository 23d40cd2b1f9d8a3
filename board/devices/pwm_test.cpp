/*
 * Drives a PWM generator on a simulated clock and checks the edges on the GPIO pin, the counter
 * values read back and the interrupt line calls. The fixture routes two outputs to port pins and
 * records each pin change with its time, and each test then programs generator 3 through register
 * writes and moves the clock. Expected times are whole multiples of one 62,500 ps cycle, so they
 * are compared exactly.
 */
#include "devices/pwm.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <utility>
#include <vector>

#include "devices/gpio.hpp"

namespace board {
namespace {

// Stamps each level change with the clock's time during the call, so a test can check the exact
// picosecond.
class RecordingIrq : public IrqSink {
public:
    explicit RecordingIrq(const Clock& clock) : clock_(clock) {}
    void set_irq_level(unsigned device_irq, bool high) override { calls.emplace_back(device_irq, high, clock_.now()); }
    std::vector<std::tuple<unsigned, bool, Picos>> calls;

private:
    const Clock& clock_;
};

using P = PwmModule;
constexpr Picos kCyc16 = 62'500;

// PWM1 with its outputs 6 and 7 on PF2 and PF3 (function 5).
class PwmTest : public ::testing::Test {
protected:
    PwmTest() {
        pwm.attach_output(6, port, 2, 5);
        pwm.attach_output(7, port, 3, 5);
        port.write(GpioPort::kAfsel, 0x0C, 4);
        port.write(GpioPort::kDen, 0x0C, 4);
        // Nibbles 2 and 3 of PCTL must hold the same function number, 5, that attach_output() was
        // given, or the outputs do not reach the pins.
        port.write(GpioPort::kPctl, 0x5500, 4);
        port.add_pin_listener([this](unsigned pin, bool level, Picos when) { edges.emplace_back(pin, level, when); });
    }
    void gen(std::uint32_t off, std::uint32_t v) { pwm.write(P::gen(3) + off, v, 4); }
    // The intervals between consecutive edges of `pin` from the n-th on.
    [[nodiscard]] std::vector<std::pair<bool, Picos>> intervals(unsigned pin) const {
        std::vector<std::pair<bool, Picos>> out;
        const std::tuple<unsigned, bool, Picos>* last = nullptr;
        for (const auto& e : edges) {
            if (std::get<0>(e) != pin) continue;
            // An interval carries the level set by its first edge. The pin's first edge only opens
            // one, so n edges give n - 1 intervals.
            if (last != nullptr) out.emplace_back(std::get<1>(*last), std::get<2>(e) - std::get<2>(*last));
            last = &e;
        }
        return out;
    }

    Clock clock;
    RecordingIrq irq{clock};
    GpioPort port{clock, 'F'};
    PwmModule pwm{clock, irq, {134, 135, 136, 137}, nullptr};
    std::vector<std::tuple<unsigned, bool, Picos>> edges;
};

TEST_F(PwmTest, CountDownAndUpDownGiveTheirDutyToTheClock) {
    struct Case {
        std::uint32_t ctl, load, cmpa, gena;
        Picos high, low;
    };
    const Case cases[] = {
        // Count down: high at LOAD, low at CMPA: 749 of 1000 steps.
        {1, 999, 250, (3u << 2) | (2u << 6), 749 * kCyc16, 251 * kCyc16},
        // Up/down, centred: high from CMPA up to CMPA down: 800 of 1000.
        {3, 500, 100, (3u << 4) | (2u << 6), 800 * kCyc16, 200 * kCyc16},
    };
    for (const Case& c : cases) {
        // The clock is not rewound between cases, hence the run length relative to now(). The
        // edges are cleared after the reset because the reset itself may move the pin.
        pwm.reset();
        edges.clear();
        gen(P::kGenLoad, c.load);
        gen(P::kGenCmpa, c.cmpa);
        gen(P::kGenGena, c.gena);
        pwm.write(P::kEnable, 1u << 6, 4);
        gen(P::kGenCtl, c.ctl);
        clock.run_until(clock.now() + 5 * (c.high + c.low));
        const auto iv = intervals(2);
        ASSERT_GE(iv.size(), 6u);
        // Starts at 1 so that the first interval, which may include the start-up, is not held to
        // the duty.
        for (std::size_t i = 1; i < iv.size(); ++i) EXPECT_EQ(iv[i].second, iv[i].first ? c.high : c.low) << i;
        EXPECT_TRUE(intervals(3).empty());  // output 7 not enabled
    }
    // INVERT flips the pin at once; ENABLE cleared drives it low.
    const bool level = port.pin_level(2);
    pwm.write(P::kInvert, 1u << 6, 4);
    EXPECT_EQ(port.pin_level(2), !level);
    // INVERT is still set here, so a disabled output is expected low even when inverted.
    pwm.write(P::kEnable, 0, 4);
    EXPECT_FALSE(port.pin_level(2));
}

// After 30 cycles the count is 99 - 30 = 69. The new LOAD of 49 waits for the period to end at
// cycle 100, so ten cycles later the count is 49 - 10 = 39.
TEST_F(PwmTest, CountReadsAndNewValuesApplyAtTheNextPeriod) {
    gen(P::kGenLoad, 99);
    gen(P::kGenCtl, 1);
    clock.advance_to(30 * kCyc16);
    EXPECT_EQ(pwm.read(P::gen(3) + P::kGenCount, 4), 69u);
    gen(P::kGenLoad, 49);
    clock.advance_to(99 * kCyc16);
    EXPECT_EQ(pwm.read(P::gen(3) + P::kGenCount, 4), 0u);
    clock.run_until(100 * kCyc16 + 10 * kCyc16);
    EXPECT_EQ(pwm.read(P::gen(3) + P::kGenCount, 4), 39u);
}

// Counting down from 99 reaches zero at cycle 99, and one picosecond earlier nothing may have been
// signalled. Generator 3 uses the fourth interrupt number, 137.
TEST_F(PwmTest, GeneratorInterruptsAreLevelsClearedThroughIsc) {
    gen(P::kGenLoad, 99);
    gen(P::kGenInten, P::kZero);
    pwm.write(P::kInten, 1u << 3, 4);
    gen(P::kGenCtl, 1);
    clock.run_until(99 * kCyc16 - 1);
    EXPECT_TRUE(irq.calls.empty());
    clock.run_until(99 * kCyc16);
    ASSERT_EQ(irq.calls.size(), 1u);
    EXPECT_EQ(irq.calls[0], (std::tuple<unsigned, bool, Picos>{137u, true, 99 * kCyc16}));
    EXPECT_EQ(pwm.read(P::kRis, 4), 1u << 3);
    EXPECT_EQ(pwm.read(P::kIsc, 4), 1u << 3);
    EXPECT_EQ(pwm.read(P::gen(3) + P::kGenRis, 4), P::kZero);
    gen(P::kGenIsc, P::kZero);
    EXPECT_FALSE(pwm.irq_level(3));
    EXPECT_EQ(pwm.read(P::kRis, 4), 0u);
    // Masked at the module: raw status but no line.
    pwm.write(P::kInten, 0, 4);
    // The second zero comes at cycle 199, inside this run to cycle 200.
    clock.run_until(2 * 100 * kCyc16);
    EXPECT_EQ(pwm.read(P::kRis, 4), 1u << 3);
    EXPECT_FALSE(pwm.irq_level(3));
}

}  // namespace
}  // namespace board
