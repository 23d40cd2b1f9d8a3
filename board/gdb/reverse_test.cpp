// Going back with Debian's gdb-multiarch, nothing set by hand but `target
// remote`: reverse-stepi retraces the forward steps register for register
// and to the cycle, reverse-continue finds the last breakpoint hit and the
// last store into a watched variable, reverse-finish goes back to the call,
// reverse-stepi leaves a fault for the instruction before it, and a run
// that went back and forth ends as the run that never did.
#include "gdb/gdb_harness.hpp"

#include <nlohmann/json.hpp>

namespace gdbtest {
namespace {

// What gdb printed of each state: between "<N" and ">N" lines.
std::vector<std::string> states(const std::string& out) {
    std::vector<std::string> s;
    for (unsigned i = 0;; ++i) {
        const std::string open = "<" + std::to_string(i) + "\n", close = ">" + std::to_string(i) + "\n";
        const auto a = out.find(open);
        const auto b = out.find(close, a == std::string::npos ? 0 : a);
        if (a == std::string::npos || b == std::string::npos) return s;
        s.push_back(out.substr(a + open.size(), b - a - open.size()));
    }
}

// "virtual time T s, C cycles, I instructions" from `monitor time`, in order.
std::vector<std::string> times(const std::string& out) {
    std::vector<std::string> t;
    static const std::regex line("virtual time [0-9.]+ s, [0-9]+ cycles, [0-9]+ instructions");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) t.push_back(it->str());
    return t;
}

TEST(Reverse, StepiRetracesTheForwardStepsToTheCycle) {
    // From the tick handler's first instruction: 12 steps forward, then 12
    // back, every register (FP and system ones too) and the board's time,
    // cycle and instruction counts shown at each; then one more back, past
    // the exception entry into the code the interrupt came in, and forward
    // into the handler again.
    constexpr unsigned kSteps = 12;
    TempDir dir;
    Sim sim(dir, {"--seconds", "5"});
    std::vector<std::string> cmds = {"break Timer1IntHandler", "continue", "delete"};
    unsigned marker = 0;
    auto show = [&] {
        cmds.push_back("echo <" + std::to_string(marker) + "\\n");
        cmds.push_back("info all-registers");
        cmds.push_back("echo >" + std::to_string(marker++) + "\\n");
        cmds.push_back("monitor time");
    };
    show();
    for (unsigned i = 0; i < kSteps; ++i) {
        cmds.push_back("stepi");
        show();
    }
    for (unsigned i = 0; i < kSteps; ++i) {
        cmds.push_back("reverse-stepi");
        show();
    }
    cmds.push_back("reverse-stepi");
    show();
    cmds.push_back("echo @before\\n");
    cmds.push_back("bt 2");
    cmds.push_back("stepi");
    show();
    cmds.push_back("kill");
    const std::string out = gdb(dir, sim, cmds);
    const auto s = states(out);
    const auto t = times(out);
    ASSERT_EQ(s.size(), 2 * kSteps + 3) << out;
    ASSERT_EQ(t.size(), 2 * kSteps + 3) << out;
    for (unsigned k = 0; k <= kSteps; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(has(s[k], "\npc +0x[0-9a-f]+ ")) << s[k];
        // Back at step k: every register and the time as the forward run had them.
        EXPECT_EQ(s[2 * kSteps - k], s[k]);
        EXPECT_EQ(t[2 * kSteps - k], t[k]);
    }
    EXPECT_NE(s[0], s[kSteps]);
    EXPECT_NE(t[0], t[kSteps]);
    // One step back from the handler's first instruction: in the code the
    // interrupt came in, with no exception frame below it.
    EXPECT_NE(s[2 * kSteps + 1], s[0]);
    const std::string before = out.substr(out.find("@before\n"));
    EXPECT_FALSE(has(before.substr(0, before.find('<')), "signal handler called")) << before;
    // And forward again: the handler's first instruction as it was.
    EXPECT_EQ(s[2 * kSteps + 2], s[0]);
    EXPECT_EQ(t[2 * kSteps + 2], t[0]);
    EXPECT_EQ(sim.wait(10), 0) << sim.err();
}

TEST(Reverse, ContinueGoesBackToTheLastBreakpointHitAndTheLastStoreIntoAWatchedVariable) {
    TempDir dir;
    {
        // Three ticks forward, each time noted; back to the second and the first.
        Sim sim(dir, {"--seconds", "5"});
        const std::string out = gdb(dir, sim,
                                    {"break Timer1IntHandler", "continue", "monitor time", "continue", "monitor time",
                                     "continue", "monitor time", "reverse-continue", "monitor time", "reverse-continue",
                                     "monitor time", "kill"});
        const auto t = times(out);
        ASSERT_EQ(t.size(), 5u) << out;
        EXPECT_EQ(t[3], t[1]) << out;
        EXPECT_EQ(t[4], t[0]) << out;
        std::size_t hits = 0;
        for (auto at = out.find("Breakpoint 1, Timer1IntHandler"); at != std::string::npos;
             at = out.find("Breakpoint 1, Timer1IntHandler", at + 1))
            ++hits;
        EXPECT_EQ(hits, 5u) << out;
        EXPECT_EQ(sim.wait(10), 0) << sim.err();
    }
    // disp[0] as the sample changes twice: 0 -> A at the first value line,
    // A -> B, B -> C; back from the last change to the store that made it,
    // in main, with the value before it.
    const std::string scenario = dir.file("steps.json");
    {
        std::ofstream f(scenario);
        f << R"({"raw": {"type": "table", "points": [[0, "7B 80 17 40 00"], [0.14, "7B 80 17 50 00"], )"
          << R"([0.16, "7B 80 17 60 00"]]}})";
    }
    Sim sim(dir, {"--seconds", "5", "--scenario", scenario}, NORVALE_ELF, "watch");
    const std::string out = gdb(dir, sim,
                                {"break main", "continue", "watch disp[0]", "continue", "continue", "continue",
                                 "echo @back\\n", "reverse-continue", "info symbol $pc", "x/i $pc", "print disp[0]",
                                 "kill"});
    const std::regex change("Old value = (-?[0-9]+)\\s+New value = (-?[0-9]+)");
    std::vector<std::pair<std::string, std::string>> changes;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), change); it != std::sregex_iterator(); ++it)
        changes.emplace_back((*it)[1], (*it)[2]);
    ASSERT_EQ(changes.size(), 4u) << out;
    EXPECT_EQ(changes[0].first, "0") << out;
    EXPECT_EQ(changes[1].first, changes[0].second) << out;
    EXPECT_EQ(changes[2].first, changes[1].second) << out;
    EXPECT_NE(changes[2].second, changes[2].first) << out;
    // Going back, gdb tells the change the other way round and stops at the
    // store itself, before it ran: disp[0] holds the value before it.
    EXPECT_EQ(changes[3].first, changes[2].second) << out;
    EXPECT_EQ(changes[3].second, changes[2].first) << out;
    const std::string back = out.substr(std::min(out.find("@back\n"), out.size()));
    EXPECT_TRUE(has(back, "main \\+ [0-9]+ in section \\.text")) << back;
    EXPECT_TRUE(has(back, "=> 0x[0-9a-f]+ <main\\(\\)\\+[0-9]+>:\\s+v?str[a-z.0-9]*\\s")) << back;
    EXPECT_TRUE(has(back, "\\$1 = " + changes[2].first + "\n")) << back;
    EXPECT_EQ(sim.wait(10), 0) << sim.err();
}

