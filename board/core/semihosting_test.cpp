// Semihosting on the board: the calls a test runner makes, their output on
// the board's standard output and error, the exit status of the firmware as
// the board's; the project's firmware self-test passes on the core; without
// --semihosting a BKPT 0xAB is a fault.
#include "gdb/gdb_harness.hpp"

namespace gdbtest {
namespace {

TEST(Semihosting, CallsWriteTheirOutputAndTheExitStatusEndsTheRun) {
    TempDir dir;
    const auto r = systest::run_sim({"--semihosting", "--seconds", "1", image("semihost_calls.elf")}, dir);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(r.out, "to stdout\n!\nwrite0 line\n");
    EXPECT_TRUE(has(r.err, "to stderr\n")) << r.err;
}

TEST(Semihosting, WithoutItABreakpointInstructionIsAFault) {
    TempDir dir;
    const auto r = systest::run_sim({"--seconds", "1", image("semihost_calls.elf")}, dir);
    EXPECT_EQ(r.exit_code, 5) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, "HFSR +0x80000000 +DEBUGEVT")) << r.err;
}

TEST(Semihosting, TheFirmwareSelfTestPassesOnTheBoard) {
    TempDir dir;
    const auto r = systest::run_sim({"--semihosting", "--seconds", "5", FIRMWARE_DIR "/selftest.elf"}, dir);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    // The formatter ends each line with a carriage return and a line feed.
    EXPECT_TRUE(has(r.out, "^ok   decode ordinary: 232500 1235000\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ok   decode first rounded product: 0 16778124\r\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ok   format line feed")) << r.out;
    EXPECT_EQ(systest::count_lines(r.out), 9u) << r.out;
}

}  // namespace
}  // namespace gdbtest
