// What a run shows of itself, checked on the real image: the cycle profile
// accounts for every cycle, the same with and without fast-forward, with
// call counts that match what the hardware around the chip saw; the timer
// tick's interrupt latency; the execution trace against the image's own
// disassembly.
#include "harness.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>
#include <vector>

#include "core/cpu_detail.hpp"
#include "insight/exec_trace.hpp"
#include "insight/insight.hpp"
#include "insight/measurement.hpp"
#include "platform.hpp"
#include "snapshot/state_file.hpp"

namespace systest {
namespace {

using board::insight::FunctionCost;

// The timer tick's exception number: the first device interrupt is 16.
const unsigned kTick = 16 + static_cast<unsigned>(board::platform_block("timer1").irq);
using board::insight::Insight;
using board::insight::InsightOptions;

struct ProfiledRun {
    std::string folded;
    std::vector<FunctionCost> functions;
    std::uint64_t total = 0, cycles = 0, estimated = 0, exceptions37 = 0, sent_bytes = 0, passes = 0;
    std::map<unsigned, board::insight::ExceptionTiming> timing;
    std::vector<double> busy;
};

ProfiledRun profiled_run(bool fast_forward, Picos length) {
    auto opt = options();
    opt.fast_forward = fast_forward;
    board::Board b(opt);
    InsightOptions io;
    io.profile = true;
    io.timing = true;
    Insight insight(b, io);
    board::insight::MeasurementFigures figures(b);
    b.run_until(length);
    insight.finish();
    ProfiledRun r;
    std::ostringstream folded;
    insight.profile()->write_folded(folded);
    r.folded = folded.str();
    r.functions = insight.profile()->functions();
    r.total = insight.profile()->total();
    r.estimated = insight.profile()->estimated();
    r.cycles = b.clock().cycles();
    for (const auto& e : b.cpu().exceptions()) r.exceptions37 += e.number == kTick;
    r.sent_bytes = b.uart0().sent_bytes();
    r.passes = figures.passes();
    r.timing = insight.timing()->by_number();
    r.busy = insight.timing()->busy_per_second();
    return r;
}

// A run of an image (the measurement program when empty) for a given time.
struct ImageRun {
    const char* what;
    std::string image;
    Picos length;
};

// The board for an image run: faults do not stop it (the test image takes
// them on purpose).
board::BoardOptions run_options(const ImageRun& c) {
    auto opt = options();
    if (!c.image.empty()) opt.image = c.image;
    opt.stop_on_fault = false;
    return opt;
}

// What a profile gives at the end of a run, to compare two ways of taking
// it: its folded stacks, its summary and the board's cycle count.
std::tuple<std::string, std::string, std::uint64_t> finished_profile(Insight& insight, board::Board& b) {
    insight.finish();
    std::ostringstream folded;
    insight.profile()->write_folded(folded);
    nlohmann::json summary;
    insight.add_to_summary(summary, 1000);
    return {folded.str(), summary.dump(1), b.clock().cycles()};
}

const FunctionCost* find(const ProfiledRun& r, const std::string& name) {
    for (const auto& f : r.functions) {
        if (f.name == name) return &f;
    }
    ADD_FAILURE() << "no function " << name << " in the profile";
    return nullptr;
}

// Every cycle is charged exactly once, and fast-forward changes nothing of
// the profile: the skipped polling turns are charged as if they had run,
// calls of the leaf polled inside a skipped loop included.
TEST(Profile, EveryCycleOnceAndTheSameWithoutFastForward) {
    const Picos length = seconds(0.6);  // two timer ticks
    const ProfiledRun ff = profiled_run(true, length);
    const ProfiledRun full = profiled_run(false, length);
    for (const ProfiledRun* r : {&ff, &full}) {
        EXPECT_EQ(r->total, r->cycles);
        EXPECT_EQ(r->estimated, 0u);
        std::uint64_t exclusive = 0, folded = 0;
        for (const auto& f : r->functions) exclusive += f.exclusive;
        EXPECT_EQ(exclusive, r->cycles);
        std::istringstream lines(r->folded);
        for (std::string line; std::getline(lines, line);) folded += std::stoull(line.substr(line.rfind(' ') + 1));
        EXPECT_EQ(folded, r->cycles);
    }
    EXPECT_EQ(ff.cycles, full.cycles);
    EXPECT_TRUE(ff.folded == full.folded) << "folded stacks differ:\n" << ff.folded << "\n---\n" << full.folded;
    ASSERT_EQ(ff.functions.size(), full.functions.size());
    for (std::size_t i = 0; i < ff.functions.size(); ++i) {
        SCOPED_TRACE(ff.functions[i].name);
        EXPECT_EQ(ff.functions[i].name, full.functions[i].name);
        EXPECT_EQ(ff.functions[i].exclusive, full.functions[i].exclusive);
        EXPECT_EQ(ff.functions[i].inclusive, full.functions[i].inclusive);
        EXPECT_EQ(ff.functions[i].calls, full.functions[i].calls);
    }
    // Interrupt timing is the same too; the busy share is what differs: the
    // skipped turns are idle time.
    ASSERT_EQ(ff.timing.count(kTick), 1u);
    const auto& a = ff.timing.at(kTick);
    const auto& b = full.timing.at(kTick);
    EXPECT_EQ(a.latency.sum, b.latency.sum);
    EXPECT_EQ(a.run.sum, b.run.sum);
    ASSERT_FALSE(ff.busy.empty());
    EXPECT_LT(ff.busy[0], 0.2);
    for (double share : full.busy) EXPECT_DOUBLE_EQ(share, 1.0);
}

// The shares and call counts make sense for this firmware: the console's
// wait dominates; the decode is small; the console's put is called once per
// byte the UART sent, the burst read once per pass on the bus, the tick's
// handler once per tick, on top of what it interrupted.
TEST(Profile, KnownFunctionsHavePlausibleSharesAndCalls) {
    const ProfiledRun r = profiled_run(true, seconds(1.0));
    const double total = static_cast<double>(r.total);
    ASSERT_FALSE(r.functions.empty());
    EXPECT_EQ(r.functions.front().name, "UARTCharPut");
    if (const auto* put = find(r, "UARTCharPut")) {
        EXPECT_GT(static_cast<double>(put->exclusive) / total, 0.4);
        EXPECT_GE(put->calls, r.sent_bytes);
        // Bytes still in the transmit FIFO (16), in the shift register, and one
        // waiting to be put.
        EXPECT_LE(put->calls, r.sent_bytes + 18);
    }
    if (const auto* decode = find(r, "norvale::reading_from(long, short const volatile&)")) {
        EXPECT_LT(static_cast<double>(decode->inclusive) / total, 0.01);
        EXPECT_GT(decode->calls, 0u);
    }
    if (const auto* burst = find(r, "i2c_multi_read")) {
        EXPECT_GE(burst->calls, r.passes);
        EXPECT_LE(burst->calls, r.passes + 1);
    }
    if (const auto* main_fn = find(r, "main")) {
        EXPECT_EQ(main_fn->calls, 1u);
        EXPECT_GT(static_cast<double>(main_fn->inclusive) / total, 0.99);
    }
    // Called through a ROM table: named from the ROM's symbols.
    if (const auto* clear = find(r, "TimerIntClear")) {
        EXPECT_EQ(clear->calls, r.exceptions37);
    }
    const std::string handler = "Timer1IntHandler [exception 37]";
    if (const auto* h = find(r, handler)) {
        EXPECT_EQ(h->calls, r.exceptions37);
    }
    EXPECT_GE(r.exceptions37, 3u);
    std::istringstream lines(r.folded);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Timer1IntHandler") == std::string::npos) continue;
        EXPECT_NE(line.find(handler), std::string::npos) << line;
        EXPECT_EQ(line.rfind("ResetISR;rt_start;main;", 0), 0u) << line;
        // Its tail call to the LED write runs above it.
        if (line.find("GPIOPinWrite") != std::string::npos) {
            EXPECT_NE(line.find(handler + ";GPIOPinWrite "), std::string::npos) << line;
        }
    }
}

// A small image with calls of every kind, each a known number of times: the
// call tree has exactly the paths its code takes, tail calls and the
// supervisor call's handler included, every cycle charged once, and the
// masked spans as long as the loops inside them.
TEST(Profile, CallsOfEveryKindGiveTheirExactTree) {
    auto opt = options();
    opt.image = std::string(TEST_IMAGES) + "/calls.elf";
    opt.stop_on_fault = false;  // the supervisor call is not among the board's expected exceptions
    board::Board b(opt);
    InsightOptions io;
    io.profile = true;
    io.timing = true;
    Insight insight(b, io);
    b.run_until(seconds(0.01));
    insight.finish();
    std::ostringstream text;
    insight.profile()->write_folded(text);
    std::set<std::string> paths;
    std::uint64_t sum = 0;
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line);) {
        paths.insert(line.substr(0, line.rfind(' ')));
        sum += std::stoull(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(sum, b.clock().cycles());
    const std::string svc = "reset;svc_handler [exception 11]";
    const std::set<std::string> expected = {
        "reset",
        "reset;outer",
        "reset;outer;middle",
        "reset;outer;middle;leaf",
        "reset;leaf",
        "reset;recurse",
        "reset;recurse;recurse",
        "reset;recurse;recurse;recurse",
        svc,
        svc + ";middle",
        svc + ";middle;leaf",
        "reset;spin",
    };
    EXPECT_EQ(paths, expected) << text.str();
    std::map<std::string, std::uint64_t> calls;
    std::uint64_t recurse_inclusive = 0, recurse_exclusive = 0;
    for (const auto& f : insight.profile()->functions()) {
        calls[f.name] = f.calls;
        if (f.name == "recurse") {
            recurse_inclusive = f.inclusive;
            recurse_exclusive = f.exclusive;
        }
    }
    const std::map<std::string, std::uint64_t> want = {{"reset", 1},  {"outer", 3},   {"middle", 4},
                                                       {"leaf", 5},   {"recurse", 3}, {"svc_handler [exception 11]", 1},
                                                       {"spin", 1}};
    EXPECT_EQ(calls, want);
    // Recursion counts its cycles once in the inclusive figure.
    EXPECT_EQ(recurse_inclusive, recurse_exclusive);
    // 1000 turns of three cycles with PRIMASK set, 500 with BASEPRI, at 16 MHz.
    const auto* t = insight.timing();
    EXPECT_EQ(t->masked_spans(), 2u);
    const Picos cycle = 62'500;
    EXPECT_GE(t->masked_time(), (3000 + 1500 - 2) * cycle);
    EXPECT_LE(t->masked_time(), (3000 + 1500 + 16) * cycle);
    ASSERT_EQ(t->by_number().count(11), 1u);
    EXPECT_EQ(t->by_number().at(11).latency_cycles.max, board::cpu_detail::kEntryCycles);
}

// The profile hears only of the blocks where the call tree may change (the
// core leaves out those inside the current function, charging their cycles
// at the next block it reports); with an execution trace it hears of every
// block. Both give the same profile and interrupt timing, to the cycle:
// recursion, tail calls, a supervisor call and masked loops, and the
// measurement program's polling loops skipped by fast-forward.
TEST(Profile, FromTheBlocksItWatchesTheSameAsFromEveryBlock) {
    const std::vector<ImageRun> cases = {
        {"calls and masks", std::string(TEST_IMAGES) + "/calls.elf", seconds(0.01)},
        {"the measurement program", "", seconds(0.6)},
    };
    for (const ImageRun& c : cases) {
        SCOPED_TRACE(c.what);
        auto profile = [&](bool every_block) {
            board::Board b(run_options(c));
            InsightOptions io;
            io.profile = true;
            io.timing = true;
            if (every_block) io.trace_last = 1;
            Insight insight(b, io);
            EXPECT_EQ(insight.watches_blocks(), !every_block);
            b.run_until(c.length);
            return finished_profile(insight, b);
        };
        const auto [watched, watched_summary, watched_cycles] = profile(false);
        const auto [every, every_summary, every_cycles] = profile(true);
        EXPECT_EQ(watched_cycles, every_cycles);
        EXPECT_FALSE(watched.empty());
        EXPECT_EQ(watched, every);
        EXPECT_EQ(watched_summary, every_summary);
    }
}

// The profile remembers the steps its call tree took (from a top frame at
// a block to a call, a tail call, a return or nothing) and takes them again
// without working them out. What it remembers must hold whatever comes
// between: recursion, tail calls and a supervisor call's handler calling
// on; the measurement program's timer interrupts landing inside its calls;
// a reset of the core mid-run, after which the same functions are entered
// from a fresh stack; a saved state loaded back over the running board.
// Each gives the same folded stacks and summary, to the cycle, as a profile
// that hears of every block and works out every step afresh.
TEST(Profile, RememberedStepsGiveWhatWorkingEveryStepOutGives) {
    enum class Then { Nothing, Reset, Restore };
    struct Case {
        const char* what;
        std::string image;
        Picos middle, end;
        Then then;
    };
    const std::vector<Case> cases = {
        {"calls of every kind", std::string(TEST_IMAGES) + "/calls.elf", seconds(0.005), seconds(0.01), Then::Nothing},
        {"interrupts inside calls", "", seconds(0.3), seconds(0.6), Then::Nothing},
        {"a reset mid-run", "", seconds(0.25), seconds(0.5), Then::Reset},
        {"a state loaded back mid-run", "", seconds(0.25), seconds(0.5), Then::Restore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto profile = [&](bool shortcuts) {
            board::Board b(run_options({c.what, c.image, c.end}));
            InsightOptions io;
            io.profile = true;
            io.timing = true;
            io.profile_shortcuts = shortcuts;
            if (!shortcuts) io.trace_last = 1;  // every block reported
            Insight insight(b, io);
            b.run_until(c.middle / 2);
            const auto saved = board::save_state(b, 1);
            b.run_until(c.middle);
            if (c.then == Then::Reset) {
                b.reset();
                insight.core_reset();
            } else if (c.then == Then::Restore) {
                board::load_state(b, saved, 1);
            }
            b.run_until(c.end);
            return finished_profile(insight, b);
        };
        const auto [remembered, remembered_summary, remembered_cycles] = profile(true);
        const auto [afresh, afresh_summary, afresh_cycles] = profile(false);
        EXPECT_EQ(remembered_cycles, afresh_cycles);
        EXPECT_NE(remembered.find(';'), std::string::npos) << remembered;
        EXPECT_EQ(remembered, afresh);
        EXPECT_EQ(remembered_summary, afresh_summary);
    }
}

// The interrupt timing alone is taken from the core's events (no observer
// in every block); it is the same, to the picosecond, as the timing taken
// alongside the profile, which sees every block: latencies, handler times,
// masked spans and the busy share.
TEST(InterruptTiming, FromEventsAloneTheSameAsFromEveryBlock) {
    const std::vector<ImageRun> cases = {
        {"calls and masks", std::string(TEST_IMAGES) + "/calls.elf", seconds(0.01)},
        {"the measurement program", "", seconds(1.5)},
    };
    for (const ImageRun& c : cases) {
        SCOPED_TRACE(c.what);
        auto timing = [&](bool with_profile) {
            board::Board b(run_options(c));
            InsightOptions io;
            io.profile = with_profile;
            io.timing = true;
            Insight insight(b, io);
            EXPECT_EQ(insight.every_block(), with_profile);
            b.run_until(c.length);
            insight.finish();
            return std::pair{insight.timing()->to_json(), b.clock().cycles()};
        };
        const auto [alone, alone_cycles] = timing(false);
        const auto [with, with_cycles] = timing(true);
        EXPECT_EQ(alone_cycles, with_cycles);
        EXPECT_EQ(alone.dump(1), with.dump(1));
        EXPECT_FALSE(alone.at("by_number").empty());
    }
}

// The busy share is kept for the same window of recent seconds as the
// summary's per-second counts, with the whole run's share apart, so that a
// long run's summary does not grow with its length.
TEST(InterruptTiming, BusyShareHeldToTheKeptWindow) {
    board::insight::IrqTiming t;
    const std::uint64_t kept = board::insight::IrqTiming::kKeptSeconds;
    const std::uint64_t length = kept + 500;
    // A quarter of every second skipped, half of the last kept one.
    for (std::uint64_t s = 0; s < length; ++s) {
        const Picos start = s * board::kPicosPerSecond;
        t.skipped(start, start + board::kPicosPerSecond / (s + 1 == length ? 2 : 4));
    }
    t.finish(length * board::kPicosPerSecond);
    const auto busy = t.busy_per_second();
    ASSERT_EQ(busy.size(), kept);
    EXPECT_EQ(t.busy_from(), length - kept);
    EXPECT_DOUBLE_EQ(busy.front(), 0.75);
    EXPECT_DOUBLE_EQ(busy.back(), 0.5);
    EXPECT_NEAR(t.busy_share(), 0.75 - 0.25 / static_cast<double>(length), 1e-12);
    const auto j = t.to_json();
    EXPECT_EQ(j.at("cpu_busy_per_second").size(), kept);
    EXPECT_EQ(j.at("cpu_busy_per_second_from"), length - kept);
    // A span across seconds, some of them before the window, counts whole.
    board::insight::IrqTiming across;
    across.skipped(0, (kept + 10) * board::kPicosPerSecond);
    across.finish((kept + 10) * board::kPicosPerSecond);
    EXPECT_DOUBLE_EQ(across.busy_share(), 0.0);
    for (double b : across.busy_per_second()) EXPECT_DOUBLE_EQ(b, 0.0);
    EXPECT_EQ(across.busy_per_second().size(), kept);
}

// Many skips in each second (as a polling loop's are), one ending on a
// second's end and one across it, with the window moving on under them:
// each kept second counts what of every skip lies in it.
TEST(InterruptTiming, BusyShareOfManySkipsASecond) {
    using board::kPicosPerSecond;
    const std::uint64_t kept = board::insight::IrqTiming::kKeptSeconds;
    const std::uint64_t length = kept + 3;
    const Picos ms = kPicosPerSecond / 1000;
    std::vector<std::pair<Picos, Picos>> spans;
    for (std::uint64_t s = 0; s < length; ++s) {
        const Picos start = s * kPicosPerSecond;
        for (Picos k = 0; k < 10; ++k) spans.emplace_back(start + 100 * ms + k * 50 * ms, start + 110 * ms + k * 50 * ms);
        spans.emplace_back(start + 600 * ms, start + 700 * ms);
        spans.emplace_back(start + 950 * ms, start + (s + 1 == length ? 1000 : 1050) * ms);
    }
    board::insight::IrqTiming t;
    for (const auto& [from, to] : spans) t.skipped(from, to);
    t.finish(length * kPicosPerSecond);
    const auto busy = t.busy_per_second();
    ASSERT_EQ(busy.size(), kept);
    ASSERT_EQ(t.busy_from(), length - kept);
    for (std::uint64_t i = 0; i < kept; ++i) {
        const Picos lo = (t.busy_from() + i) * kPicosPerSecond, hi = lo + kPicosPerSecond;
        Picos skipped = 0;
        for (const auto& [from, to] : spans) skipped += std::max(from, lo) < std::min(to, hi) ? std::min(to, hi) - std::max(from, lo) : 0;
        EXPECT_NEAR(busy[i], 1.0 - static_cast<double>(skipped) / static_cast<double>(kPicosPerSecond), 1e-12) << "second " << i;
    }
}

// The timer tick waits at most for the block in flight to end, then the
// architecture's 12 cycles of stacking, which the model charges as such.
TEST(InterruptTiming, TimerTickLatencyIsTheStackingPlusABlockAtMost) {
    const ProfiledRun r = profiled_run(true, seconds(1.0));
    ASSERT_EQ(r.timing.count(kTick), 1u);
    const auto& t = r.timing.at(kTick);
    EXPECT_EQ(t.count, r.exceptions37);
    EXPECT_EQ(t.latency.count, r.exceptions37);
    EXPECT_GE(t.latency_cycles.min, board::cpu_detail::kEntryCycles);
    EXPECT_LE(t.latency_cycles.max, 12 + board::cpu_detail::kEntryCycles);
    EXPECT_EQ(t.latency.min, t.latency_cycles.min * kCycle50);
    // The handler: a ROM call to clear the timeout and the LED write, tens of cycles.
    EXPECT_EQ(t.run.count, r.exceptions37);
    EXPECT_GT(t.run_cycles.min, 10u);
    EXPECT_LT(t.run_cycles.max, 200u);
}

// Instruction encodings and mnemonics as objdump prints them for an image.
std::map<std::uint32_t, std::pair<std::string, std::string>> objdump(const std::string& elf) {
    std::map<std::uint32_t, std::pair<std::string, std::string>> out;
    const std::string cmd = "arm-none-eabi-objdump -d " + quote(elf);
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    // "     5b6:\tf7ff ff71 \tbl\t49c <ConfigureUART>"
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        std::string s(buf);
        const auto colon = s.find(":\t");
        if (colon == std::string::npos) continue;
        const auto start = s.find_first_not_of(' ');
        if (start >= colon || s.substr(start, colon - start).find_first_not_of("0123456789abcdef") != std::string::npos) {
            continue;
        }
        std::vector<std::string> cols;
        std::stringstream ls(s.substr(colon + 2));
        for (std::string col; std::getline(ls, col, '\t');) cols.push_back(col);
        if (cols.size() < 2) continue;
        std::string enc = cols[0];
        while (!enc.empty() && (enc.back() == ' ' || enc.back() == '\n')) enc.pop_back();
        std::string m = cols[1];
        while (!m.empty() && (m.back() == ' ' || m.back() == '\n')) m.pop_back();
        const bool halfwords = (enc.size() == 4 || (enc.size() == 9 && enc[4] == ' '));
        if (!halfwords || m.empty() || m[0] == '.') continue;
        out[static_cast<std::uint32_t>(std::stoul(s.substr(start, colon - start), nullptr, 16))] = {enc, m};
    }
    ::pclose(p);
    return out;
}

// "file.cpp:42" for each address, as binutils' addr2line finds it in the
// image's line table ("" where it finds none).
std::map<std::uint32_t, std::string> addr2line(const std::string& elf, const std::vector<std::uint32_t>& addresses) {
    std::map<std::uint32_t, std::string> out;
    if (addresses.empty()) return out;
    std::string cmd = "arm-none-eabi-addr2line -e " + quote(elf);
    for (const auto a : addresses) {
        char buf[16];
        std::snprintf(buf, sizeof buf, " 0x%x", a);
        cmd += buf;
    }
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    // "/path/to/main.cpp:42", "/path/to/x.cpp:7 (discriminator 2)", "??:0"
    char buf[1024];
    for (const auto a : addresses) {
        if (std::fgets(buf, sizeof buf, p) == nullptr) break;
        std::string s(buf);
        s = s.substr(0, s.find_first_of(" \n"));
        const auto slash = s.rfind('/');
        if (slash != std::string::npos) s = s.substr(slash + 1);
        out[a] = s.starts_with("??") || s.ends_with(":0") ? "" : s;
    }
    ::pclose(p);
    return out;
}

// The same instruction under the names the two disassemblers give it.
std::string mnemonic(std::string m) {
    for (const char* suffix : {".w", ".n"}) {
        if (m.size() > 2 && m.compare(m.size() - 2, 2, suffix) == 0) m.resize(m.size() - 2);
    }
    static const std::map<std::string, std::string> alias = {{"ldmia", "ldm"}, {"stmia", "stm"}, {"stmdb", "push"},
                                                             {"ldmfd", "ldm"}, {"stmea", "stm"}};
    if (auto it = alias.find(m); it != alias.end()) return it->second;
    return m;
}

// Every instruction the trace shows is the image's instruction at that
// address (flash from the image, ROM from the board's ROM image), times and
// cycles never go back, each line's source is the line binutils finds for
// its address, and a run without fast-forward traces exactly the
// instructions the core counted.
TEST(ExecTrace, InstructionsAreTheImagesAtTheirAddresses) {
    TempDir dir;
    const auto r = run_sim({"--no-fast-forward", "--seconds", "0.2545", "--trace-exec", dir.file("trace.txt"), "--trace-exec-range",
                            "0.2541:0.2544", NORVALE_ELF},
                           dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto flash = objdump(NORVALE_ELF);
    const auto rom = objdump(std::string(FIRMWARE_DIR) + "/rom.elf");
    ASSERT_GT(flash.size(), 300u);
    ASSERT_GT(rom.size(), 50u);
    std::istringstream in(read_file(dir.file("trace.txt")));
    std::size_t lines = 0, in_rom = 0, handler = 0, differently_named = 0;
    std::uint64_t last_cycle = 0;
    std::map<std::uint32_t, std::string> sources;  // of the image's code
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream ls(line);
        for (std::string col; std::getline(ls, col, '\t');) f.push_back(col);
        ASSERT_EQ(f.size(), 7u) << line;
        ++lines;
        const double t = std::stod(f[0]);
        EXPECT_GE(t, 0.2541);
        EXPECT_LT(t, 0.2544);
        const std::uint64_t cycle = std::stoull(f[1]);
        EXPECT_GE(cycle, last_cycle) << line;
        last_cycle = cycle;
        const auto pc = static_cast<std::uint32_t>(std::stoul(f[2], nullptr, 16));
        const auto& table = pc >= 0x01000000 ? rom : flash;
        in_rom += pc >= 0x01000000;
        if (pc < 0x01000000) sources[pc] = f[6];
        handler += f[3].rfind("Timer1IntHandler", 0) == 0;
        auto it = table.find(pc);
        ASSERT_NE(it, table.end()) << "not an instruction of the image: " << line;
        EXPECT_EQ(f[4], it->second.first) << line;
        const std::string m = mnemonic(f[5].substr(0, f[5].find(' ')));
        if (m != mnemonic(it->second.second)) {
            ++differently_named;
            // Known aliases: pop/push for ldm/stm on sp, and objdump's
            // wide forms of a few moves.
            EXPECT_TRUE((m == "pop" && it->second.second.rfind("ldm", 0) == 0) ||
                        (m == "push" && it->second.second.rfind("stm", 0) == 0))
                << line << " vs objdump " << it->second.second;
        }
    }
    EXPECT_GT(lines, 1000u);
    EXPECT_GT(in_rom, 0u);     // the tick's handler calls into the ROM
    EXPECT_GT(handler, 5u);    // and runs in this window
    EXPECT_LT(differently_named, lines / 10);
    std::vector<std::uint32_t> pcs;
    for (const auto& [pc, source] : sources) pcs.push_back(pc);
    const auto expected = addr2line(NORVALE_ELF, pcs);
    std::size_t with_line = 0;
    for (const auto& [pc, source] : sources) {
        EXPECT_EQ(source, expected.at(pc)) << std::hex << pc;
        with_line += !source.empty();
    }
    EXPECT_GT(with_line, pcs.size() / 2) << "most of the image's code has a line";
}

TEST(ExecTrace, TracesExactlyTheInstructionsThatRan) {
    auto opt = options();
    opt.fast_forward = false;
    board::Board b(opt);
    InsightOptions io;
    io.trace_last = 1;
    Insight insight(b, io);
    b.run_until(seconds(0.02));
    b.run_until(seconds(0.03));  // a stop and a resume in between
    insight.finish();
    EXPECT_EQ(insight.traced_instructions(), b.cpu().instructions());
}

// With --trace-exec-last the instructions before a fault are printed with
// the fault: the faulting store last.
TEST(ExecTrace, LastInstructionsBeforeAFault) {
    TempDir dir;
    const auto r = run_sim({"--seconds", "0.05", "--trace-exec-last", "4", std::string(TEST_IMAGES) + "/store_to_flash.elf"},
                           dir);
    EXPECT_EQ(r.exit_code, 5);
    // The fault report comes first; from the heading on: two instructions, the fault.
    const auto from = r.err.find("norvale-sim: the last ");
    ASSERT_NE(from, std::string::npos) << r.err;
    EXPECT_NE(r.err.rfind("norvale-sim: fault report: ", from), std::string::npos) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.err.substr(from));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << r.err;
    EXPECT_EQ(lines[0], "norvale-sim: the last 2 instructions before the fault:");
    EXPECT_NE(lines[1].find("\t0x00000040\treset\t2040\tmovs r0, #0x40"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("\t0x00000042\treset+0x2\t6000\tstr r0, [r0]"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3].rfind("norvale-sim: firmware fault: ", 0), 0u) << lines[3];
}

// The profile file is what flame-graph tools read: "frame;frame;frame count"
// lines whose counts add up to the run's cycles; the top table goes to stderr.
TEST(ProfileCli, FoldedStacksForFlameGraphTools) {
    TempDir dir;
    const auto r = run_sim({"--seconds", "0.5", "--profile", dir.file("p.folded"), "--summary", dir.file("s.json"),
                            NORVALE_ELF},
                           dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto summary = nlohmann::json::parse(read_file(dir.file("s.json")));
    std::istringstream in(read_file(dir.file("p.folded")));
    // Frames separated by ';', none empty, then one space and a count.
    auto folded_line = [](const std::string& line) {
        const auto space = line.rfind(' ');
        if (space == std::string::npos || space == 0 || space + 1 == line.size()) return false;
        if (line.find_first_not_of("0123456789", space + 1) != std::string::npos) return false;
        const std::string frames = line.substr(0, space);
        return frames.front() != ';' && frames.back() != ';' && frames.find(";;") == std::string::npos &&
               frames.front() != ' ';
    };
    std::uint64_t sum = 0;
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        EXPECT_TRUE(folded_line(line)) << line;
        sum += std::stoull(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_GT(lines, 20u);
    EXPECT_EQ(sum, summary.at("cycles").get<std::uint64_t>());
    EXPECT_EQ(summary.at("profile").at("total_cycles"), summary.at("cycles"));
    EXPECT_EQ(summary.at("profile").at("top").at(0).at("function"), "UARTCharPut");
    EXPECT_NE(r.err.find("UARTCharPut"), std::string::npos) << r.err;
    EXPECT_GE(summary.at("interrupts").at("by_number").at("37").at("count").get<int>(), 1);
}

TEST(ProfileCli, BadOptionsAreUsageErrors) {
    TempDir dir;
    const std::vector<std::vector<std::string>> cases = {
        {"--trace-exec-range", "0.1:0.2"},  // without --trace-exec
        {"--trace-exec", dir.file("t"), "--trace-exec-range", "0.2:0.1"},
        {"--trace-exec", dir.file("t"), "--trace-exec-range", "x:1"},
        {"--trace-exec-last", "0"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c;
        args.push_back(NORVALE_ELF);
        const auto r = run_sim(args, dir);
        EXPECT_EQ(r.exit_code, 2) << c.front() << ": " << r.err;
        EXPECT_NE(r.err.find("norvale-sim: "), std::string::npos);
    }
    const auto r = run_sim({"--seconds", "0.1", "--profile", dir.file("no/such/dir/p"), NORVALE_ELF}, dir);
    EXPECT_EQ(r.exit_code, 8) << r.err;
}

}  // namespace
}  // namespace systest
