// The measurement program's figures, read from its console by what the
// image says a value line is.
#include "harness.hpp"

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

}  // namespace
}  // namespace systest
