#include "trace/vcd.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace board {
namespace {

std::string temp_path(const std::string& name) { return ::testing::TempDir() + "vcd_test_" + name + ".vcd"; }

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A file with the two signals: its definitions, and with them the levels at 0.
const std::string kDefinitions2 =
    "$version norvale board model $end\n"
    "$timescale 1 ns $end\n"
    "$scope module board $end\n"
    "$var wire 1 ! uart0_tx $end\n"
    "$var wire 1 \" led $end\n"
    "$upscope $end\n"
    "$enddefinitions $end\n";
const std::string kHeader2 = kDefinitions2 +
    "#0\n"
    "$dumpvars\n"
    "1!\n"
    "0\"\n"
    "$end\n";

TEST(Vcd, ChangesReportedOutOfOrderAreWrittenSortedWithoutRepeats) {
    const std::string path = temp_path("sorted");
    {
        VcdWriter vcd(path);
        const int tx = vcd.add_wire("uart0_tx", true);
        const int led = vcd.add_wire("led", false);
        vcd.change(tx, false, 5'000);
        vcd.change(led, true, 2'000);
        vcd.change(tx, true, 9'000);
        vcd.change(led, true, 3'000);   // no change of level: dropped
        vcd.change(tx, true, 1'000);    // already high: dropped
        vcd.change(led, false, 12'345'678);
    }  // the destructor flushes everything
    EXPECT_EQ(slurp(path), kHeader2 +
                               "#2\n1\"\n"
                               "#5\n0!\n"
                               "#9\n1!\n"
                               "#12345\n0\"\n");
}

TEST(Vcd, EqualTimesKeepTheReportOrderAndTheLastLevelInANanosecondCounts) {
    const std::string path = temp_path("equal");
    {
        VcdWriter vcd(path);
        const int tx = vcd.add_wire("uart0_tx", true);
        const int led = vcd.add_wire("led", false);
        vcd.change(led, true, 4'000);
        vcd.change(tx, false, 4'000);
        vcd.change(tx, true, 7'000);
        vcd.change(led, false, 7'000);
        // A glitch inside one nanosecond leaves nothing.
        vcd.change(tx, false, 8'100);
        vcd.change(tx, true, 8'900);
        // Several levels within one nanosecond: the last in time wins.
        vcd.change(led, true, 9'999);
        vcd.change(led, false, 9'000);
        vcd.change(led, true, 9'500);
    }
    EXPECT_EQ(slurp(path), kHeader2 +
                               "#4\n1\"\n0!\n"
                               "#7\n1!\n0\"\n"
                               "#9\n1\"\n");
}

TEST(Vcd, FlushUntilWritesOnlyUpToItsTimeAndLateChangesDoNotGoBack) {
    const std::string path = temp_path("flush");
    VcdWriter vcd(path);
    const int tx = vcd.add_wire("uart0_tx", true);
    const int led = vcd.add_wire("led", false);
    vcd.change(tx, false, 1'000);
    vcd.change(led, true, 2'000);
    vcd.change(tx, true, 3'000);
    vcd.flush_until(2'000);
    EXPECT_EQ(slurp(path), kHeader2 + "#1\n0!\n#2\n1\"\n");
    EXPECT_THROW(vcd.add_wire("late", false), std::logic_error);

    vcd.change(led, false, 1'500);  // before the flushed time
    EXPECT_EQ(vcd.late_changes(), 1u);
    vcd.flush_until(10'000);
    EXPECT_EQ(slurp(path), kHeader2 + "#1\n0!\n#2\n1\"\n0\"\n#3\n1!\n");
}

TEST(Vcd, ChangesAtTimeZeroFollowTheInitialValues) {
    const std::string path = temp_path("zero");
    {
        VcdWriter vcd(path);
        const int tx = vcd.add_wire("uart0 tx", true);  // blank becomes '_'
        vcd.change(tx, false, 999);                      // truncated to 0 ns
    }
    EXPECT_EQ(slurp(path),
              "$version norvale board model $end\n"
              "$timescale 1 ns $end\n"
              "$scope module board $end\n"
              "$var wire 1 ! uart0_tx $end\n"
              "$upscope $end\n"
              "$enddefinitions $end\n"
              "#0\n"
              "$dumpvars\n"
              "1!\n"
              "$end\n"
              "0!\n");
}

TEST(Vcd, AWindowDumpsTheLevelsAtItsStartAndLeavesOutWhatFollowsItsEnd) {
    struct Case {
        Picos from, until;
        bool flush_in_between;
        std::string body;
    };
    const Case cases[] = {
        {0, kNever, false, "#0\n$dumpvars\n1!\n0\"\n$end\n#2\n1\"\n#5\n0!\n#9\n1!\n#12\n0\"\n"},
        {4'000, 9'999, false, "#4\n$dumpvars\n1!\n1\"\n$end\n#5\n0!\n#9\n1!\n"},
        {4'000, 9'999, true, "#4\n$dumpvars\n1!\n1\"\n$end\n#5\n0!\n#9\n1!\n"},
        {5'000, 5'000, false, "#5\n$dumpvars\n1!\n1\"\n$end\n0!\n"},  // a change at the start: after the dump
        {6'500, 8'000, true, "#6\n$dumpvars\n0!\n1\"\n$end\n"},      // no change inside
        {13'000, kNever, true, "#13\n$dumpvars\n1!\n0\"\n$end\n"},   // after the last change
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        const std::string path = temp_path("window");
        {
            VcdWriter vcd(path);
            vcd.set_window(c.from, c.until);
            const int tx = vcd.add_wire("uart0_tx", true);
            const int led = vcd.add_wire("led", false);
            vcd.change(led, true, 2'000);
            vcd.change(tx, false, 5'000);
            if (c.flush_in_between) vcd.flush_until(7'000);
            vcd.change(tx, true, 9'000);
            vcd.change(led, false, 12'345);
            if (c.flush_in_between) vcd.flush_until(20'000);
        }
        EXPECT_EQ(slurp(path), kDefinitions2 + c.body);
    }
    VcdWriter vcd(temp_path("bad-window"));
    EXPECT_THROW(vcd.set_window(2'000, 1'000), std::invalid_argument);
    vcd.flush_until(0);
    EXPECT_THROW(vcd.set_window(0, 1'000), std::logic_error);
}

TEST(Vcd, DottedNamesAreNestedScopesWithPlainNames) {
    const std::string path = temp_path("scopes");
    {
        VcdWriter vcd(path);
        vcd.add_wire("i2c1.scl", true);
        vcd.add_wire("uart0.tx", true);
        vcd.add_wire("i2c1.sda", true);
        vcd.add_wire("led_pf2", false);
        vcd.add_wire("soc.gpio_f.pf2", false);
    }
    EXPECT_EQ(slurp(path),
              "$version norvale board model $end\n"
              "$timescale 1 ns $end\n"
              "$scope module board $end\n"
              "$var wire 1 & led_pf2 $end\n"
              "$scope module i2c1 $end\n"
              "$var wire 1 ! scl $end\n"
              "$var wire 1 % sda $end\n"
              "$upscope $end\n"
              "$scope module uart0 $end\n"
              "$var wire 1 \" tx $end\n"
              "$upscope $end\n"
              "$scope module soc $end\n"
              "$scope module gpio_f $end\n"
              "$var wire 1 ' pf2 $end\n"
              "$upscope $end\n"
              "$upscope $end\n"
              "$upscope $end\n"
              "$enddefinitions $end\n"
              "#0\n$dumpvars\n1!\n1\"\n1%\n0&\n0'\n$end\n");
}

TEST(Vcd, ManyWiresGetDistinctIdentifiers) {
    const std::string path = temp_path("many");
    {
        VcdWriter vcd(path);
        for (int i = 0; i < 200; ++i) {
            std::string name = std::to_string(i);
            name.insert(0, 1, 'w');
            vcd.add_wire(name, false);
        }
    }
    std::ifstream in(path);
    std::set<std::string> ids;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("$var wire 1 ", 0) != 0) continue;
        std::istringstream ls(line.substr(12));
        std::string id;
        ls >> id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 200u);
    for (const auto& id : ids) EXPECT_TRUE(id.find_first_of("#$ ") == std::string::npos) << id;
}

TEST(Vcd, ErrorsAreReported) {
    try {
        VcdWriter vcd("/nonexistent-dir/trace.vcd");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/trace.vcd"), std::string::npos);
    }
    VcdWriter vcd(temp_path("errors"));
    vcd.add_wire("a", false);
    EXPECT_THROW(vcd.change(1, true, 0), std::out_of_range);
    EXPECT_THROW(vcd.change(-1, true, 0), std::out_of_range);
}

}  // namespace
}  // namespace board