TEST(Reverse, FinishGoesBackToTheCall) {
    TempDir dir;
    Sim sim(dir, {"--seconds", "5"});
    const std::string out = gdb(dir, sim,
                                {"break i2c_multi_read", "continue", "stepi", "stepi", "stepi", "delete",
                                 "echo @back\\n", "reverse-finish", "bt 1", "x/i $pc", "kill"});
    // At the call instruction in the caller.
    const std::string back = out.substr(std::min(out.find("@back\n"), out.size()));
    EXPECT_TRUE(has(back, "#0 +0x[0-9a-f]+ in main \\(\\) at .*main\\.cpp:[0-9]+")) << out;
    EXPECT_TRUE(has(back, "=> 0x[0-9a-f]+ <main\\(\\)\\+[0-9]+>:\\s+bl\\s+0x[0-9a-f]+ <i2c_multi_read")) << out;
    EXPECT_EQ(sim.wait(10), 0) << sim.err();
}

TEST(Reverse, StepiLeavesAFaultForTheInstructionBeforeIt) {
    // culprit: "ldr r0, =0x30000000" (a move) then "ldr r1, [r0]", which
    // faults. Back from the fault: culprit's first instruction, r0 as reset
    // left it; forward again: the fault again, at the same instruction.
    const std::string elf = image("fault_bus.elf");
    TempDir dir;
    Sim sim(dir, {"--seconds", "0.5"}, elf);
    const std::string out = gdb(dir, sim,
                                {"continue", "print/x $pc", "reverse-stepi", "print/x $pc", "x/i $pc",
                                 "print/x $r0", "stepi", "print/x $r0", "stepi", "print/x $pc", "kill"},
                                elf);
    EXPECT_TRUE(has(out, "Program received signal SIGSEGV(.|\n)*Program received signal SIGSEGV")) << out;
    std::vector<std::string> pcs;
    const std::regex value("\\$[0-9]+ = (0x[0-9a-f]+|[0-9]+)\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), value); it != std::sregex_iterator(); ++it)
        pcs.push_back((*it)[1]);
    ASSERT_EQ(pcs.size(), 5u) << out;
    EXPECT_NE(pcs[1], pcs[0]) << out;
    EXPECT_TRUE(has(out, "=> " + pcs[1] + " <culprit>:")) << out;
    EXPECT_EQ(pcs[2], "0x11") << out;
    EXPECT_EQ(pcs[3], "0x30000000") << out;
    EXPECT_EQ(pcs[4], pcs[0]) << out;
    EXPECT_EQ(sim.wait(10), 0) << sim.err();
}

TEST(Reverse, RunThatWentBackAndForthEndsAsTheRunThatDidNot) {
    TempDir dir;
    debugged_run_against_plain(
        dir, {"break Timer1IntHandler", "continue", "continue", "reverse-continue", "reverse-stepi", "reverse-stepi",
              "stepi", "delete", "watch disp[0]", "continue", "reverse-continue", "delete", "monitor snapshot",
              "break UARTprintf", "continue", "continue", "reverse-continue", "reverse-finish", "delete", "continue"},
        true);
}

TEST(Reverse, MonitorSnapshotRestoreAndHistory) {
    TempDir dir;
    Sim sim(dir, {"--seconds", "5"});
    // The snapshot's number, as monitor snapshot tells it, kept in gdb.
    const std::string out =
        gdb(dir, sim,
            {"break Timer1IntHandler", "continue",
             "python n = gdb.execute('monitor snapshot', to_string=True).split()[1]; print('taken ' + n)",
             "monitor time", "continue", "continue", "monitor history", "monitor restore 999",
             "python gdb.execute('monitor restore ' + n)", "monitor time", "kill"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("taken ([0-9]+)\n"))) << out;
    EXPECT_TRUE(has(out, "\n +" + m[1].str() + " [0-9.]+ s, [0-9]+ instructions \\(by hand\\)\n")) << out;
    EXPECT_TRUE(has(out, "restored snapshot " + m[1].str())) << out;
    EXPECT_TRUE(has(out, "snapshots kept, one every 0\\.050000000 s of virtual time")) << out;
    EXPECT_TRUE(has(out, "no snapshot 999")) << out;
    const auto t = times(out);
    ASSERT_EQ(t.size(), 2u) << out;
    EXPECT_EQ(t[1], t[0]) << out;
    EXPECT_EQ(sim.wait(10), 0) << sim.err();
}

}  // namespace
}  // namespace gdbtest
