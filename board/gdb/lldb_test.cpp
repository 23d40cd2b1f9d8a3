// The board under LLDB (Debian's lldb, in batch mode) as under gdb: the
// core's registers with the FPU's single and double views, breakpoints,
// stepping, continuing and memory. Skipped where lldb is not installed.
#include "gdb/gdb_harness.hpp"

namespace gdbtest {
namespace {

#define REQUIRE_LLDB()                                                        \
    do {                                                                      \
        if (!on_path("lldb")) GTEST_SKIP() << "lldb is not installed here"; \
    } while (0)

// What LLDB asks that gdb does not, over a raw connection (no lldb needed).
TEST(LldbPackets, RegisterInfoSinglesAndMemoryRegions) {
    TempDir dir;
    Sim sim(dir, {"--seconds", "5"});
    {
        // gdb reads the target description.
        Client gdb(sim.port());
        ASSERT_TRUE(gdb.connected());
        EXPECT_TRUE(has(gdb.request("qSupported:multiprocess+;swbreak+;xmlRegisters=i386"), "qXfer:features:read\\+"));
    }  // hung up: the core stays halted for the next one
    Client c(sim.port());
    ASSERT_TRUE(c.connected());
    // LLDB is given none, and takes its registers one by one.
    EXPECT_FALSE(has(c.request("qSupported:xmlRegisters=i386,arm,mips,arc;multiprocess+"), "qXfer:features"));
    EXPECT_TRUE(has(c.request("qRegisterInfo0"), "^name:r0;bitsize:32;offset:0;.*dwarf:0;generic:arg1;$"));
    EXPECT_TRUE(has(c.request("qRegisterInfof"), "^name:pc;alt-name:r15;bitsize:32;offset:60;.*generic:pc;$"));
    EXPECT_TRUE(has(c.request("qRegisterInfo11"), "^name:d0;bitsize:64;offset:68;encoding:ieee754;.*dwarf:256;"));
    EXPECT_TRUE(has(c.request("qRegisterInfo29"), "^name:s1;bitsize:32;offset:228;.*dwarf:65;invalidate-regs:11;$"));
    EXPECT_TRUE(has(c.request("qRegisterInfo47"), "^name:s31;"));
    EXPECT_EQ(c.request("qRegisterInfo48"), "E45");
    // A single is the half of its d register; writing it keeps the other half.
    EXPECT_EQ(c.request("P11=1122334455667788"), "OK");
    EXPECT_EQ(c.request("p28"), "11223344");
    EXPECT_EQ(c.request("p29"), "55667788");
    EXPECT_EQ(c.request("P29=aabbccdd"), "OK");
    EXPECT_EQ(c.request("p11"), "11223344aabbccdd");
    EXPECT_EQ(c.request("P28=0102"), "E01");
    EXPECT_EQ(c.request("p48"), "E01");
    // The memory map, region by region, and what lies between.
    EXPECT_EQ(c.request("qMemoryRegionInfo:20000010"), "start:20000000;size:8000;permissions:rwx;");
    EXPECT_TRUE(has(c.request("qMemoryRegionInfo:100"), "^start:0;size:[0-9a-f]+;permissions:rx;$"));
    EXPECT_EQ(c.request("qMemoryRegionInfo:fffffff0"), "start:fffffff0;size:10;");
    EXPECT_EQ(c.request("qMemoryRegionInfo:zz"), "E01");
    // Kill: LLDB waits for the exit it caused.
    EXPECT_EQ(c.request("k"), "X09");
    EXPECT_EQ(sim.wait(20), 0) << sim.err();
}

TEST(Lldb, RegistersWithTheSingleAndDoubleViewsOfTheFpu) {
    REQUIRE_LLDB();
    TempDir dir;
    Sim sim(dir, {"--seconds", "5"});
    const LldbRun r = lldb(dir, sim,
                           {"breakpoint set -n main", "process continue", "register write s0 1.5",
                            "register write s1 -0.25", "register write d5 2",
                            "register read s0 s1 s10 s11 s31 d0 d15 fpscr", "register read -f x d0",
                            "register read pc sp lr xpsr msp psp primask basepri faultmask control", "process kill"});
    std::printf("lldb registers session: %.2f s wall\n", r.seconds);
    const std::string& out = r.out;
    EXPECT_TRUE(has(out, "stop reason = breakpoint 1\\.1")) << out;
    EXPECT_TRUE(has(out, "s0 = 1\\.5\n")) << out;
    EXPECT_TRUE(has(out, "s1 = -0\\.25\n")) << out;
    // d5 is s11:s10: 2.0 has its bits in the upper half only.
    EXPECT_TRUE(has(out, "s10 = 0\n")) << out;
    EXPECT_TRUE(has(out, "s11 = 2\n")) << out;
    EXPECT_TRUE(has(out, "s31 = ")) << out;
    EXPECT_TRUE(has(out, "d0 = 0xbe8000003fc00000")) << out;
    for (const char* reg : {"d15", "fpscr", "pc", "sp", "lr", "xpsr", "msp", "psp", "primask", "basepri", "faultmask",
                            "control"}) {
        EXPECT_TRUE(has(out, std::string("\n *") + reg + " = ")) << reg << "\n" << out;
    }
    EXPECT_EQ(sim.wait(20), 0) << sim.err();
}

TEST(Lldb, BreaksStepsContinuesAndReadsMemory) {
    REQUIRE_LLDB();
    TempDir dir;
    Sim sim(dir, {"--seconds", "5"});
    const LldbRun r = lldb(dir, sim,
                           {"breakpoint set -n main", "process continue", "thread step-inst", "thread step-inst",
                            "register read pc", "breakpoint set -n Timer1IntHandler", "process continue",
                            "frame variable", "expression -- disp", "memory read -s4 -fx -c2 &disp", "process continue",
                            "thread backtrace", "process plugin packet monitor backtrace", "process kill"});
    std::printf("lldb break/step/continue/memory session: %.2f s wall\n", r.seconds);
    const std::string& out = r.out;
    EXPECT_TRUE(has(out, "stop reason = breakpoint 1\\.1")) << out;
    EXPECT_TRUE(has(out, "stop reason = instruction step into")) << out;
    EXPECT_TRUE(has(out, "stop reason = breakpoint 2\\.1")) << out;
    EXPECT_TRUE(has(out, "frame #0: 0x[0-9a-f]+ [^`\n]*`(::)?Timer1IntHandler")) << out;
    // The first tick comes after the first samples were decoded (as gdb sees it).
    EXPECT_TRUE(has(out, "232500")) << out;
    EXPECT_TRUE(has(out, "0x[0-9a-f]+: 0x00038c34 0x0012d838")) << out;
    // LLDB 14 knows no exception return (its backtrace ends at the
    // handler): the board's own walk goes through the exception frame.
    EXPECT_TRUE(has(out, "#0 0x0000056a Timer1IntHandler\\+0xA at [a-z_]+\\.[ch]pp:[0-9]+\n"
                         "<exception frame>\n#1 0x[0-9a-f]+ [^\n]+\n(#[0-9]+ [^\n]+\n)*"
                         "#[0-9]+ 0x[0-9a-f]+ main\\+0x[0-9A-F]+ at main\\.cpp:[0-9]+\n"))
        << out;
    EXPECT_EQ(sim.wait(20), 0) << sim.err();
}

}  // namespace
}  // namespace gdbtest
