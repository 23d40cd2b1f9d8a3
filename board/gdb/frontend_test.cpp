// The board driven as IDE front ends drive a probe's server: through gdb's
// machine interface (gdb-multiarch --interpreter=mi2) with the sequences a
// launch configuration sends. Pause stops the core whatever gdb is doing,
// the probe-style monitor commands reset, halt and resume, extended-remote
// runs the program again and tells its exit, and memory is read while the
// core runs without changing the run.
#include <set>

#include "gdb/gdb_harness.hpp"

namespace gdbtest {
namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A gdb on the board, connected with `target` (remote or extended-remote),
// commands taken while the core runs.
struct Front {
    Front(Sim& sim, const char* target = "remote", const std::string& elf = NORVALE_ELF) : mi(elf) {
        mi.command("-gdb-set mi-async on");
        EXPECT_TRUE(has(mi.command(std::string("-target-select ") + target + " " + sim.address()), "\\^connected"))
            << mi.log();
    }
    std::string console(const std::string& command) {
        return mi.command("-interpreter-exec console \"" + command + "\"");
    }
    // Stops the running core and waits for the SIGINT stop; its wall time.
    double pause() {
        const auto t = std::chrono::steady_clock::now();
        mi.command("-exec-interrupt");
        const std::string stop = mi.wait_for("\\*stopped,reason=\"signal-received\",signal-name=\"SIGINT\"", 10);
        EXPECT_FALSE(stop.empty()) << "pause did not stop the core";
        return seconds_since(t);
    }
    void end() {
        console("kill");
        mi.send("-gdb-exit");
    }
    Mi mi;
};

TEST(Pause, AnInterruptWhileHaltedStopsTheNextResume) {
    TempDir dir;
    Sim sim(dir, {"--seconds", "5"});
    Client c(sim.port());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.request("?"), "T05thread:1;");
    const std::string time = c.request("qRcmd," + board::gdb::to_hex("time"));
    c.send("\x03");
    // Kept, not answered: the core does not run on the resume.
    EXPECT_EQ(c.request("c"), "T02thread:1;");
    EXPECT_EQ(c.request("qRcmd," + board::gdb::to_hex("time")), time);
    // Once only: the next resume runs until the next interrupt.
    c.send(Client::board_frame("c"));
    c.send("\x03");
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.find("$T02") == std::string::npos && std::chrono::steady_clock::now() < until) got += c.receive(1000);
    EXPECT_NE(got.find("$T02thread:1;#"), std::string::npos) << got;
    EXPECT_NE(c.request("qRcmd," + board::gdb::to_hex("time")), time) << "the core ran";
    c.send(Client::board_frame("k"));
    EXPECT_EQ(sim.wait(10), 0) << sim.err();
}

// gdb resumes by itself after every stop it does not report: a condition
// that is never true on a function the firmware calls all the time, a
// watched variable the firmware stores the same value to.
struct Trigger {
    const char* what;
    std::string setup;
    bool after_first_print = false;  // set up once the first values are printed
};

TEST(Pause, StopsTheCoreWhileGdbResumesByItself) {
    const Trigger triggers[] = {
        {"never_true_condition", "-break-insert -c 0 UARTprintf"},
        // The display value main stores at every sample, the same one while
        // the pressure holds (the global: inside decode a parameter has its name).
        {"write_watch_same_value", "-break-watch ::disp[0]", true},
        {"plain_run", ""},
    };
    for (const Trigger& t : triggers) {
        SCOPED_TRACE(t.what);
        TempDir dir;
        Sim sim(dir, {"--seconds", "60"});
        Front f(sim);
        // Into the measuring loop first: the values hold the first sample.
        EXPECT_TRUE(has(f.mi.command("-break-insert -t norvale::decode"), "\\^done")) << f.mi.log();
        EXPECT_TRUE(has(f.mi.command("-exec-continue"), "\\^running")) << f.mi.log();
        EXPECT_FALSE(f.mi.wait_for("\\*stopped,reason=\"breakpoint-hit\"").empty());
        if (t.after_first_print) {
            EXPECT_TRUE(has(f.mi.command("-break-insert -t UARTprintf"), "\\^done")) << f.mi.log();
            EXPECT_TRUE(has(f.mi.command("-exec-continue"), "\\^running")) << f.mi.log();
            EXPECT_FALSE(f.mi.wait_for("\\*stopped,reason=\"breakpoint-hit\"").empty());
        }
        if (!t.setup.empty()) {
            EXPECT_TRUE(has(f.mi.command(t.setup), "\\^done")) << f.mi.log();
        }
        EXPECT_TRUE(has(f.mi.command("-exec-continue"), "\\^running")) << f.mi.log();
        // Let gdb go round its resumes for a while.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double took = f.pause();
        std::printf("pause with %s: %.3f s wall\n", t.what, took);
        // And again from a resume gdb makes: the core stops each time.
        EXPECT_TRUE(has(f.mi.command("-exec-continue"), "\\^running")) << f.mi.log();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        (void)f.pause();
        f.end();
        EXPECT_EQ(sim.wait(20), 0) << sim.err();
    }
}

