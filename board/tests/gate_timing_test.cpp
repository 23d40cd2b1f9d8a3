// A clock gate's ready time counted in cycles inside straight-line code, and
// the ROM's system control calls: clock-set in both forms of the clock word,
// clock-get agreeing with the board, the delay at 3 cycles a turn.
#include "harness.hpp"

#include "devices/sysctl.hpp"

namespace systest {
namespace {

std::uint32_t sram_word(board::Board& b, std::uint32_t address) {
    std::uint32_t v = 0;
    EXPECT_TRUE(b.memory().peek(address, &v, 4));
    return v;
}

// Loads of port F's DIR 1, 2, 3 and 4 cycles after its gate is set, in the
// same block and across a boundary: those before the third clock fault, the
// rest answer (a read-back of RCGC, two NOPs, a taken branch are wait enough).
TEST(GateTiming, ReadyThreeClocksAfterTheStoreInsideABlock) {
    board::BoardOptions o;
    o.image = std::string(TEST_IMAGES) + "/gate_timing.elf";
    o.stop_on_fault = false;  // the image's handler steps over each faulting load
    for (const bool fast_forward : {true, false}) {
        SCOPED_TRACE(fast_forward ? "fast-forward" : "no fast-forward");
        o.fast_forward = fast_forward;
        board::Board b(o);
        b.run_for(seconds(0.001));
        EXPECT_EQ(b.cpu().pc(), code_address(b, "done"));
        const std::uint32_t faults = symbol(b, "faults"), faulted = symbol(b, "faulted");
        ASSERT_EQ(sram_word(b, faults), 2u);
        EXPECT_EQ(sram_word(b, faulted), code_address(b, "early_same_block"));
        EXPECT_EQ(sram_word(b, faulted + 4), code_address(b, "early_next_block"));
    }
}

}  // namespace
}  // namespace systest
