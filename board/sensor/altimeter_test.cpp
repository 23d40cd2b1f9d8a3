/*
 * Exercises an altimeter model on a simulated I2C bus, checking its register pointer, write log,
 * sampling and status flags. The fixture issues each bus step at the clock's current time, then
 * runs the clock to that step's end, so sensor events and bus traffic share one timeline. Tests
 * change registers through bus transactions and mostly check them through the sensor's own
 * accessors, which leave the pointer and flags alone. Sampling tests set the scenario first,
 * activate the sensor through register 0x26, then advance the clock.
 */
#include "sensor/altimeter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace board {
namespace {

constexpr Picos kUs = 1'000'000;
constexpr Picos kMs = 1000 * kUs;
// Bit period given to each bus call: 10 us, so a byte with its acknowledge bit takes 9 periods, or
// 90 us.
constexpr Picos kP = 10 * kUs;

// Drives the sensor through the bus, step by step, as the controller would.
class AltimeterTest : public ::testing::Test {
protected:
    explicit AltimeterTest(const Scenario& s = Scenario{}) : sensor(clock, s) { bus.attach(0x60, sensor); }

    Picos t() const { return clock.now(); }
    void settle(Picos when) { clock.run_until(when); }
    void step_to(const BusOutcome& o) { settle(o.end); }
    void start() { step_to(bus.start(t(), kP)); }
    // The 7-bit address 0x60 shifted left gives 0xC0; the low bit set makes it a read, 0xC1.
    bool address(bool read) { const auto o = bus.address(t(), kP, read ? 0xC1 : 0xC0); step_to(o); return o.ack; }
    bool write(std::uint8_t b) { const auto o = bus.write(t(), kP, b); step_to(o); return o.ack; }
    std::uint8_t read(bool ack) { const auto o = bus.read(t(), kP, ack); step_to(o); return o.byte; }
    void stop() { step_to(bus.stop(t(), kP)); }

    void write_regs(std::uint8_t reg, std::vector<std::uint8_t> values) {
        start();
        address(false);
        write(reg);
        for (auto v : values) write(v);
        stop();
    }
    std::vector<std::uint8_t> read_regs(std::uint8_t reg, unsigned n) {
        start();
        address(false);
        write(reg);
        // No STOP before this START: a STOP would reset the pointer just written to 0x00.
        start();
        address(true);
        std::vector<std::uint8_t> out;
        // The last byte is refused to end the read: for n = 3 the acknowledges are true, true,
        // false.
        for (unsigned i = 0; i < n; ++i) out.push_back(read(i + 1 < n));
        stop();
        return out;
    }