TEST(Pause, CtrlCAtTheCommandLineStopsAConditionNeverTrue) {
    TempDir dir;
    Sim sim(dir, {"--seconds", "60"});
    const std::string out = gdb(dir, sim, {"break UARTprintf if 0", "continue", "kill"}, NORVALE_ELF, 1500);
    EXPECT_TRUE(has(out, "SIGINT")) << out;
    EXPECT_EQ(sim.wait(20), 0) << sim.err();
}

// What a launch configuration sends before and during a session.
TEST(Monitor, ProbeStyleCommands) {
    TempDir dir;
    Sim sim(dir, {"--seconds", "60"});
    Front f(sim);
    EXPECT_TRUE(has(f.mi.command("-break-insert main"), "\\^done"));
    auto to_main = [&](const char* how) {
        SCOPED_TRACE(how);
        EXPECT_TRUE(has(f.mi.command("-exec-continue"), "\\^running")) << f.mi.log();
        EXPECT_FALSE(f.mi.wait_for("\\*stopped,reason=\"breakpoint-hit\"[^\\n]*func=\"main\"").empty());
    };
    to_main("from power-up");
    for (const char* reset : {"monitor reset halt", "monitor reset init", "monitor reset"}) {
        SCOPED_TRACE(reset);
        const std::string r = f.console(reset);
        EXPECT_TRUE(has(r, "\\^done")) << f.mi.log();
        EXPECT_TRUE(has(r, "held at reset")) << r;
        to_main("after the reset: main again");
    }
    // Unknown: an error, with the reason shown.
    const std::string unknown = f.console("monitor frobnicate");
    EXPECT_TRUE(has(unknown, "\\^error")) << unknown;
    EXPECT_TRUE(has(unknown, "unknown monitor command 'frobnicate'")) << unknown;
    f.end();
    EXPECT_EQ(sim.wait(20), 0) << sim.err();
}

// The virtual time monitor time tells.
double virtual_time(Front& f) {
    std::smatch m;
    const std::string r = f.console("monitor time");
    if (!std::regex_search(r, m, std::regex("virtual time ([0-9.]+) s"))) {
        ADD_FAILURE() << "no time in: " << r;
        return -1;
    }
    return std::stod(m[1]);
}

// Polls monitor time until it moves on from `from` (true) or 20 s of wall
// time pass (false).
bool time_moves_on(Front& f, double from) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until)
        if (virtual_time(f) != from) return true;
    return false;
}

// reset run, halt and resume set the core running and stop it behind gdb's
// back (gdb believes the core halted all along and keeps asking; the board
// answers while it runs); continue and pause take it back.
TEST(Monitor, ResetRunHaltAndResume) {
    TempDir dir;
    Sim sim(dir, {"--seconds", "600"});
    Front f(sim);
    EXPECT_TRUE(has(f.mi.command("-break-insert main"), "\\^done"));
    EXPECT_TRUE(has(f.mi.command("-exec-continue"), "\\^running")) << f.mi.log();
    EXPECT_FALSE(f.mi.wait_for("\\*stopped,reason=\"breakpoint-hit\"[^\\n]*func=\"main\"").empty());
    // gdb takes its breakpoints out while the core is halted: the run from
    // power-up passes main.
    const std::string reset = f.console("monitor reset run");
    EXPECT_TRUE(has(reset, "\\^done")) << f.mi.log();
    EXPECT_TRUE(has(reset, "at power-up, running")) << reset;
    const double after_reset = virtual_time(f);
    EXPECT_TRUE(time_moves_on(f, after_reset)) << "the core does not run after reset run";
    EXPECT_TRUE(has(f.console("monitor halt"), "core halted")) << f.mi.log();
    const double halted = virtual_time(f);
    EXPECT_EQ(virtual_time(f), halted) << "the core runs on after halt";
    EXPECT_TRUE(has(f.console("monitor resume"), "core running")) << f.mi.log();
    EXPECT_TRUE(time_moves_on(f, halted)) << "the core does not run after resume";
    // gdb takes it back where it is.
    EXPECT_TRUE(has(f.mi.command("-exec-continue"), "\\^running")) << f.mi.log();
    (void)f.pause();
    const double paused = virtual_time(f);
    EXPECT_GT(paused, halted);
    EXPECT_EQ(virtual_time(f), paused);
    f.end();
    EXPECT_EQ(sim.wait(20), 0) << sim.err();
}

