// The firmware against a misbehaving bus: an absent sensor, bytes not
// acknowledged, clock stretching, a stuck data line, lost arbitration. The
// loop goes on with whatever bytes the transfers leave, or the pass stalls in
// an unbounded wait with the LED lit; nothing crashes.
#include "harness.hpp"

#include <map>

namespace systest {
namespace {

const std::string kNormal = value_line(232500, 1235000);
const std::string kNobody = value_line(2559375, 2559375);  // 0xFF bytes, element 0 = 0
const std::string kStandby = value_line(0, 0);              // the sensor never made active

// Checks shared by every fault run: no exception but the tick, no fault.
void expect_no_crash(board::Board& b, const board::StopInfo& stop) {
    EXPECT_EQ(stop.reason, board::StopReason::EndOfTime) << stop.message;
    EXPECT_FALSE(b.cpu().first_fault().has_value()) << *b.cpu().first_fault();
    for (const auto& e : b.cpu().exceptions()) EXPECT_EQ(e.number, systest::timer1_vector());
}

struct GoesOn {
    const char* what;
    const char* scenario;
    std::vector<std::string> lines;  // every line is one of these, and each of them appears
    std::size_t others;              // lines of a pass that met the fault halfway
    std::uint8_t control1, control2; // sensor registers 0x26 and 0x27 afterwards
    std::uint64_t flashes;           // LED flashes in the 1.3 s run
};

std::ostream& operator<<(std::ostream& os, const GoesOn& c) { return os << c.what; }

class LoopGoesOn : public ::testing::TestWithParam<GoesOn> {};

TEST_P(LoopGoesOn, WithWhateverBytesTheTransfersLeave) {
    const GoesOn& c = GetParam();
    board::Board b(scenario_options(c.scenario));
    const auto stop = b.run_for(seconds(1.3));
    expect_no_crash(b, stop);

    EXPECT_EQ(b.console().substr(0, kMarkers.size()), kMarkers);
    std::map<std::string, std::size_t> seen;
    std::size_t others = 0;
    for (const auto& l : value_lines(b.console())) {
        if (std::find(c.lines.begin(), c.lines.end(), l) != c.lines.end()) ++seen[l];
        else ++others;
    }
    for (const auto& l : c.lines) EXPECT_GT(seen[l], 0u) << "never printed: " << l;
    EXPECT_LE(others, c.others);
    EXPECT_GT(value_lines(b.console()).size(), 200u);

    EXPECT_EQ(b.sensor().reg(0x26), c.control1);
    EXPECT_EQ(b.sensor().reg(0x27), c.control2);
    EXPECT_EQ(b.totals().led_flashes, c.flashes);
    EXPECT_EQ(b.totals().ticks, 5u);
}

const GoesOn kGoesOn[] = {
    {"absent_for_good", R"({"faults": [{"type": "absent"}]})", {kNobody}, 0, 0x00, 0x00, 5},
    {"absent_for_a_while", R"({"faults": [{"type": "absent", "from": 0.5, "until": 0.6}]})", {kNormal, kNobody}, 2,
     0xBB, 0x02, 5},
    {"absent_during_bring_up", R"({"faults": [{"type": "absent", "until_transaction": 9}]})", {kStandby}, 0, 0x00,
     0x00, 5},
    {"identity_read_not_acknowledged", R"({"faults": [{"type": "nack_address", "transaction": 1}]})", {kNormal}, 0,
     0xBB, 0x02, 5},
    {"first_configuration_write_not_acknowledged", R"({"faults": [{"type": "nack_address", "transaction": 3}]})",
     {kStandby}, 0, 0x00, 0x02, 5},
    {"configuration_value_not_acknowledged", R"({"faults": [{"type": "nack_data", "transaction": 3, "byte": 2}]})",
     {kStandby}, 0, 0x00, 0x02, 5},
    {"second_configuration_write_not_acknowledged", R"({"faults": [{"type": "nack_address", "transaction": 4}]})",
     {kNormal}, 0, 0xBB, 0x00, 5},
    {"read_back_not_acknowledged", R"({"faults": [{"type": "nack_address", "transaction": 6}]})", {kNormal}, 0, 0xBB,
     0x02, 5},
    {"burst_address_not_acknowledged_once", R"({"faults": [{"type": "nack_address", "at": 0.5}]})", {kNormal}, 1,
     0xBB, 0x02, 5},
    {"burst_byte_stretched", R"({"faults": [{"type": "stretch", "transaction": 40, "byte": 3, "duration": "2 ms"}]})",
     {kNormal}, 0, 0xBB, 0x02, 5},
    {"write_stretched", R"({"faults": [{"type": "stretch", "transaction": 3, "byte": 2, "duration": "50 us"}]})",
     {kNormal}, 0, 0xBB, 0x02, 5},
    {"long_stretch_inside_a_pass",
     R"({"faults": [{"type": "stretch", "transaction": 20, "byte": 3, "duration": "600 ms"}]})", {kNormal}, 0, 0xBB,
     0x02, 4},
    {"arbitration_lost_in_identity_read",
     R"({"faults": [{"type": "arbitration_lost", "transaction": 1, "byte": 1}]})", {kNormal}, 0, 0xBB, 0x02, 5},
    {"arbitration_lost_in_configuration_write", R"({"faults": [{"type": "arbitration_lost", "transaction": 3}]})",
     {kStandby}, 0, 0x00, 0x02, 5},
    {"arbitration_lost_at_burst_start", R"({"faults": [{"type": "arbitration_lost", "transaction": 9}]})", {kNormal},
     1, 0xBB, 0x02, 5},
};

INSTANTIATE_TEST_SUITE_P(Faults, LoopGoesOn, ::testing::ValuesIn(kGoesOn),
                         [](const auto& info) { return std::string(info.param.what); });

// A long stretch holds the pass: no line while the sensor holds SCL, the LED
// lit by the ticks that fall in it, then the loop resumes.
TEST(Faults, LongStretchHoldsThePassWithTheLedLit) {
    board::Board b(scenario_options(
        R"({"faults": [{"type": "stretch", "transaction": 20, "byte": 3, "duration": "600 ms"}]})"));
    std::vector<Picos> line_times;
    b.set_console_sink([&](std::uint8_t byte) {
        if (byte == 0x1B) line_times.push_back(b.clock().now());
    });
    const auto stop = b.run_for(seconds(1.3));
    expect_no_crash(b, stop);

    const BusEvent* stretched = nullptr;
    for (const auto& e : b.i2c_bus().events()) {
        if (e.stretch > 0) stretched = &e;
    }
    ASSERT_NE(stretched, nullptr);
    EXPECT_EQ(stretched->stretch, 600 * kMs);
    const Picos from = stretched->when, to = stretched->end;
    for (Picos t : line_times) EXPECT_FALSE(t > from + 3 * kMs && t < to) << board::format_time(t);
    std::size_t ticks_in = 0;
    for (Picos t : b.tick_times()) {
        if (t > from && t < to) {
            ++ticks_in;
            EXPECT_TRUE(led_at(b, t + 10 * kUs));
        }
    }
    EXPECT_GE(ticks_in, 2u);
    for (const auto& [when, lit] : b.led_changes()) {
        EXPECT_FALSE(!lit && when > from && when < to) << "LED dark during the stall at " << board::format_time(when);
    }
    ASSERT_FALSE(line_times.empty());
    EXPECT_GT(line_times.back(), to) << "the loop should resume";
}

// The pass stalls in an unbounded wait: no further line, the LED lit for
// good from the next tick, the timer still ticking, no fault.
struct Stall {
    const char* what;
    const char* scenario;
    bool loop_started;  // false: the hang comes in the bring-up's identity read
};

std::ostream& operator<<(std::ostream& os, const Stall& c) { return os << c.what; }

class PassStalls : public ::testing::TestWithParam<Stall> {};

TEST_P(PassStalls, LedStaysLitAndNoFurtherLineComes) {
    const Stall& c = GetParam();
    board::Board b(scenario_options(c.scenario));
    std::vector<Picos> byte_times;
    b.set_console_sink([&](std::uint8_t) { byte_times.push_back(b.clock().now()); });
    const auto stop = b.run_for(seconds(1.3));
    expect_no_crash(b, stop);

    // The hang: the bus's last event (SDA stuck, or the arbitration lost).
    const auto& events = b.i2c_bus().events();
    ASSERT_FALSE(events.empty());
    const BusEvent& hang = events.back();
    EXPECT_TRUE(hang.kind == BusEvent::SdaStuck || hang.kind == BusEvent::ArbitrationLost) << token(hang);
    EXPECT_LT(hang.when, seconds(1.0));

    if (c.loop_started) {
        EXPECT_EQ(b.console().substr(0, kMarkers.size()), kMarkers);
        for (const auto& l : value_lines(b.console())) EXPECT_EQ(l, kNormal);
    } else {
        EXPECT_EQ(b.console(), "test") << "the first marker without the second";
    }
    // What was queued before the hang drains; nothing is printed after it.
    ASSERT_FALSE(byte_times.empty());
    EXPECT_LT(byte_times.back(), hang.when + 3 * kMs);

    // Lit from the first tick after the hang, for good; ticks keep coming.
    std::vector<Picos> later;
    for (Picos t : b.tick_times()) {
        if (t > hang.when) later.push_back(t);
    }
    ASSERT_GE(later.size(), 3u);
    std::vector<std::pair<Picos, bool>> changes;
    for (const auto& change : b.led_changes()) {
        if (change.first > hang.when) changes.push_back(change);
    }
    if (!changes.empty()) {
        // Dark at the hang: the next tick lights it, and that is the last change.
        EXPECT_EQ(changes.size(), 1u);
        EXPECT_TRUE(changes.front().second);
        EXPECT_GE(changes.front().first, later.front());
        EXPECT_LT(changes.front().first, later.front() + 5 * kUs);
    }
    EXPECT_TRUE(led_at(b, later.front() + 10 * kUs));
    EXPECT_TRUE(b.gpio_f().pin_level(systest::status_led_pin()));
    EXPECT_EQ(b.tick_times().size(), 5u);
}

const Stall kStalls[] = {
    {"stuck_sda_in_the_loop", R"({"faults": [{"type": "stuck_sda", "at": 0.5}]})", true},
    {"stuck_sda_at_the_identity_read", R"({"faults": [{"type": "stuck_sda", "transaction": 1}]})", false},
    // Arbitration lost on the burst's repeated-start address: the controller
    // no longer holds the bus, the next command does not run, busy never rises.
    {"arbitration_lost_in_the_burst", R"({"faults": [{"type": "arbitration_lost", "transaction": 40}]})", true},
    {"arbitration_lost_in_the_first_burst", R"({"faults": [{"type": "arbitration_lost", "transaction": 10}]})", true},
};

INSTANTIATE_TEST_SUITE_P(Faults, PassStalls, ::testing::ValuesIn(kStalls),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace systest
