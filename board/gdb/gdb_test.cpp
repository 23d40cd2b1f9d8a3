// Debian's gdb-multiarch against the board's gdb server, with nothing set
// by hand but `target remote`: the real image and small images of our own.
#include "gdb/gdb_harness.hpp"

#include <nlohmann/json.hpp>

namespace gdbtest {
namespace {

struct Session {
    std::string out;  // gdb's
    std::string err;  // the board's
};

// gdb on `gdb_elf` running `commands` against the board on the real image
// (five virtual seconds): each of `patterns` must be in gdb's output, and
// the board must end with status 0.
Session expect_session(const std::vector<std::string>& commands, const std::vector<std::string>& patterns,
                       const std::string& gdb_elf = NORVALE_ELF) {
    TempDir dir;
    Sim sim(dir, {"--seconds", "5"});
    Session s{gdb(dir, sim, commands, gdb_elf), ""};
    for (const auto& p : patterns) EXPECT_TRUE(has(s.out, p)) << p << "\n" << s.out;
    EXPECT_EQ(sim.wait(10), 0) << sim.err();
    s.err = sim.err();
    return s;
}

TEST(Gdb, BreaksAtMainAndTheTickHandlerAndUnwindsThroughTheExceptionFrame) {
    const Session s = expect_session(
        {"break main", "continue", "break Timer1IntHandler", "continue", "bt", "print disp", "print data",
         "info registers", "kill"},
        {"Breakpoint 1, main \\(\\)", "Breakpoint 2, Timer1IntHandler \\(\\)",
         // Below the handler: the exception frame, then the code it
         // interrupted, down to main.
         "#0 +Timer1IntHandler \\(\\)", "#1 +<signal handler called>", "#[2-9] .* in main \\(\\) at .*main\\.cpp:[0-9]+",
         // The first tick comes after the first samples were decoded.
         "= \\{232500, 1235000\\}", "= \\{0, 123, 128, 23, 64, 0\\}"});
    const std::string& out = s.out;
    for (const char* r : {"r0", "r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask", "basepri", "faultmask",
                          "control"}) {
        EXPECT_TRUE(has(out, std::string("\n") + r + " +0x[0-9a-f]+")) << r << "\n" << out;
    }
    EXPECT_TRUE(has(s.err, "the debugger ended the run")) << s.err;
}

TEST(Gdb, WritesCoreSystemAndFloatingPointRegistersEachToItself) {
    TempDir dir;
    Sim sim(dir, {"--seconds", "5"});
    // Distinct values everywhere: a register written through another's
    // number would show up as a wrong value.
    std::vector<std::string> cmds = {"break main", "continue"};
    for (int n = 0; n <= 12; ++n) cmds.push_back("set $r" + std::to_string(n) + " = " + std::to_string(0x1000 + n));
    for (const char* c : {"set $lr = 0x2345", "set $xpsr = 0x81000000", "set $s0 = 1.5", "set $s1 = -0.25",
                          "set $d5 = 1e100", "set $fpscr = 0x03c00000", "set $primask = 1", "set $basepri = 0xa0",
                          "set $faultmask = 1", "set $control = 4", "set $msp = 0x200001f0"}) {
        cmds.push_back(c);
    }
    for (int n = 0; n <= 12; ++n) cmds.push_back("print/x $r" + std::to_string(n));
    for (const char* c : {"print/x $lr", "print/x $xpsr", "print $s0", "print $s1", "print $d5", "print/x $fpscr",
                          "print $primask", "print/x $basepri", "print $faultmask", "print $control", "print/x $sp",
                          "print/x $msp", "kill"}) {
        cmds.push_back(c);
    }
    const std::string out = gdb(dir, sim, cmds);
    for (int n = 0; n <= 12; ++n) {
        char want[32];
        std::snprintf(want, sizeof want, "= 0x%x\n", 0x1000 + n);
        EXPECT_NE(out.find(want), std::string::npos) << "r" << n << "\n" << out;
    }
    for (const char* want : {"= 0x2345\n", "= 0x81000000\n", "= 1.5\n", "= -0.25\n", "= 1e+100\n", "= 0x3c00000\n",
                             "= 1\n", "= 0xa0\n", "= 4\n"}) {
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    }
    // Thread mode on the main stack: SP is MSP.
    EXPECT_TRUE(has(out, "= 0x200001f0\n(.|\n)*= 0x200001f0\n")) << out;
    EXPECT_EQ(sim.wait(10), 0);
}

TEST(Gdb, ReadsAndWritesMemoryThroughTheMemoryMapWithoutFaultingTheFirmware) {
    expect_session(
        {"break Timer1IntHandler", "continue",
         // SRAM, flash (the reset vector), a device register (timer 1's
         // configuration: 32-bit timer, written by the set-up), a bit-band
         // alias of SRAM, and nothing at all.
         "set var disp[1] = -42", "print disp[1]", "x/wx 4", "x/wx 0x40031000", "set var disp[0] = 5",
         "x/wx 0x22000000 + (((unsigned)&disp[0]) - 0x20000000) * 32", "x/wx 0x30000000", "monitor fault",
         "continue", "print $pc == Timer1IntHandler", "kill"},
        {"= -42\n", "0x4 <g_pfnVectors\\+4>:\\s+0x0000[0-9a-f]{3}[13579bdf]", "0x40031000:\\s+0x00000000",
         ":\\s+0x00000001\n",  // bit 0 of disp[0] = 5
         "Cannot access memory at address 0x30000000",
         // The firmware never saw a fault, and runs on to the next tick.
         "CFSR +0x00000000", "Breakpoint 1, Timer1IntHandler(.|\n)*Breakpoint 1, Timer1IntHandler"});
}

TEST(Gdb, WatchpointsStopAfterTheAccessWithTheValue) {
    expect_session({"break main", "continue", "watch disp[0]", "continue", "delete", "rwatch data[3]", "continue",
                    "delete", "awatch convert[2]", "continue", "kill"},
                   {"Hardware watchpoint 2: disp\\[0\\]\\s+Old value = 0\\s+New value = 232500",
                    "Hardware read watchpoint 3: data\\[3\\]\\s+Value = 23",
                    "Hardware access \\(read/write\\) watchpoint 4: convert\\[2\\]"});
}

// "virtual time T s, C cycles, I instructions" from `monitor time`.
struct Time {
    std::string time;
    std::uint64_t cycles = 0, instructions = 0;
};
std::vector<Time> times(const std::string& out) {
    std::vector<Time> t;
    static const std::regex line("virtual time ([0-9.]+) s, ([0-9]+) cycles, ([0-9]+) instructions");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
        t.push_back({(*it)[1], std::stoull((*it)[2]), std::stoull((*it)[3])});
    }
    return t;
}

TEST(Gdb, StepRunsOneInstructionAndCostsWhatRunningThereCosts) {
    TempDir dir;
    std::string pc;
    std::vector<Time> stepped;
    {
        Sim sim(dir, {"--seconds", "5"});
        std::vector<std::string> cmds = {"break i2c_setup", "continue", "monitor time"};
        for (int i = 0; i < 12; ++i) cmds.push_back("stepi");
        for (const char* c : {"monitor time", "print/x $pc", "kill"}) cmds.push_back(c);
        const std::string out = gdb(dir, sim, cmds);
        stepped = times(out);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex("\\$1 = (0x[0-9a-f]+)"))) << out;
        pc = m[1];
        ASSERT_EQ(stepped.size(), 2u) << out;
        EXPECT_EQ(stepped[1].instructions - stepped[0].instructions, 12u) << out;
        EXPECT_EQ(sim.wait(10), 0);
    }
    {
        // The same place reached by running: the same time, to the cycle.
        Sim sim(dir, {"--seconds", "5"}, NORVALE_ELF, "second");
        const std::string out = gdb(dir, sim, {"break i2c_setup", "continue", "delete", "break *" + pc, "continue",
                                               "monitor time", "kill"});
        const auto ran = times(out);
        ASSERT_EQ(ran.size(), 1u) << out;
        EXPECT_EQ(ran[0].cycles, stepped[1].cycles) << out;
        EXPECT_EQ(ran[0].instructions, stepped[1].instructions) << out;
        EXPECT_EQ(ran[0].time, stepped[1].time) << out;
        EXPECT_EQ(sim.wait(10), 0);
    }
}

