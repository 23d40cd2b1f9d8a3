// The console as a terminal on UART0 sees it: the two start-up markers, then
// value lines repainted at the home position, each number exactly as the
// single-precision decode of the sensor's bytes gives it.
#include "harness.hpp"

namespace systest {
namespace {

TEST(Console, MarkersThenOnlyValueLines) {
    board::Board b(options());
    std::vector<Picos> frame_ends;
    b.set_console_sink([&](std::uint8_t) { frame_ends.push_back(b.clock().now()); });
    ASSERT_EQ(b.run_for(seconds(2.0)).reason, board::StopReason::EndOfTime);
    const std::string& con = b.console();

    // The eight letters of both markers back to back, one CR LF, and the first
    // value line straight after it.
    ASSERT_GE(con.size(), kMarkers.size() + 1);
    EXPECT_EQ(con.substr(0, kMarkers.size()), kMarkers);
    EXPECT_EQ(con[kMarkers.size()], '\x1b');

    // Nothing but value lines follows: no line ends, no erase sequences, no
    // other text.
    const auto lines = value_lines(con);
    ASSERT_GT(lines.size(), 100u);
    std::string rebuilt = kMarkers;
    for (const auto& l : lines) {
        EXPECT_EQ(l, value_line(232500, 1235000));
        rebuilt += '\x1b' + l;
    }
    EXPECT_EQ(con.substr(0, rebuilt.size()), rebuilt);
    EXPECT_EQ(con.find('\r', kMarkers.size()), std::string::npos);
    EXPECT_EQ(con.find('\n', kMarkers.size()), std::string::npos);

    // The line is repainted several hundred times a second, as fast as the
    // console and the bus allow.
    ASSERT_GE(b.per_second().size(), 2u);
    EXPECT_GT(b.per_second()[1].lines_by_cursor_home, 200u);
    EXPECT_EQ(b.uart0().lost_bytes(), 0u);
    EXPECT_EQ(b.uart0().unrouted_bytes(), 0u);

    // On the wire: 8N1 frames of ten bits at 115200 baud from 16 MHz (one bit
    // 8.6875 us), sent back to back while the program keeps the FIFO filled.
    constexpr Picos kFrame = 10 * 8'687'500;
    ASSERT_EQ(frame_ends.size(), con.size());
    std::size_t back_to_back = 0;
    for (std::size_t i = 1; i < frame_ends.size(); ++i) {
        ASSERT_GE(frame_ends[i] - frame_ends[i - 1], kFrame) << "byte " << i;
        if (frame_ends[i] - frame_ends[i - 1] == kFrame) ++back_to_back;
    }
    EXPECT_GT(back_to_back, frame_ends.size() * 9 / 10);
}

// One sample of the sensor's registers 0x01..0x05 and the two numbers of the
// value line that it must give.
struct DecodeCase {
    const char* what;
    std::array<std::uint8_t, 5> bytes;
    std::int64_t temperature;  // disp[0]
    std::int64_t altitude;     // disp[1]
};

std::ostream& operator<<(std::ostream& os, const DecodeCase& c) { return os << c.what; }

class ConsoleDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ConsoleDecode, PrintsTheSinglePrecisionDisplayValues) {
    const DecodeCase& c = GetParam();
    board::Board b(sample_options(c.bytes));
    ASSERT_EQ(b.run_for(seconds(0.16)).reason, board::StopReason::EndOfTime);
    ASSERT_EQ(b.console().substr(0, kMarkers.size()), kMarkers);
    const auto lines = value_lines(b.console());
    ASSERT_GE(lines.size(), 5u) << "too few value lines";
    for (const auto& l : lines) ASSERT_EQ(l, value_line(c.temperature, c.altitude));
}

// Bytes 0-4 of the sample buffer; the altitude rows keep the temperature bytes
// 17 40 (23.25 degrees), the temperature rows the altitude bytes 00 7B 80
// (123.5 m).
INSTANTIATE_TEST_SUITE_P(
    WholeSamples, ConsoleDecode,
    ::testing::Values(DecodeCase{"ordinary", {0x00, 0x7B, 0x80, 0x17, 0x40}, 232500, 1235000},
                      DecodeCase{"all_zero", {0x00, 0x00, 0x00, 0x00, 0x00}, 0, 0},
                      DecodeCase{"lower_nibbles_ignored", {0x00, 0x7B, 0x8F, 0x17, 0x4F}, 232500, 1235000}),
    [](const auto& info) { return std::string(info.param.what); });

INSTANTIATE_TEST_SUITE_P(
    Altitude, ConsoleDecode,
    ::testing::Values(
        DecodeCase{"negative_whole_plus_fraction", {0xFF, 0xF6, 0x40, 0x17, 0x40}, 232500, -97500},
        DecodeCase{"minus_one_plus_half", {0xFF, 0xFF, 0x80, 0x17, 0x40}, 232500, -5000},
        DecodeCase{"sign_extension", {0xFF, 0xFF, 0x00, 0x17, 0x40}, 232500, -10000},
        DecodeCase{"largest_exact", {0x06, 0x8D, 0xC0, 0x17, 0x40}, 232500, 16777500},
        DecodeCase{"first_rounded", {0x06, 0x8D, 0xD0, 0x17, 0x40}, 232500, 16778124},
        DecodeCase{"rounded_down_to_even", {0x07, 0xD0, 0x10, 0x17, 0x40}, 232500, 20000624},
        DecodeCase{"rounded_up_to_even", {0x07, 0xD0, 0x30, 0x17, 0x40}, 232500, 20001876},
        DecodeCase{"negative_rounded", {0xF8, 0x2F, 0x10, 0x17, 0x40}, 232500, -20009376},
        DecodeCase{"largest", {0x7F, 0xFF, 0xF0, 0x17, 0x40}, 232500, 327679360},
        DecodeCase{"smallest", {0x80, 0x00, 0x00, 0x17, 0x40}, 232500, -327680000}),
    [](const auto& info) { return std::string(info.param.what); });

INSTANTIATE_TEST_SUITE_P(
    Temperature, ConsoleDecode,
    ::testing::Values(DecodeCase{"unsigned_above_127", {0x00, 0x7B, 0x80, 0xFE, 0x80}, 2545000, 1235000},
                      DecodeCase{"byte_0x80_is_128", {0x00, 0x7B, 0x80, 0x80, 0x00}, 1280000, 1235000},
                      DecodeCase{"largest", {0x00, 0x7B, 0x80, 0xFF, 0xF0}, 2559375, 1235000},
                      DecodeCase{"zero_with_negative_altitude", {0xFF, 0xFF, 0xF0, 0x00, 0x00}, 0, -625}),
    [](const auto& info) { return std::string(info.param.what); });

// A scenario whose values change over time: the lines follow the sensor's
// samples in order, and no line mixes bytes of two samples (the sensor holds
// its sample registers while a burst read is under way).
TEST(Console, FollowsChangingSamples) {
    board::Board b(scenario_options(R"({
        "raw": {"type": "table", "points": [
            [0,     "07 D0 30 FF F0"],
            [0.3,   "00 00 00 00 00"],
            [0.45,  "FF F6 40 17 40"]]}})"));
    ASSERT_EQ(b.run_for(seconds(0.7)).reason, board::StopReason::EndOfTime);
    const std::vector<std::string> samples = {value_line(2559375, 20001876), value_line(0, 0),
                                              value_line(232500, -97500)};
    std::vector<std::string> order;
    for (const auto& l : value_lines(b.console())) {
        if (order.empty() || order.back() != l) order.push_back(l);
    }
    std::size_t next = 0, mixed = 0;
    for (const auto& l : order) {
        if (next < samples.size() && l == samples[next]) {
            ++next;
        } else {
            ++mixed;
            EXPECT_GT(next, 0u) << "before the first sample: " << l;
        }
    }
    EXPECT_EQ(next, samples.size()) << "not every sample was shown, in order";
    EXPECT_EQ(mixed, 0u);
}

}  // namespace
}  // namespace systest
