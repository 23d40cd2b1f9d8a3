/*
 * Drives the converter model through register stores and a simulated clock, then checks codes,
 * status bits and interrupt times. The fixture takes pin voltages from a parsed scenario, and a
 * recording interrupt sink stamps each rise with the clock. Conversions progress as a test moves
 * the clock on, so the order is setup, trigger, advance, read. The last test covers the scenario
 * parser alone.
 */
#include "devices/adc.hpp"

#include <gtest/gtest.h>

#include <map>

namespace board {
namespace {

// Keeps the latest level of a line and the time of each call that raises it. The clock pointer
// must be set before the first high level.
struct Lines : IrqSink {
    std::map<unsigned, bool> level;
    std::vector<std::pair<unsigned, Picos>> rises;
    Clock* clock = nullptr;
    void set_irq_level(unsigned irq, bool high) override {
        level[irq] = high;
        if (high) rises.emplace_back(irq, clock->now());
    }
};

constexpr Picos kUs = Adc::kConversion;

struct AdcTest : testing::Test {
    Clock clock;
    Lines lines;
    // PE3 is AIN0, PE2 AIN1 and PB5 AIN11. The ramp climbs one code a microsecond, so a code read
    // from it tells when the sample was taken.
    Scenario scenario = Scenario::parse(R"({
        "analog": [{"pin": "PE3", "volts": 1.65},
                   {"pin": "PE2", "volts": {"type": "ramp", "from": 0, "to": 3.3, "start": "0 s", "end": "4096 us"}},
                   {"pin": "PB5", "volts": 3.3}],
        "die_temperature": 25})");
    // Declared after the clock, sink and scenario it refers to, so it is destroyed before them.
    // The ports stay null, leaving no AMSEL bit to look up.
    Adc adc{clock, Adc::Inputs{{}, &scenario}, "adc0", &lines, 14};
    AdcTest() { lines.clock = &clock; }
    void run(Picos until) { clock.run_until(until); }
    void w(std::uint32_t off, std::uint32_t v) { adc.write(off, v, 4); }
    std::uint32_t r(std::uint32_t off) { return adc.read(off, 4); }
};

TEST_F(AdcTest, ProcessorTriggerConvertsInOneMicrosecondAndInterrupts) {
    w(Adc::seq_offset(3, Adc::kSsmux), 0);  // AIN0 = PE3, 1.65 V
    w(Adc::seq_offset(3, Adc::kSsctl), 0x6);  // END, IE
    w(Adc::kIm, 1u << 3);
    w(Adc::kActss, 1u << 3);
    EXPECT_EQ(r(Adc::seq_offset(3, Adc::kSsfstat)) & Adc::Empty::mask, Adc::Empty::mask);
    w(Adc::kPssi, 1u << 3);
    EXPECT_TRUE(Adc::Busy::test(r(Adc::kActss)));
    run(kUs - 1);
    EXPECT_EQ(r(Adc::kRis), 0u);
    EXPECT_EQ(r(Adc::seq_offset(3, Adc::kSsfstat)) & Adc::Empty::mask, Adc::Empty::mask);
    run(kUs);
    EXPECT_FALSE(Adc::Busy::test(r(Adc::kActss)));
    EXPECT_EQ(r(Adc::kRis), 1u << 3);
    EXPECT_EQ(r(Adc::kIsc), 1u << 3);
    ASSERT_EQ(lines.rises.size(), 1u);
    EXPECT_EQ(lines.rises[0], std::make_pair(17u, kUs));  // sequencer 3: device interrupt 14 + 3
    EXPECT_EQ(r(Adc::seq_offset(3, Adc::kSsfstat)) & (Adc::Empty::mask | Adc::Full::mask), Adc::Full::mask);
    EXPECT_EQ(r(Adc::seq_offset(3, Adc::kSsfifo)), 2048u);
    EXPECT_TRUE(r(Adc::seq_offset(3, Adc::kSsfstat)) & Adc::Empty::mask);
    w(Adc::kIsc, 1u << 3);
    EXPECT_EQ(r(Adc::kRis), 0u);
    EXPECT_FALSE(lines.level[17]);
    // A load of the empty FIFO sets USTAT; a store of 1 clears it.
    EXPECT_EQ(r(Adc::seq_offset(3, Adc::kSsfifo)), 0u);
    EXPECT_EQ(r(Adc::kUstat), 1u << 3);
    w(Adc::kUstat, 1u << 3);
    EXPECT_EQ(r(Adc::kUstat), 0u);
    // A disabled sequencer ignores its trigger.
    w(Adc::kActss, 0);
    w(Adc::kPssi, 1u << 3);
    run(10 * kUs);
    EXPECT_TRUE(r(Adc::seq_offset(3, Adc::kSsfstat)) & Adc::Empty::mask);
}

TEST_F(AdcTest, StepsEndAtEndWithAveragingAndTheTemperatureSensor) {
    struct Case {
        std::uint32_t sac;
        Picos step;
    };
    for (const Case c : {Case{0, kUs}, Case{2, 4 * kUs}, Case{6, 64 * kUs}}) {
        SCOPED_TRACE(c.sac);
        // A fresh clock for each case puts the trigger at time 0, where the ramp starts.
        Clock clk;
        Lines l;
        l.clock = &clk;
        Adc a{clk, Adc::Inputs{{}, &scenario}, "adc0", &l, 14};
        // Sequencer 0: AIN0, AIN1 (ramp 1 code a us), TS, AIN11 (3.3 V); END at the fourth step.
        a.write(Adc::seq_offset(0, Adc::kSsmux), 0xB010, 4);
        a.write(Adc::seq_offset(0, Adc::kSsctl), 0x6800, 4);  // step 2 TS, step 3 END + IE
        a.write(Adc::kSac, c.sac, 4);
        a.write(Adc::kIm, 1, 4);
        a.write(Adc::kActss, 1, 4);
        a.write(Adc::kPssi, 1, 4);
        // Runs until no event is left. This ends because a processor trigger starts one pass; EMUX
        // 0xF would restart for ever.
        while (clk.next_event() != kNever) {
            clk.advance_to(clk.next_event());
            clk.run_due();
        }
        ASSERT_EQ(l.rises.size(), 1u);
        EXPECT_EQ(l.rises[0], std::make_pair(14u, 4 * c.step));
        const std::uint32_t fifo = Adc::seq_offset(0, Adc::kSsfifo);
        EXPECT_EQ(a.read(Adc::seq_offset(0, Adc::kSsfstat), 4) & 0xFFu, 4u);  // TPTR 4, HPTR 0
        EXPECT_EQ(a.read(fifo, 4), 2048u);
        // The ramp sampled at the step's conversions (one code a us), averaged.
        const auto n = static_cast<std::uint32_t>(c.step / kUs);
        // Step 1 starts at n us and averages codes n to 2n - 1. For n = 4 the mean of 4, 5, 6, 7
        // is 5.5, rounded to 6 = 4 + 2.
        EXPECT_EQ(a.read(fifo, 4), n + n / 2);
        EXPECT_EQ(a.read(fifo, 4), 2027u);  // (147.5 - 25) x 4096 / 247.5
        EXPECT_EQ(a.read(fifo, 4), 4095u);
        EXPECT_TRUE(a.read(Adc::seq_offset(0, Adc::kSsfstat), 4) & Adc::Empty::mask);
    }
}

TEST_F(AdcTest, AlwaysRestartsOverflowsAndTheTimerTriggers) {
    // Sequencer 1 always: a result each us; the four-entry FIFO overflows.
    w(Adc::seq_offset(1, Adc::kSsctl), 0x2);
    w(Adc::kEmux, 0xF0);
    // Enabling is enough to start it, at time 0: results arrive at 1, 2, 3 and 4 us, and the fifth
    // finds the FIFO full.
    w(Adc::kActss, 1u << 1);
    run(4 * kUs);
    EXPECT_EQ(r(Adc::kOstat), 0u);
    EXPECT_TRUE(r(Adc::seq_offset(1, Adc::kSsfstat)) & Adc::Full::mask);
    run(5 * kUs);
    EXPECT_EQ(r(Adc::kOstat), 1u << 1);
    w(Adc::kActss, 0);
    // Sequencer 2 on the timer trigger: it waits for a timer's time-out.
    w(Adc::kEmux, 0x500);
    w(Adc::seq_offset(2, Adc::kSsctl), 0x6);
    w(Adc::kActss, 1u << 2);
    // run() takes an absolute time, so the trigger below falls at 20 us and its single step ends
    // at 21 us.
    run(20 * kUs);
    EXPECT_EQ(r(Adc::kRis) & (1u << 2), 0u);
    adc.timer_trigger();
    run(21 * kUs);
    EXPECT_EQ(r(Adc::kRis) & (1u << 2), 1u << 2);
    EXPECT_EQ(r(Adc::seq_offset(2, Adc::kSsfifo)), 2048u);
}

TEST(AdcScenario, AnalogPinsAreChecked) {
    const Scenario s = Scenario::parse(R"({"analog": [{"pin": "PD3", "volts": 2.5}]})");
    ASSERT_EQ(s.analog.size(), 1u);
    EXPECT_EQ(s.analog[0].port, 'D');
    EXPECT_EQ(s.analog[0].pin, 3u);
    EXPECT_DOUBLE_EQ(s.die_temperature.at(0), Scenario::kDefaultDieTemperature);
    // In turn: a pin that is no analog input, a voltage above 3.3 V, a pin listed twice, a
    // misspelt key, a temperature out of range.
    for (const char* bad : {R"({"analog": [{"pin": "PG3", "volts": 1}]})", R"({"analog": [{"pin": "PE3", "volts": 4}]})",
                            R"({"analog": [{"pin": "PE3", "volts": 1}, {"pin": "PE3", "volts": 2}]})",
                            R"({"analog": [{"pin": "PE3", "volt": 1}]})", R"({"die_temperature": 900})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW((void)Scenario::parse(bad), ScenarioError);
    }
}

}  // namespace
}  // namespace board