TEST(Gdb, StepWithAnInterruptPendingEntersItsHandler) {
    // Timer 1's interrupt (device interrupt 21) set pending in the NVIC.
    expect_session(
        {"break i2c_multi_read", "continue", "set *(unsigned *)0xE000E200 = 0x200000", "stepi", "bt 3", "kill"},
        {"#0 +Timer1IntHandler \\(\\)", "#1 +<signal handler called>", "#2 +.*i2c_multi_read"});
}

TEST(Gdb, CtrlCInterruptsTheRunningBoard) {
    TempDir dir;
    Sim sim(dir, {"--seconds", "100000"});
    const std::string out = gdb(dir, sim, {"continue", "monitor time", "kill"}, NORVALE_ELF, 1000);
    EXPECT_TRUE(has(out, "Program received signal SIGINT")) << out;
    const auto t = times(out);
    ASSERT_EQ(t.size(), 1u) << out;
    EXPECT_GT(t[0].cycles, 0u);
    EXPECT_EQ(sim.wait(10), 0);
}

TEST(Gdb, LoadsASecondImageIntoFlashAndRunsItAfterAReset) {
    expect_session({"load", "monitor reset", "break done", "continue", "x/wx 0x20000100", "info symbol $pc", "kill"},
                   {"Start address 0x0*[0-9a-f]+, load size [0-9]+", "held at reset", "0x20000100:\\s+0x00c0ffee",
                    "done in section .text"},
                   image("second.elf"));
}

TEST(Gdb, DetachLetsTheRunGoOnToItsEnd) {
    TempDir dir;
    Sim sim(dir, {"--seconds", "0.6"});
    const std::string out = gdb(dir, sim, {"break Timer1IntHandler", "continue", "detach"});
    EXPECT_TRUE(has(out, "Breakpoint 1, Timer1IntHandler")) << out;
    EXPECT_EQ(sim.wait(20), 0) << sim.err();
    EXPECT_EQ(sim.out().substr(0, systest::kMarkers.size()), systest::kMarkers);
    EXPECT_GT(systest::value_lines(sim.out()).size(), 100u);
    EXPECT_TRUE(has(sim.err(), "detached; the run goes on")) << sim.err();
}

TEST(Gdb, RunWithStopsIsTheRunWithout) {
    TempDir dir;
    const std::string out = debugged_run_against_plain(
        dir, {"break Timer1IntHandler", "continue", "continue", "delete", "watch disp[1]", "continue", "continue",
              "delete", "stepi", "stepi", "stepi", "nexti", "break i2c_multi_read", "continue", "rwatch ::data[0]",
              "continue", "delete", "break UARTprintf", "continue", "next", "next", "finish", "delete", "continue"});
    EXPECT_TRUE(has(out, "Old value = [0-9]+\\s+New value = [0-9]+")) << out;
    EXPECT_TRUE(has(out, "Hardware read watchpoint [0-9]+: ::data\\[0\\]\\s+Value = ")) << out;
}

}  // namespace
}  // namespace gdbtest
