// The tick timer and the status LED as seen on the timer's time-outs and on
// pin PF2: a time-out every quarter second from one period after the timer
// starts, the LED lit by each and dark again at the end of the pass.
#include "harness.hpp"

namespace systest {
namespace {

const std::uint32_t kTimer1Ctl = board::platform_block("timer1").base + board::GpTimer::kCtl;
const std::uint32_t kGpioF = board::platform_block("gpio_f").base;
constexpr Picos kTickPeriod = 12'500'001 * kCycle50;  // TAILR + 1 system clocks

TEST(Tick, TimeOutEveryPeriodFromOnePeriodAfterTheStart) {
    auto opt = options();
    opt.record_io = true;
    board::Board b(opt);
    ASSERT_EQ(b.run_for(seconds(0.01)).reason, board::StopReason::EndOfTime);
    std::optional<Picos> started;
    for (const auto& a : b.memory().access_log()) {
        if (a.write && a.address == kTimer1Ctl && (a.value & 1u) != 0) {
            started = a.when;
            break;
        }
    }
    ASSERT_TRUE(started.has_value()) << "the timer was never started";
    b.memory().enable_access_log(false);
    ASSERT_EQ(b.run_for(seconds(3.0)).reason, board::StopReason::EndOfTime);

    const auto& ticks = b.tick_times();
    ASSERT_EQ(ticks.size(), 12u);
    EXPECT_EQ(ticks[0], *started + kTickPeriod) << "the first time-out comes one full period after the start";
    // The reload keeps the period: no drift, whenever the handler runs.
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_EQ(ticks[i] - ticks[i - 1], kTickPeriod) << "tick " << i;
        EXPECT_EQ(ticks[i], *started + (i + 1) * kTickPeriod)
            << "tick " << i << " drifted by " << static_cast<double>(ticks[i] - *started - (i + 1) * kTickPeriod) / kCycle50
            << " cycles";
    }

    // Each time-out is taken by the tick handler, once, and nothing else is taken.
    std::vector<Picos> entries;
    for (const auto& e : b.cpu().exceptions()) {
        EXPECT_EQ(e.number, systest::timer1_vector());
        entries.push_back(e.when);
    }
    ASSERT_EQ(entries.size(), ticks.size());
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_GE(entries[i], ticks[i]);
        EXPECT_LT(entries[i], ticks[i] + 5 * kUs) << "tick " << i << " taken late";
    }
    for (std::size_t s = 1; s < 3; ++s) EXPECT_EQ(b.per_second()[s].ticks, 4u) << "second " << s;
}

TEST(Led, LitByEachTickDarkAtEachPassEnd) {
    auto opt = options();
    opt.record_io = true;
    board::Board b(opt);
    ASSERT_EQ(b.run_for(seconds(2.1)).reason, board::StopReason::EndOfTime);

    const auto& ticks = b.tick_times();
    const auto& led = b.led_changes();
    ASSERT_EQ(ticks.size(), 8u);
    ASSERT_EQ(led.size(), 2 * ticks.size()) << "one flash per tick";
    const auto xfers = transfers(b.i2c_bus().events());
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        const auto [on_at, on] = led[2 * i];
        const auto [off_at, off] = led[2 * i + 1];
        ASSERT_TRUE(on);
        ASSERT_FALSE(off);
        EXPECT_GE(on_at, ticks[i]);
        EXPECT_LT(on_at, ticks[i] + 5 * kUs) << "tick " << i << " lit the LED late";
        // Dark again at the end of the pass in progress: between two burst reads,
        // at most one pass after the tick.
        EXPECT_LT(off_at - on_at, 4 * kMs) << "flash " << i;
        for (const auto& x : xfers) {
            EXPECT_FALSE(x.begin() < off_at && off_at < x.end()) << "LED turned off during a bus transfer, flash " << i;
        }
        // The next pass follows with no pause.
        const auto next = std::find_if(xfers.begin(), xfers.end(), [&](const Transfer& x) { return x.begin() > off_at; });
        ASSERT_NE(next, xfers.end());
        EXPECT_LT(next->begin() - off_at, 50 * kUs) << "flash " << i;
    }
    EXPECT_EQ(b.per_second()[1].led_flashes, 4u);

    // Both sides write the pin with one store through the pin-2 address mask:
    // port F's data register is never read, and no other pin is written.
    for (const auto& a : b.memory().access_log()) {
        if (a.address < kGpioF || a.address >= kGpioF + 0x400) continue;
        EXPECT_TRUE(a.write) << "read of port F data at " << std::hex << a.address;
        EXPECT_EQ(a.address, kGpioF + 0x04 * 4) << std::hex << a.address;
        EXPECT_TRUE(a.value == 0 || a.value == 0x04) << std::hex << a.value;
    }
    EXPECT_EQ(b.gpio_f().config().data & ~0x04u, 0u);
}

// The identity read held up by clock stretching until after the first tick:
// the tick lights the LED during the bring-up, which goes on undisturbed;
// the LED goes dark at the end of the first pass.
TEST(Led, TickDuringBringUpLightsTheLedEarly) {
    board::Board b(scenario_options(R"({"faults": [
        {"type": "stretch", "transaction": 1, "byte": 0, "duration": "300 ms"}]})"));
    std::vector<Picos> byte_times;
    b.set_console_sink([&](std::uint8_t) { byte_times.push_back(b.clock().now()); });
    ASSERT_EQ(b.run_for(seconds(0.6)).reason, board::StopReason::EndOfTime);

    ASSERT_GE(byte_times.size(), kMarkers.size());
    const Picos second_marker_done = byte_times[kMarkers.size() - 1];
    const auto& led = b.led_changes();
    ASSERT_GE(led.size(), 2u);
    ASSERT_FALSE(b.tick_times().empty());
    EXPECT_TRUE(led[0].second);
    EXPECT_LT(led[0].first, second_marker_done) << "the first tick should fall in the bring-up";
    EXPECT_GE(led[0].first, b.tick_times()[0]);

    // Still lit until the first pass has printed its line.
    const auto xfers = transfers(b.i2c_bus().events());
    ASSERT_GT(xfers.size(), 6u);
    EXPECT_FALSE(led[1].second);
    EXPECT_GT(led[1].first, xfers[5].end()) << "dark only after the first pass";

    EXPECT_EQ(b.console().substr(0, kMarkers.size()), kMarkers);
    const auto lines = value_lines(b.console());
    ASSERT_FALSE(lines.empty());
    for (const auto& l : lines) EXPECT_EQ(l, value_line(232500, 1235000));
    EXPECT_EQ(b.sensor().reg(0x26), 0xBB);
    EXPECT_EQ(b.sensor().reg(0x27), 0x02);
}

}  // namespace
}  // namespace systest
