// One run, whatever drives it: the same options run plainly and with a
// debugger attached (gdb-multiarch) write the same outputs byte for byte,
// end with the same status and the same last line; a reset from the
// debugger is an event in the run, not a new run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "gdb_harness.hpp"
#include "snapshot/state_file.hpp"

namespace gdbtest {
namespace {

bool has(const std::string& text, const std::string& pattern) { return std::regex_search(text, std::regex(pattern)); }

// The plain run, standard input from `in`.
systest::SimResult plain_run(const TempDir& dir, const std::vector<std::string>& args, const std::string& in) {
    std::string cmd = quote(NORVALE_SIM);
    for (const auto& a : args) cmd += " " + quote(a);
    const std::string out = dir.file("plain.stdout"), err = dir.file("plain.stderr");
    cmd += " <" + quote(in) + " >" + quote(out) + " 2>" + quote(err);
    const int status = std::system(cmd.c_str());
    systest::SimResult r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err), {}};
    r.end = systest::take_end_line(r.err);
    return r;
}

// The last line on stderr.
std::string last_line(const std::string& err) {
    const auto end = err.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    const auto start = err.rfind('\n', end);
    return err.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// What a summary or a report holds that is the host's, not the run's.
std::string without_wall_time(std::string text) {
    static const std::regex wall("\"(wall_seconds|speed)\": ?[-0-9.e+]+");
    static const std::regex cell("(>(wall_seconds|speed)</td><td class=\"l\">)[-0-9.e+]+<");
    return std::regex_replace(std::regex_replace(text, wall, "\"$1\": 0"), cell, "$010<");
}

struct Outputs {
    const char* name;
    std::string elf;
    std::vector<std::string> options;  // the run's own, before the output files
    std::vector<std::string> files;    // extensions of the output files, each given by its option
    std::string input;                 // standard input's bytes, empty = /dev/null
    int status;                        // the status both runs end with
};

std::vector<std::string> file_options(const TempDir& dir, const std::string& tag, const std::vector<std::string>& files) {
    std::vector<std::string> a;
    for (const auto& f : files) {
        const std::string path = dir.file(tag + "." + f);
        if (f == "console") a.insert(a.end(), {"--serial", "file:" + path});
        if (f == "bus") a.insert(a.end(), {"--trace-bus", path});
        if (f == "led") a.insert(a.end(), {"--trace-led", path});
        if (f == "vcd") a.insert(a.end(), {"--vcd", path});
        if (f == "json") a.insert(a.end(), {"--summary", path});
        if (f == "log") a.insert(a.end(), {"--console-log", path});
        if (f == "state") a.insert(a.end(), {"--save-state", path, "--at", "0.5"});
        if (f == "folded") a.insert(a.end(), {"--profile", path});
        if (f == "html") a.insert(a.end(), {"--report", path});
    }
    return a;
}

void PrintTo(const Outputs& o, std::ostream* os) { *os << o.name; }

class SameRun : public ::testing::TestWithParam<Outputs> {};

TEST_P(SameRun, WithADebuggerWritesWhatThePlainRunWrites) {
    const Outputs& c = GetParam();
    TempDir dir;
    const std::string in = c.input.empty() ? std::string("/dev/null") : dir.file("input");
    if (!c.input.empty()) systest::write_file(in, c.input);
    auto args = [&](const std::string& tag) {
        auto a = c.options;
        const auto f = file_options(dir, tag, c.files);
        a.insert(a.end(), f.begin(), f.end());
        return a;
    };
    auto plain_args = args("plain");
    plain_args.push_back(c.elf);
    const auto plain = plain_run(dir, plain_args, in);
    EXPECT_EQ(plain.exit_code, c.status) << plain.err;

    Sim sim(dir, args("debugged"), c.elf, "sim", in);
    const std::string out = gdb(dir, sim, {"continue"}, c.elf);
    EXPECT_EQ(sim.wait(60), c.status) << sim.err();
    // The debugger is told the run's own status.
    if (c.status == 0) {
        EXPECT_TRUE(has(out, "exited normally")) << out;
    }
    if (!plain.err.empty()) {
        EXPECT_EQ(last_line(sim.err()), last_line(plain.err)) << sim.err();
    }

    for (const auto& f : c.files) {
        SCOPED_TRACE(f);
        std::string a = read_file(dir.file("plain." + f));
        std::string b = read_file(dir.file("debugged." + f));
        EXPECT_FALSE(a.empty());
        if (f == "json" || f == "html") {
            // The console's target names the file, which differs by name only.
            a = std::regex_replace(without_wall_time(a), std::regex("plain\\.console"), "X");
            b = std::regex_replace(without_wall_time(b), std::regex("debugged\\.console"), "X");
        }
        EXPECT_TRUE(a == b) << f << " differs: " << a.size() << " and " << b.size() << " bytes";
    }
    if (std::find(c.files.begin(), c.files.end(), "state") != c.files.end()) {
        // Saved at the first block boundary at or after the --at time that
        // the plain run passes too (the end of a skip over a polling loop
        // spanning it, well short of a millisecond), not at a later slice's end.
        const auto bytes = board::read_state_file(dir.file("debugged.state"));
        const board::Picos t = board::parse_state(bytes).time;
        EXPECT_GE(t, 500'000'000'000u);
        EXPECT_LT(t, 501'000'000'000u);
    }
    if (!c.input.empty()) {
        // Nothing piped in is lost: the echo console sends every byte back.
        const std::string console = read_file(dir.file("debugged.console"));
        EXPECT_NE(console.find(c.input), std::string::npos) << console.size() << " bytes on the console";
    }
}

std::string many_lines() {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "line " + std::to_string(i) + " of what a script types\r";
    return s;
}

const Outputs kRuns[] = {
    {"Measurement",
     NORVALE_ELF,
     {"--seconds", "0.7", "--scenario", SCENARIO_DIR "/ramp.json"},
     {"console", "bus", "led", "vcd", "json", "log", "state", "folded", "html"},
     "",
     0},
    {"PipedInputUntilTheConsoleStalls",
     image("echo.elf"),
     {"--stall", "0.2", "--seconds", "20"},
     {"console", "json", "log"},
     many_lines(),
     11},
    {"PipedInputUntilTheExpectationIsMet",
     image("echo.elf"),
     {"--expect-text", "line 149 of what a script types\r", "--seconds", "20"},
     {"console", "json", "log"},
     many_lines(),
     0},
};

INSTANTIATE_TEST_SUITE_P(Runs, SameRun, ::testing::ValuesIn(kRuns), [](const auto& info) { return std::string(info.param.name); });

TEST(RunSession, AResetFromTheDebuggerIsAnEventInTheRun) {
    // Every output goes on across the reset and marks it; the recorders
    // follow the board through it (no crash, no stale figures).
    TempDir dir;
    const std::vector<std::string> files = {"console", "bus", "led", "vcd", "json", "folded", "html"};
    auto plain_args = file_options(dir, "plain", files);
    plain_args.insert(plain_args.begin(), {"--seconds", "1"});
    plain_args.push_back(NORVALE_ELF);
    const auto plain = systest::run_sim(plain_args, dir);
    ASSERT_EQ(plain.exit_code, 0) << plain.err;

    auto args = file_options(dir, "reset", files);
    args.insert(args.begin(), {"--seconds", "1"});
    Sim sim(dir, args);
    const std::string out =
        gdb(dir, sim, {"break Timer1IntHandler", "continue", "monitor time", "monitor reset", "delete", "continue"});
    EXPECT_TRUE(has(out, "held at reset")) << out;
    EXPECT_TRUE(has(out, "exited normally")) << out;
    EXPECT_EQ(sim.wait(30), 0) << sim.err();

    const auto j = nlohmann::json::parse(read_file(dir.file("reset.json")));
    ASSERT_EQ(j.at("resets").size(), 1u) << j.dump(1);
    const double at = j.at("resets")[0].get<double>();
    EXPECT_GT(at, 0.0);
    EXPECT_LT(at, 1.0);
    EXPECT_NEAR(j.at("virtual_seconds").get<double>(), 1.0, 1e-6);
    const auto& busy = j.at("interrupts");
    EXPECT_EQ(busy.dump().find("e+18"), std::string::npos) << "no counts from a freed board";
    EXPECT_LT(j.at("cycles").get<double>(), 1e9);

    // The console shows the greeting twice: at power-up and after the reset.
    const std::string console = read_file(dir.file("reset.console"));
    const auto first = console.find(systest::kMarkers);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(console.find(systest::kMarkers, first + 1), std::string::npos) << console.substr(0, 200);

    // The bus trace up to the reset is the plain run's, then a RESET line.
    const std::string bus = read_file(dir.file("reset.bus"));
    const auto mark = bus.find(" RESET\n");
    ASSERT_NE(mark, std::string::npos);
    const auto line_start = bus.rfind('\n', mark) + 1;
    const std::string before = bus.substr(0, line_start);
    EXPECT_GT(before.size(), 100u);
    EXPECT_EQ(read_file(dir.file("plain.bus")).substr(0, before.size()), before);
    EXPECT_GT(bus.size(), line_start + 20) << "the bus goes on after the reset";
    EXPECT_TRUE(has(read_file(dir.file("reset.led")), "\n# [0-9.]+ reset\n"));
    EXPECT_TRUE(has(read_file(dir.file("reset.vcd")), "\n#[0-9]+\n\\$comment reset \\$end\n"));
    EXPECT_FALSE(read_file(dir.file("reset.folded")).empty());
    EXPECT_FALSE(read_file(dir.file("reset.html")).empty());
}

TEST(RunSession, DetachFromALockedUpCoreEndsAsALockup) {
    const std::string elf = image("fault_lockup.elf");
    TempDir dir;
    // Without a debugger the run goes on past the first fault into the lockup.
    const auto plain = systest::run_sim({"--seconds", "1", "--on-fault", "continue", elf}, dir);
    ASSERT_EQ(plain.exit_code, 6) << plain.err;

    Sim sim(dir, {"--seconds", "1"}, elf);
    const std::string out = gdb(dir, sim, {"continue", "continue", "continue", "detach"}, elf);
    EXPECT_EQ(sim.wait(20), 6) << sim.err();
    EXPECT_EQ(last_line(sim.err()), last_line(plain.err)) << sim.err();
    // Reported to the debugger by the fault that led to it, never as a trap.
    EXPECT_FALSE(has(out, "signal SIGTRAP")) << out;
    EXPECT_TRUE(has(out, "Program received signal SIGSEGV")) << out;
}

}  // namespace
}  // namespace gdbtest