// The README's launch configuration as the front end carries it out:
// connect, reset, load the image, reset, run to main.
TEST(Launch, TheReadmeConfigurationRunsToMain) {
    TempDir dir;
    Sim sim(dir, {"--seconds", "2"});
    Front f(sim, "extended-remote");
    for (const char* c : {"monitor reset halt", "load", "monitor reset halt"}) {
        SCOPED_TRACE(c);
        EXPECT_TRUE(has(f.console(c), "\\^done")) << f.mi.log();
    }
    EXPECT_TRUE(has(f.mi.command("-break-insert -t main"), "\\^done")) << f.mi.log();
    EXPECT_TRUE(has(f.mi.command("-exec-continue"), "\\^running")) << f.mi.log();
    EXPECT_FALSE(f.mi.wait_for("\\*stopped,reason=\"breakpoint-hit\"[^\\n]*func=\"main\"").empty());
    // Detached, the run goes on to its end.
    f.mi.command("-target-detach");
    f.mi.send("-gdb-exit");
    EXPECT_EQ(sim.wait(60), 0) << sim.err();
}

TEST(Monitor, ArmSemihostingEnableServesTheCalls) {
    TempDir dir;
    Sim sim(dir, {"--seconds", "5"}, image("semihost_calls.elf"));
    Front f(sim, "remote", image("semihost_calls.elf"));
    EXPECT_TRUE(has(f.console("monitor arm semihosting enable"), "\\^done")) << f.mi.log();
    EXPECT_TRUE(has(f.mi.command("-exec-continue"), "\\^running"));
    // The image ends with SYS_EXIT_EXTENDED and status 3.
    EXPECT_FALSE(f.mi.wait_for("\\*stopped,reason=\"exited\",exit-code=\"03\"").empty());
    f.mi.send("-gdb-exit");
    EXPECT_EQ(sim.wait(20), 3) << sim.err();
    EXPECT_EQ(sim.out(), "to stdout\n!\nwrite0 line\n");
}

// extended-remote: run starts the program again from power-up as often as
// asked, and its exit is a stop record; the connection stays.
TEST(ExtendedRemote, RunRestartsAndTheExitIsAStopRecord) {
    TempDir dir;
    Sim sim(dir, {"--seconds", "0.4"});
    Front f(sim, "extended-remote");
    EXPECT_TRUE(has(f.mi.command("-break-insert main"), "\\^done"));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(has(f.mi.command("-exec-run"), "\\^running")) << f.mi.log();
        EXPECT_FALSE(f.mi.wait_for("\\*stopped,reason=\"breakpoint-hit\"[^\\n]*func=\"main\"").empty());
    }
    EXPECT_TRUE(has(f.mi.command("-break-delete"), "\\^done"));
    EXPECT_TRUE(has(f.mi.command("-exec-continue"), "\\^running"));
    EXPECT_FALSE(f.mi.wait_for("\\*stopped,reason=\"exited-normally\"").empty());
    // Still connected: the board answers.
    const std::string time = f.console("monitor time");
    EXPECT_TRUE(has(time, "virtual time 0\\.4")) << time;
    EXPECT_FALSE(has(f.mi.log(), "Remote connection closed")) << f.mi.log();
    f.mi.command("-target-detach");
    f.mi.send("-gdb-exit");
    EXPECT_EQ(sim.wait(20), 0) << sim.err();
}

// Live watch: memory read while the core runs, as a front end polls a
// variable; the run comes out byte for byte as a plain one.
TEST(LiveWatch, MemoryReadWhileRunningLeavesTheRunAsItWas) {
    TempDir dir;
    plain_ramp_run(dir);
    // Paced to the wall clock, so that the run lasts long enough for reads
    // to meet it running however fast the board is.
    auto args = ramp_outputs(dir, "polled");
    args.push_back("--realtime");
    Sim sim(dir, args);
    Client c(sim.port());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.request("QStartNoAckMode"), "OK");
    c.send(Client::board_frame("c"));
    std::set<std::string> seen;
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.find("$W") == std::string::npos && got.find("<closed>") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
        // The sample buffer the firmware's burst read fills.
        c.send(Client::board_frame("m20000200,c"));
        const std::string r = c.receive(2000);
        got += r;
        static const std::regex reply("\\$([0-9a-f]{24})#");
        for (std::sregex_iterator it(r.begin(), r.end(), reply), end; it != end; ++it) seen.insert((*it)[1]);
    }
    EXPECT_NE(got.find("$W00"), std::string::npos) << got.substr(0, 400);
    EXPECT_FALSE(seen.empty()) << "no read was answered while the core ran";
    EXPECT_EQ(sim.wait(20), 0) << sim.err();
    expect_same_outputs(dir, "polled");
}

}  // namespace
}  // namespace gdbtest
