/*
 * Checks the trace by writing a file in the test's temporary directory and comparing its whole
 * text, and checks that a failed open throws.
 */
#include "trace/led_trace.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace board {
namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(LedTrace, OneLinePerChangeWithNanosecondTimes) {
    const std::string path = ::testing::TempDir() + "led_trace_test.txt";
    {
        // The inner scope destroys led, which drains its buffer; without that the file read back
        // below could still be empty.
        LedTrace led(path);
        led.record(false, 1'200'000);          // the pin becomes a driven output, low
        led.record(true, 250'000'020'000);     // first tick
        led.record(true, 250'000'100'000);     // no change: dropped
        // The picoseconds are cut, not rounded: 251'234'567'891 gives 0.251234567, although the
        // remainder is 891.
        led.record(false, 251'234'567'891);    // end of the pass
        led.record(true, 1'250'000'100'000);
        EXPECT_EQ(led.changes(), 4u);
    }
    EXPECT_EQ(slurp(path),
              "# time_s level\n"
              "0.000001200 0\n"
              "0.250000020 1\n"
              "0.251234567 0\n"
              "1.250000100 1\n");
}

TEST(LedTrace, UnwritablePathThrows) {
    // Opening creates a missing file but not a missing directory.
    EXPECT_THROW(LedTrace("/nonexistent-dir/led.txt"), std::runtime_error);
}

}  // namespace
}  // namespace board
