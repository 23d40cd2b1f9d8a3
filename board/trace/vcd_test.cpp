#include "trace/vcd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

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

// Models report their wires' changes ahead of time, each in time order, and
// interleaved with other models' (and now and then out of order): the file
// is the one the changes sorted by time, then report order, give.
TEST(Vcd, InterleavedStreamsAndFlushesGiveTheSortedFile) {
    struct Reported {
        Picos when;
        int wire;
        bool level;
    };
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937_64 rng(seed);
        constexpr int kWires = 5;
        const std::string path = temp_path("streams" + std::to_string(seed));
        std::vector<Reported> reported;
        std::vector<Picos> flushes;
        {
            VcdWriter vcd(path);
            std::vector<int> wires;
            for (int w = 0; w < kWires; ++w) wires.push_back(vcd.add_wire("w" + std::to_string(w), w % 2 == 0));
            // Far times too: 15-digit nanoseconds.
            Picos now = seed % 3 == 0 ? Picos{123'456'789'012'345'678} : 0;
            std::vector<Picos> next(kWires, now);
            Picos flushed = 0;
            bool any_flush = false;
            for (int step = 0; step < 3000; ++step) {
                const auto w = static_cast<int>(rng() % kWires);
                Picos when;
                if (rng() % 50 == 0) {
                    // Out of order, but after what was flushed (late changes: see above).
                    when = std::max(now - std::min<Picos>(now, rng() % 20'000), any_flush ? flushed + 1 : 0);
                } else {
                    next[static_cast<std::size_t>(w)] = std::max(next[static_cast<std::size_t>(w)], now) + rng() % 3'000;
                    when = next[static_cast<std::size_t>(w)];
                }
                const bool level = rng() % 2 != 0;
                vcd.change(wires[static_cast<std::size_t>(w)], level, when);
                reported.push_back({when, w, level});
                now += rng() % 1'500;
                if (rng() % 40 == 0) {
                    vcd.flush_until(now);
                    flushes.push_back(now);
                    flushed = any_flush ? std::max(flushed, now) : now;
                    any_flush = true;
                }
            }
        }
        // What the file must hold: each flush's due changes in time, then
        // report order, a nanosecond's last level of each wire, no repeats.
        std::vector<bool> level(kWires);
        for (int w = 0; w < kWires; ++w) level[static_cast<std::size_t>(w)] = w % 2 == 0;
        std::string expected = "#0\n$dumpvars\n1!\n0\"\n1%\n0&\n1'\n$end\n";
        const char ids[] = "!\"%&'";
        std::vector<bool> written(reported.size());
        std::uint64_t last_ns = 0;
        flushes.push_back(kNever);
        for (const Picos t : flushes) {
            std::vector<std::size_t> due;
            for (std::size_t i = 0; i < reported.size(); ++i)
                if (!written[i] && reported[i].when <= t) due.push_back(i);
            std::stable_sort(due.begin(), due.end(), [&](std::size_t a, std::size_t b) { return reported[a].when < reported[b].when; });
            for (std::size_t k = 0; k < due.size();) {
                const std::uint64_t ns = reported[due[k]].when / 1000;
                std::vector<int> order;
                std::vector<bool> final_level(kWires);
                for (; k < due.size() && reported[due[k]].when / 1000 == ns; ++k) {
                    const Reported& r = reported[due[k]];
                    written[due[k]] = true;
                    if (std::find(order.begin(), order.end(), r.wire) == order.end()) order.push_back(r.wire);
                    final_level[static_cast<std::size_t>(r.wire)] = r.level;
                }
                for (const int w : order) {
                    const bool l = final_level[static_cast<std::size_t>(w)];
                    if (level[static_cast<std::size_t>(w)] == l) continue;
                    level[static_cast<std::size_t>(w)] = l;
                    if (ns != last_ns) expected += "#" + std::to_string(ns) + "\n";
                    last_ns = ns;
                    expected += std::string(1, l ? '1' : '0') + ids[w] + "\n";
                }
            }
        }
        const std::string file = slurp(path);
        const std::size_t body = file.find("$enddefinitions $end\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(file.substr(body + 21), expected) << "seed " << seed;
    }
}

TEST(Vcd, TimesAreWrittenInFullAcrossEveryDigitBoundary) {
    // Nanoseconds around each power of ten and each multiple of 10^8 that a
    // long run passes, up to the largest time a Picos holds.
    std::vector<std::uint64_t> times;
    for (std::uint64_t p = 1; p <= 10'000'000'000'000'000ULL; p *= 10)
        for (const std::uint64_t t : {p - 1, p, p + 1}) times.push_back(t);
    for (const std::uint64_t t : std::initializer_list<std::uint64_t>{199'999'999, 200'000'000, 200'000'001, 12'345'678'999'999'999,
                                  12'345'679'000'000'000, kNever / 1000 - 1})
        times.push_back(t);
    // Runs of close times that step across multiples of 10^5 and 10^6 (the
    // leading digits carried from one time to the next, with a carry inside
    // them or a digit more), and jumps far back into a smaller block of them.
    for (const std::uint64_t start : std::initializer_list<std::uint64_t>{99'990, 199'990, 999'990, 1'999'990, 9'999'999'990,
                                                                          10'999'999'990, 123'456'799'990})
        for (std::uint64_t t = start; t < start + 30; t += 3) times.push_back(t);
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    times.erase(times.begin());  // 0 is the initial levels' time
    const std::string path = temp_path("digits");
    std::string expected;
    {
        VcdWriter vcd(path);
        const int w = vcd.add_wire("w", false);
        bool level = false;
        for (std::size_t i = 0; i < times.size(); ++i) {
            level = !level;
            vcd.change(w, level, times[i] * 1000 + 999);  // truncated to the nanosecond
            expected += "#" + std::to_string(times[i]) + "\n" + (level ? "1" : "0") + "!\n";
            if (i % 4 == 3) vcd.flush_until(times[i] * 1000 + 999);
        }
        vcd.close();
    }
    const std::string file = slurp(path);
    const std::size_t body = file.find("$end\n", file.find("$dumpvars"));
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(file.substr(body + 5), expected);
}

// A run's regular steps advance the writer without handing all of its text
// to the file; a flush at a stop makes the file complete up to that time, and
// the file at the end is the one flushing at every step gives.
TEST(Vcd, AdvancingKeepsTextBackUntilAFlushAndGivesTheSameFile) {
    const std::string lazy_path = temp_path("lazy"), eager_path = temp_path("eager");
    VcdWriter lazy(lazy_path), eager(eager_path);
    for (VcdWriter* v : {&lazy, &eager}) {
        v->add_wire("a", false);
        v->add_wire("b", true);
    }
    std::mt19937_64 rng(7);
    Picos t = 0;
    for (int step = 1; step <= 400; ++step) {
        // Changes a little ahead of the step's end, two wires interleaved.
        for (int i = 0; i < 2'000; ++i) {
            const int w = static_cast<int>(rng() % 2);
            const bool level = rng() % 2 != 0;
            const Picos when = t + rng() % 40'000;
            lazy.change(w, level, when);
            eager.change(w, level, when);
            t += 1'500 + rng() % 1'000;
        }
        lazy.advance_until(t);
        eager.flush_until(t);
        if (step % 100 == 0) {
            // A stop: what a reader sees now is the file up to this time.
            EXPECT_LE(slurp(lazy_path).size(), slurp(eager_path).size());
            lazy.flush_until(t);
            EXPECT_EQ(slurp(lazy_path), slurp(eager_path)) << step;
        }
    }
    lazy.change(0, true, t + 5'000);
    eager.change(0, true, t + 5'000);
    lazy.close();
    eager.close();
    EXPECT_EQ(slurp(lazy_path), slurp(eager_path));
}

TEST(Vcd, ALargeFileHoldsNoMoreBlocksThanItsTextWhenClosed) {
    // Blocks are reserved ahead while the file grows: at each flush the file
    // is exactly the text so far, and what was reserved past the end is
    // given back at the close.
    const std::string path = temp_path("large");
    VcdWriter vcd(path);
    const int w = vcd.add_wire("w", false);
    Picos t = 0;
    for (int flush = 0; flush < 40; ++flush) {
        for (int i = 0; i < 10'000; ++i) {
            t += 7'000;
            vcd.change(w, (i & 1) == 0, t);
        }
        vcd.flush_until(t);
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        ASSERT_EQ(static_cast<std::size_t>(st.st_size), slurp(path).size());
    }
    vcd.close();
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 4'000'000);
    EXPECT_LT(static_cast<std::int64_t>(st.st_blocks) * 512, static_cast<std::int64_t>(st.st_size) + 256 * 1024);
    const std::string file = slurp(path);
    EXPECT_EQ(file.substr(file.size() - 12), "#2800000\n0!\n");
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
    const WaveSink::Edge row[] = {{5'000, 0, true}, {6'000, 1, false}};
    EXPECT_THROW(vcd.changes(row), std::out_of_range);
}

// A model's row of changes gives the file its changes one by one give: rows
// in time order, rows that go back in time or hold late changes, rows longer
// than a lane has room for, several models' rows interleaved.
TEST(Vcd, RowsOfChangesGiveTheFileSingleChangesGive) {
    for (unsigned seed = 1; seed <= 10; ++seed) {
        std::mt19937_64 rng(seed);
        const std::string rows_path = temp_path("rows" + std::to_string(seed));
        const std::string single_path = temp_path("single" + std::to_string(seed));
        {
            VcdWriter rows(rows_path), single(single_path);
            for (VcdWriter* v : {&rows, &single})
                for (int w = 0; w < 4; ++w) v->add_wire("w" + std::to_string(w), w % 2 == 0);
            Picos now = 0;
            std::vector<Picos> model_next(2, 0);  // two models, wires 0-1 and 2-3
            for (int step = 0; step < 600; ++step) {
                const std::size_t model = rng() % 2;
                const std::size_t length = rng() % 8 == 0 ? 1'500 + rng() % 1'500 : rng() % 40;
                std::vector<WaveSink::Edge> row;
                Picos at = std::max(model_next[model], now);
                for (std::size_t i = 0; i < length; ++i) {
                    // Mostly forward, a few in one nanosecond, now and then back.
                    if (rng() % 30 == 0)
                        at -= std::min<Picos>(at, rng() % 5'000);
                    else
                        at += rng() % 4 == 0 ? rng() % 900 : 1'000 + rng() % 3'000;
                    row.push_back({at, static_cast<int>(2 * model + rng() % 2), rng() % 2 != 0});
                }
                model_next[model] = at;
                rows.changes(row);
                for (const WaveSink::Edge& e : row) single.change(e.wire, e.level, e.when);
                now += rng() % 20'000;
                if (rng() % 10 == 0) {
                    rows.flush_until(now);
                    single.flush_until(now);
                }
            }
            EXPECT_EQ(rows.late_changes(), single.late_changes());
            rows.close();
            single.close();
        }
        EXPECT_EQ(slurp(rows_path), slurp(single_path)) << "seed " << seed;
    }
}

}  // namespace
}  // namespace board
