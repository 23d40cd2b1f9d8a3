// Cycle costs and classification of Thumb-2 blocks.
#include "core/thumb.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace board {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<std::uint16_t> halfwords) {
    std::vector<std::uint8_t> v;
    for (auto h : halfwords) {
        v.push_back(static_cast<std::uint8_t>(h & 0xFF));
        v.push_back(static_cast<std::uint8_t>(h >> 8));
    }
    return v;
}

TEST(Thumb, BlockCostsAndKinds) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> code;
        std::uint32_t cycles, penalty, instructions;
        bool store, fp, idle;
        bool pure = false;
    };
    const Case cases[] = {
        // subs r0, #1; bne .-2: the delay loop, three cycles a turn when taken
        {"delay loop", bytes({0x3801, 0xD1FD}), 2, 1, 2, false, false, false},
        // ldr r1, [r0]; tst r1, #... (cmp r1, #0); beq
        {"poll loop", bytes({0x6801, 0x2900, 0xD0FC}), 4, 1, 3, false, false, false, true},
        // push {r4, lr}; bl (32-bit)
        {"push and call", bytes({0xB510, 0xF000, 0xF800}), 4, 1, 2, true, false, false},
        // pop {r4, pc}: indirect branch
        {"pop pc", bytes({0xBD10}), 3, 2, 1, false, false, false},
        // vadd.f32 s1, s0, s0; bx lr
        {"fp", bytes({0xEE70, 0x0A00, 0x4770}), 2, 2, 2, false, true, false},
        // vstr s0, [r0]
        {"fp store", bytes({0xED80, 0x0A00}), 2, 0, 1, true, true, false},
        // b .
        {"idle", bytes({0xE7FE}), 1, 1, 1, false, false, true},
        // str.w r1, [r0, #4]; ldr.w r2, [r0]
        {"wide load/store", bytes({0xF8C0, 0x1004, 0xF8D0, 0x2000}), 3, 0, 2, true, false, false},
        // ldr r3, [r0, #24]; lsls r3, r3, #26; bmi <self>: a pure polling loop
        {"pure poll", bytes({0x6983, 0x069B, 0xD4FC}), 4, 1, 3, false, false, false, true},
        // ldr r3, [r0]; adds r4, #1; cmp r3, #0; beq <self>: counts its turns in r4
        {"counting poll", bytes({0x6803, 0x3401, 0x2B00, 0xD0FB}), 5, 1, 4, false, false, false, false},
        // ldr r3, [r0]; ands r3, r3... (ands r3, r3, r0 reads r3 after the load: fine); bne to elsewhere
        {"poll leaving elsewhere", bytes({0x6803, 0x4003, 0xD1F0}), 4, 1, 3, false, false, false, false},
        // ldr r0, [r0, #4]: the loaded register is the loop's own base
        {"base overwritten", bytes({0x6840, 0x2800, 0xD1FC}), 4, 1, 3, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const BlockInfo bi = analyse_block(0x100, c.code);
        EXPECT_EQ(bi.cycles, c.cycles);
        EXPECT_EQ(bi.taken_penalty, c.penalty);
        EXPECT_EQ(bi.instructions, c.instructions);
        EXPECT_EQ(bi.has_store, c.store);
        EXPECT_EQ(bi.has_fp, c.fp);
        EXPECT_EQ(bi.idle_loop, c.idle);
        EXPECT_EQ(bi.pure_poll, c.pure);
    }
}

}  // namespace
}  // namespace board
