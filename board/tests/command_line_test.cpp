// norvale-sim's own words about a run: --help and --version, the end line
// every run closes with, the status line on a terminal, and the nearest key
// for a mistyped scenario key.
#include "harness.hpp"

#include <nlohmann/json.hpp>

#include <poll.h>

namespace systest {
namespace {

const std::string kImage = NORVALE_ELF;

TEST(CommandLine, HelpAndVersionGoToStandardOutput) {
    TempDir dir;
    const auto help = run_sim({"--help"}, dir);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.rfind("Usage: norvale-sim [OPTIONS] IMAGE.elf\n", 0), 0u) << help.out;
    EXPECT_TRUE(help.err.empty()) << help.err;
    const auto version = run_sim({"--version"}, dir);
    EXPECT_EQ(version.exit_code, 0);
    // "norvale-sim VERSION (source revision REVISION)"
    const std::string kHead = "norvale-sim ", kMid = " (source revision ", kTail = ")\n";
    ASSERT_EQ(version.out.rfind(kHead, 0), 0u) << version.out;
    const std::size_t mid = version.out.find(kMid);
    ASSERT_NE(mid, std::string::npos) << version.out;
    ASSERT_EQ(version.out.substr(version.out.size() - kTail.size()), kTail) << version.out;
    const std::string v = version.out.substr(kHead.size(), mid - kHead.size());
    const std::string rev = version.out.substr(mid + kMid.size(), version.out.size() - kTail.size() - mid - kMid.size());
    EXPECT_FALSE(v.empty() || rev.empty()) << version.out;
    // The summary names the same version and revision.
    const auto r = run_sim({"--seconds", "0.05", "--summary", dir.file("s.json"), kImage}, dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto j = nlohmann::json::parse(read_file(dir.file("s.json")));
    EXPECT_EQ(j.at("program").at("version"), v);
    EXPECT_EQ(j.at("program").at("revision"), rev);
}

TEST(CommandLine, AMistypedOptionIsNamedBeforeTheImageIsLookedAt) {
    TempDir dir;
    const auto r = run_sim({"--secnds", "5", dir.file("no-such.elf")}, dir);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "norvale-sim: unknown option \"--secnds\"; did you mean --seconds? (see --help)\n");
    EXPECT_TRUE(r.end.empty()) << "no run, no end line";
    const auto flag = run_sim({"--quiet=yes", "--seconds", "0.05", kImage}, dir);
    EXPECT_EQ(flag.exit_code, 2);
    EXPECT_NE(flag.err.find("--quiet is a flag"), std::string::npos) << flag.err;
}

TEST(CommandLine, AMistypedScenarioKeyNamesTheNearestKey) {
    TempDir dir;
    write_file(dir.file("s.json"), R"({"altitdue": 100})");
    const auto r = run_sim({"--scenario", dir.file("s.json"), kImage}, dir);
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_NE(r.err.find("altitdue: unknown key; did you mean \"altitude\"?"), std::string::npos) << r.err;
    write_file(dir.file("f.json"), R"({"faults": [{"type": "stuck_sda", "att": 1}]})");
    const auto f = run_sim({"--scenario", dir.file("f.json"), kImage}, dir);
    EXPECT_EQ(f.exit_code, 4);
    EXPECT_NE(f.err.find("faults[0].att: unknown key; did you mean \"at\"?"), std::string::npos) << f.err;
}

// Every run closes standard error with one line: how it ended, its virtual
// and wall time, its figures. The console on standard output is the same
// bytes with and without it.
TEST(CommandLine, EveryRunEndsWithOneEndLineOnStandardError) {
    TempDir dir;
    const auto r = run_sim({"--seconds", "0.3", "--sample", "FF F6 40 17 40", kImage}, dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_EQ(r.end.rfind("norvale-sim: end: end of time at 0.300 s virtual, ", 0), 0u) << r.end;
    for (const char* part : {" s wall (", "x); ", " console lines, ", " passes, 1 tick, 1 exception"})
        EXPECT_NE(r.end.find(part), std::string::npos) << part << " in " << r.end;
    const auto summary = run_sim({"--seconds", "0.3", "--sample", "FF F6 40 17 40", "--summary", dir.file("s.json"), kImage}, dir);
    const auto j = nlohmann::json::parse(read_file(dir.file("s.json")));
    const auto lines = j.at("lines_by_cursor_home").get<long>() + j.at("lines_by_newline").get<long>();
    EXPECT_NE(summary.end.find("; " + std::to_string(lines) + " console lines, " + std::to_string(j.at("passes").get<long>()) +
                               " passes"), std::string::npos) << summary.end;
    const auto quiet = run_sim({"--quiet", "--seconds", "0.3", "--sample", "FF F6 40 17 40", kImage}, dir);
    ASSERT_EQ(quiet.exit_code, 0);
    EXPECT_TRUE(quiet.err.empty() && quiet.end.empty()) << quiet.err << quiet.end;
    EXPECT_TRUE(quiet.out == r.out) << "the console's bytes do not depend on the end line";

    // A failed end: its reason, then the end line, last.
    const auto fault = run_sim({"--seconds", "0.05", std::string(TEST_IMAGES) + "/rom_call.elf"}, dir);
    EXPECT_EQ(fault.exit_code, 7);
    EXPECT_EQ(fault.end.rfind("norvale-sim: end: unexpected ROM call at ", 0), 0u) << fault.end;
    EXPECT_NE(fault.err.find("system control table slot 9"), std::string::npos) << fault.err;
    const auto unmet = run_sim({"--expect-text", "never", "--timeout", "0.1", kImage}, dir);
    EXPECT_EQ(unmet.exit_code, 9);
    EXPECT_NE(unmet.end.find("0 of 1 expectations met"), std::string::npos) << unmet.end;
}

// What a terminal shows on standard error: the status line redrawn over
// itself (virtual time of the total, speed, time left), gone before the end
// line. Standard output (the console) goes to a file meanwhile.
TEST(CommandLine, ATerminalShowsAStatusLineThatIsClearedAtTheEnd) {
    TempDir dir;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    const std::string cmd = quote(NORVALE_SIM) + " --realtime --seconds 1.5 " + quote(kImage) + " </dev/null >" +
                            quote(dir.file("console")) + " 2>" + quote(slave);
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    // Read the terminal until the program is done (and a little after).
    std::string seen;
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (bool done = false; !done && std::chrono::steady_clock::now() < deadline;) {
        pollfd pf{master, POLLIN, 0};
        if (::poll(&pf, 1, 100) > 0 && (pf.revents & POLLIN)) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) {
                seen.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            done = true;  // the program has closed the terminal
            continue;
        }
        if (seen.find("norvale-sim: end: ") != std::string::npos && seen.back() == '\n') done = true;
        if (pf.revents & (POLLHUP | POLLERR)) done = true;  // the program has closed the terminal
        if (seen.size() > 1'000'000) done = true;
    }
    status = ::pclose(p);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    const std::size_t end = seen.find("norvale-sim: end: ");
    ASSERT_NE(end, std::string::npos) << seen;
    const std::string before = seen.substr(0, end);
    EXPECT_NE(before.find("\rnorvale-sim: "), std::string::npos) << before;
    EXPECT_NE(before.find(" of 1.500 s virtual ("), std::string::npos) << before;
    EXPECT_NE(before.find("real time, "), std::string::npos) << before;
    EXPECT_NE(before.find(" left\x1b[K"), std::string::npos) << before;
    EXPECT_GE(before.size(), std::string("\r\x1b[K").size());
    EXPECT_EQ(before.substr(before.size() - 4), "\r\x1b[K") << "the status line is cleared before the end line";
    EXPECT_EQ(count_lines(seen), 1u) << "one line ends on the terminal: the end line";
    EXPECT_EQ(seen.back(), '\n');
    EXPECT_EQ(read_file(dir.file("console")).substr(0, kMarkers.size()), kMarkers);
}

}  // namespace
}  // namespace systest