    // Declaration order matters: the bus and the sensor are built on the clock, so it must be
    // constructed first and destroyed last.
    Clock clock;
    I2cBus bus{clock};
    Altimeter sensor;
};

TEST_F(AltimeterTest, PowerUpState) {
    // The counter is wider than a register address, since an 8-bit one would wrap and never reach
    // 256.
    for (unsigned r = 0; r < 256; ++r) {
        EXPECT_EQ(sensor.reg(static_cast<std::uint8_t>(r)), r == Altimeter::kWhoAmI ? Altimeter::kIdentity : 0u);
    }
    EXPECT_FALSE(sensor.active());
    settle(10 * Scenario::kDefaultSamplePeriod);
    EXPECT_EQ(sensor.samples_latched(), 0u);  // standby: no samples
}

TEST_F(AltimeterTest, PointerRules) {
    // A write transaction: the first byte sets the pointer, later ones store and advance.
    write_regs(0x26, {0xB8, 0x02, 0x7E});
    EXPECT_EQ(sensor.reg(0x26), 0xB8);
    EXPECT_EQ(sensor.reg(0x27), 0x02);
    EXPECT_EQ(sensor.reg(0x28), 0x7E);
    EXPECT_EQ(sensor.pointer(), 0x00);  // STOP resets it
    // Repeated START keeps the pointer; reads advance it.
    EXPECT_EQ(read_regs(0x26, 3), (std::vector<std::uint8_t>{0xB8, 0x02, 0x7E}));
    // A read with no pointer byte starts at 0x00 after a STOP.
    start();
    address(true);
    EXPECT_EQ(read(true), sensor.reg(0x00));
    EXPECT_EQ(sensor.pointer(), 0x01);
    EXPECT_EQ(read(false), sensor.reg(0x01));
    start();  // repeated START: the pointer stays
    address(true);
    EXPECT_EQ(sensor.pointer(), 0x02);
    stop();
    EXPECT_EQ(sensor.pointer(), 0x00);
    // The pointer wraps after 0xFF.
    write_regs(0xFF, {0x11, 0x22});
    EXPECT_EQ(sensor.reg(0xFF), 0x11);
    EXPECT_EQ(sensor.reg(0x00), 0x00);  // 0x00 is read-only: dropped
    // Three values from the first write and two from this one; pointer bytes are not logged, but
    // dropped values are.
    ASSERT_EQ(sensor.writes().size(), 5u);
    EXPECT_FALSE(sensor.writes()[4].stored);
    EXPECT_EQ(sensor.writes()[4].reg, 0x00);
}

TEST_F(AltimeterTest, ReadOnlyRegistersDropWritesAndTheLogHasTimes) {
    const Picos t0 = t();
    write_regs(0x0C, {0x00});
    write_regs(0x01, {0x12, 0x34});
    EXPECT_EQ(sensor.reg(0x0C), Altimeter::kIdentity);
    EXPECT_EQ(sensor.reg(0x01), 0x00);
    EXPECT_EQ(sensor.reg(0x02), 0x00);
    ASSERT_EQ(sensor.writes().size(), 3u);
    // START, address, pointer: the value byte begins 19 periods in.
    EXPECT_EQ(sensor.writes()[0], (Altimeter::RegisterWrite{t0 + 19 * kP, 0x0C, 0x00, false}));
    // The first transaction takes 1 + 9 + 9 + 9 + 1 = 29 periods, START to STOP, and the next
    // value byte again begins 19 in: 48 periods, or 480 us, after t0.
    EXPECT_EQ(sensor.writes()[1].when, t0 + 29 * kP + 19 * kP);
}

TEST_F(AltimeterTest, SamplesWhileActiveAndHoldsThemInStandby) {
    Scenario s;
    s.sample_period = 10 * kMs;
    s.altitude.kind = Signal::Kind::Ramp;
    s.altitude.from = 0.0;
    s.altitude.to = 100.0;
    s.altitude.start = 0;
    s.altitude.end = 1000 * kMs;  // 0.1 m per ms
    s.temperature = Signal::constant(20.5);
    sensor.set_scenario(s);

    write_regs(0x26, {0x01});
    const Picos active_at = sensor.writes().back().when;  // the value byte's time
    EXPECT_TRUE(sensor.active());
    // One picosecond short of the first sample, to pin the period to the start of the value byte
    // and not to the STOP.
    settle(active_at + 10 * kMs - 1);
    EXPECT_EQ(sensor.samples_latched(), 0u);
    settle(active_at + 10 * kMs);
    EXPECT_EQ(sensor.samples_latched(), 1u);
    EXPECT_EQ(sensor.last_sample_time(), active_at + 10 * kMs);
    settle(active_at + 35 * kMs);
    EXPECT_EQ(sensor.samples_latched(), 3u);
    const Picos last = sensor.last_sample_time();
    EXPECT_EQ(last, active_at + 30 * kMs);
    // The ramp is taken at the latch time, not at the present: 5 ms later it would already be 0.5
    // m higher.
    const auto want = Altimeter::encode(s.altitude.at(last), 20.5);
    for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(sensor.reg(static_cast<std::uint8_t>(1 + i)), want[i]);
    EXPECT_EQ(sensor.reg(0x04), 20);
    // The fraction of 20.5 in 256ths: 0x80 is 128/256.
    EXPECT_EQ(sensor.reg(0x05), 0x80);

    write_regs(0x26, {0x00});  // standby
    const auto held = std::vector<std::uint8_t>{sensor.reg(1), sensor.reg(2), sensor.reg(3)};
    settle(t() + 100 * kMs);
    EXPECT_EQ(sensor.samples_latched(), 3u);
    EXPECT_EQ((std::vector<std::uint8_t>{sensor.reg(1), sensor.reg(2), sensor.reg(3)}), held);

    sensor.power_up();
    EXPECT_EQ(sensor.reg(0x01), 0x00);
    EXPECT_FALSE(sensor.active());
}

TEST_F(AltimeterTest, StatusShowsNewAndOverwrittenSamples) {
    Scenario s;
    s.sample_period = 10 * kMs;
    sensor.set_scenario(s);
    write_regs(0x26, {0x01});
    // The write ended 10 periods after activation, so one sample period from here lands 100 us
    // past the first sample.
    settle(t() + 10 * kMs);
    EXPECT_EQ(sensor.reg(0x00), 0x0E);
    EXPECT_EQ(sensor.reg(0x06), 0x0E);
    settle(t() + 10 * kMs);  // a second sample before the first was read
    EXPECT_EQ(sensor.reg(0x06), 0xEE);
    // Reading the altitude clears its flags; the temperature's stay.
    EXPECT_EQ(read_regs(0x01, 3), (std::vector<std::uint8_t>{0x00, 0x7B, 0x80}));
    // 0xEE loses 0x44, the altitude's new and overwritten bits; 0xAA remains because the
    // temperature is still unread.
    EXPECT_EQ(sensor.reg(0x06), 0xAA);
    // The burst runs on into 0x06, which already reads 0x00 because the two temperature bytes
    // before it cleared the remaining flags.
    EXPECT_EQ(read_regs(0x04, 3), (std::vector<std::uint8_t>{0x17, 0x40, 0x00}));
    EXPECT_EQ(sensor.reg(0x00), 0x00);
}

TEST_F(AltimeterTest, RawScenarioSetsTheLowNibbles) {
    // 0x8A and 0x35 have nonzero low nibbles, so masking anywhere between scenario and bus would
    // show.
    sensor.set_scenario(Scenario::from_sample_bytes({0xFF, 0xF0, 0x8A, 0x19, 0x35}));
    write_regs(0x26, {0x01});
    settle(t() + Scenario::kDefaultSamplePeriod);
    EXPECT_EQ(read_regs(0x01, 5), (std::vector<std::uint8_t>{0xFF, 0xF0, 0x8A, 0x19, 0x35}));
}

}  // namespace
}  // namespace board
