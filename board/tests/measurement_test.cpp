// The measurement program's figures, read from its console by what the
// image says a value line is.
#include "harness.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "insight/measurement.hpp"

namespace systest {
namespace {

using board::insight::MeasurementFigures;

TEST(MeasurementFigures, TheLabelIsTheWordBeforeTheFirstConversion) {
    const struct {
        std::string_view format, label;
    } cases[] = {
        {"\x1B[H0;0 value=%d %d ", "value="},
        {"T=%d", "T="},
        {"reading: v=%d", "v="},
        {"%d %d", ""},
        {"no numbers", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MeasurementFigures::label_of(c.format), c.label) << c.format;
}

TEST(MeasurementFigures, TheImageNamesItsValueLineAndThePrintedValuesAreTheSensorSample) {
    // 0x12345 sixteenths of a metre, 0x78 + 9/16 degrees.
    board::Board b(sample_options({0x12, 0x34, 0x56, 0x78, 0x9A}));
    ASSERT_TRUE(b.symbols().address("_ZN12_GLOBAL__N_1L10kValueLineE")) << "the image's value-line format";
    MeasurementFigures figures(b);
    EXPECT_EQ(figures.label(), "value=");
    b.set_console_sink([&](std::uint8_t byte) { figures.console_byte(byte, b.clock().now()); });
    ASSERT_EQ(b.run_for(seconds(0.5)).reason, board::StopReason::EndOfTime);
    ASSERT_FALSE(figures.printed().empty()) << b.console();
    double last_t = 0;
    for (const auto& p : figures.printed()) {
        EXPECT_NEAR(p.altitude, 0x12345 / 16.0, 1e-3);
        EXPECT_NEAR(p.temperature, 0x78 + 9 / 16.0, 1e-3);
        EXPECT_GT(p.t, last_t);
        last_t = p.t;
    }
    // One value printed per value line on the console.
    std::size_t lines = 0;
    for (std::size_t at = b.console().find("value="); at != std::string::npos; at = b.console().find("value=", at + 1)) ++lines;
    EXPECT_GE(figures.printed().size() + 1, lines);
    EXPECT_LE(figures.printed().size(), lines);
}

TEST(MeasurementFigures, PassesAreTheSensorsBurstReadsSecondBySecondAndTheBoardCountsNone) {
    board::Board b(options());
    // The board alone: its summary has no passes of its own.
    EXPECT_FALSE(b.summary(0, board::StopInfo{}).contains("passes"));
    MeasurementFigures figures(b);
    ASSERT_EQ(b.run_for(seconds(2.5)).reason, board::StopReason::EndOfTime);
    // A pass: a read addressed right after a START, as the bus saw it.
    std::map<std::uint64_t, std::uint64_t> by_second;
    std::uint64_t reads = 0;
    const auto& events = b.i2c_bus().events();
    for (std::size_t i = 1; i < events.size(); ++i) {
        if (events[i].kind == BusEvent::Address && events[i].read && events[i - 1].kind == BusEvent::Start) {
            ++reads;
            ++by_second[events[i].when / kPicosPerSecond];
        }
    }
    ASSERT_GT(reads, 100u);
    EXPECT_EQ(figures.passes(), reads);
    nlohmann::json j = b.summary(0, board::StopInfo{});
    EXPECT_FALSE(j.contains("passes"));
    figures.add_to_summary(j);
    EXPECT_EQ(j.at("passes"), reads);
    ASSERT_EQ(j.at("per_second").size(), 3u);
    for (const auto& s : j.at("per_second")) {
        const auto second = s.at("second").get<std::uint64_t>();
        EXPECT_EQ(s.at("passes"), by_second[second]) << "second " << second;
        EXPECT_EQ(figures.passes_in(second), by_second[second]);
    }
    EXPECT_EQ(figures.passes_in(3), 0u);
}

}  // namespace
}  // namespace systest
