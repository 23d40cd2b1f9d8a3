// Going back to the start of the recorded history ends as gdb's no-history
// stop (gdb: "No more reverse-execution history."), not as a signal: a
// reverse-continue with nothing to hit on the way, and a reverse step from
// the oldest snapshot.
#include "gdb/gdb_harness.hpp"

namespace gdbtest {
namespace {

TEST(HistoryBegin, GoingBackPastEverythingIsTheNoHistoryStop) {
    TempDir dir;
    Sim sim(dir, {"--seconds", "5"});
    const std::string out = gdb(dir, sim,
                                {"break Timer1IntHandler", "continue", "delete", "reverse-continue", "reverse-stepi",
                                 "kill"});
    EXPECT_TRUE(has(out, "Breakpoint 1, Timer1IntHandler")) << out;
    const auto first = out.find("No more reverse-execution history.");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find("No more reverse-execution history.", first + 1), std::string::npos) << out;
    EXPECT_FALSE(has(out, "SIGTRAP")) << out;
    sim.wait(10);
}

}  // namespace
}  // namespace gdbtest
