// The timer and PWM examples (examples/timer_*.c, pwm_module_led.c) on the
// board: PWM dimming of the LED by a timer and by the PWM module with period
// and duty to the clock, split and wide timers raising their interrupts every
// period, and button presses counted by a timer.
#include "harness.hpp"

#include <map>
#include <sstream>

namespace systest {
namespace {

constexpr Picos kCyc16 = 62'500;  // one clock of the 16 MHz reset clock

board::BoardOptions example(const std::string& image, std::string_view scenario, const TempDir& dir) {
    board::BoardOptions opt;
    opt.image = std::string(TEST_IMAGES) + "/" + image + ".elf";
    opt.scenario = board::Scenario::parse(scenario, "test scenario");
    opt.trace_led = dir.file("led.txt");
    opt.vcd = dir.file("run.vcd");
    return opt;
}

// The LED trace's changes per colour (the status LED's lines carry none:
// it is the blue one), as (ns, level).
using Changes = std::map<std::string, std::vector<std::pair<std::uint64_t, int>>>;
Changes led_changes(const std::string& trace) {
    Changes out;
    std::istringstream in(trace);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string t, colour = "blue";
        int level = 0;
        f >> t >> level >> colour;
        const auto dot = t.find('.');
        const std::uint64_t ns = std::stoull(t.substr(0, dot)) * 1'000'000'000ull + std::stoull(t.substr(dot + 1));
        out[colour].emplace_back(ns, level);
    }
    return out;
}

// Every interval between consecutive changes to `level` and the next change.
void expect_square(const std::vector<std::pair<std::uint64_t, int>>& c, std::uint64_t high_ns, std::uint64_t low_ns,
                   const char* what) {
    ASSERT_GE(c.size(), 6u) << what;
    for (std::size_t i = 0; i + 1 < c.size(); ++i) {
        const std::uint64_t d = c[i + 1].first - c[i].first;
        EXPECT_EQ(d, c[i].second ? high_ns : low_ns) << what << " change " << i;
    }
}

// Toggles every `period_ns` from the first: each at most a few handler
// lengths late (another timer's handler may run first), never drifting.
void expect_every(const std::vector<std::pair<std::uint64_t, int>>& c, std::uint64_t period_ns, std::size_t at_least,
                  const char* what) {
    ASSERT_GE(c.size(), at_least) << what;
    for (std::size_t i = 1; i < c.size(); ++i) {
        const std::uint64_t due = c[0].first + i * period_ns;
        EXPECT_GE(c[i].first + 200 * kCyc16 / 1000, due) << what << " change " << i;
        EXPECT_LE(c[i].first, due + 200 * kCyc16 / 1000) << what << " change " << i;
        EXPECT_EQ(c[i].second, c[0].second ^ static_cast<int>(i & 1)) << what;
    }
}

TEST(TimerExamples, PwmDimsTheLedWithItsDutyToTheClock) {
    TempDir dir;
    {
        board::Board b(example("timer_pwm_led", "{}", dir));
        const auto stop = b.run_until(seconds(0.03));
        EXPECT_EQ(stop.reason, board::StopReason::EndOfTime) << stop.message;
        EXPECT_TRUE(b.timer(1).violations().empty());
        b.flush_traces();
        b.close_traces();
    }
    const auto changes = led_changes(read_file(dir.file("led.txt")));
    // Blue: 750 of 1000 clocks high; green: 25000 of 100000.
    expect_square(changes.at("blue"), 750 * kCyc16 / 1000, 250 * kCyc16 / 1000, "blue");
    expect_square(changes.at("green"), 25'000 * kCyc16 / 1000, 75'000 * kCyc16 / 1000, "green");
    EXPECT_EQ(changes.count("red"), 0u);
    // The VCD has the same edges on the LED wires.
    const std::string vcd = read_file(dir.file("run.vcd"));
    EXPECT_NE(vcd.find(" pf2 $end"), std::string::npos);
    const auto& blue = changes.at("blue");
    EXPECT_NE(vcd.find("#" + std::to_string(blue[3].first) + "\n"), std::string::npos);
}

TEST(TimerExamples, PwmModuleDimsTheLedThroughItsClockDivider) {
    TempDir dir;
    {
        board::Board b(example("pwm_module_led", "{}", dir));
        const auto stop = b.run_until(seconds(0.01));
        EXPECT_EQ(stop.reason, board::StopReason::EndOfTime) << stop.message;
        EXPECT_TRUE(b.device("pwm1").violations().empty());
        b.flush_traces();
        b.close_traces();
    }
    const auto changes = led_changes(read_file(dir.file("led.txt")));
    // Four system clocks a PWM clock: blue 1200 of 1600, red 400 of 1600.
    expect_square(changes.at("blue"), 1200 * kCyc16 / 1000, 400 * kCyc16 / 1000, "blue");
    expect_square(changes.at("red"), 400 * kCyc16 / 1000, 1200 * kCyc16 / 1000, "red");
    EXPECT_EQ(changes.count("green"), 0u);
}

TEST(TimerExamples, SplitAndWideTimersToggleTheLedsEveryPeriod) {
    TempDir dir;
    {
        board::Board b(example("timer_split_leds", "{}", dir));
        const auto stop = b.run_until(seconds(1.6));
        EXPECT_EQ(stop.reason, board::StopReason::EndOfTime) << stop.message;
        EXPECT_TRUE(b.timer(0).violations().empty());
        EXPECT_TRUE(b.device("wtimer0").violations().empty());
        b.flush_traces();
        b.close_traces();
    }
    const auto changes = led_changes(read_file(dir.file("led.txt")));
    expect_every(changes.at("red"), 16'000 * kCyc16 / 1000, 1500, "red");
    expect_every(changes.at("green"), 4 * 65'536 * kCyc16 / 1000, 90, "green");
    expect_every(changes.at("blue"), 4'000'000 * kCyc16 / 1000, 6, "blue");
}

TEST(TimerExamples, EveryThirdButtonPressTogglesTheGreenLed) {
    TempDir dir;
    {
        board::Board b(example("timer_button_count", R"({"buttons": [
            {"button": "SW1", "press": [[0.10, 0.11], [0.20, 0.21], [0.30, 0.31], [0.40, 0.41],
                                        [0.50, 0.51], [0.60, 0.61], [0.70, 0.71]]}]})",
                               dir));
        b.run_until(seconds(0.25));
        EXPECT_FALSE(b.led("green"));
        b.run_until(seconds(0.35));
        EXPECT_TRUE(b.led("green"));
        b.run_until(seconds(1.0));
        EXPECT_FALSE(b.led("green"));  // the sixth press; the seventh is one of the next three
        EXPECT_EQ(b.timer(2).read(board::GpTimer::kTar, 4), 2u);
        b.flush_traces();
        b.close_traces();
    }
    const auto changes = led_changes(read_file(dir.file("led.txt")));
    ASSERT_EQ(changes.at("green").size(), 2u);
    // Toggled just after the third and the sixth press (the handler's few clocks).
    EXPECT_GE(changes.at("green")[0].first, 300'000'000u);
    EXPECT_LT(changes.at("green")[0].first, 300'010'000u);
    EXPECT_GE(changes.at("green")[1].first, 600'000'000u);
    EXPECT_LT(changes.at("green")[1].first, 600'010'000u);
}

}  // namespace
}  // namespace systest
