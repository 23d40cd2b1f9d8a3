// Range checks of the memory map: an address range from an image or from the
// firmware is inside a region only when all of it is, whatever the operands
// (ranges that wrap around the 32-bit address space included).
#include "core/all_clocked.hpp"
#include "core/memory.hpp"

#include <gtest/gtest.h>

#include <array>

namespace board {
namespace {

TEST(MemoryRanges, InsideOnlyWhenAllOfTheRangeIs) {
    struct Case {
        std::uint64_t address, size;
        bool sram, flash;
    };
    const Case cases[] = {
        {0x20000000, 0x8000, true, false},       // all of SRAM
        {0x20007FFC, 4, true, false},            // its last word
        {0x20007FFD, 4, false, false},           // one byte past its end
        {0x20008000, 0, true, false},            // an empty range at its end
        {0x1FFFFFFC, 8, false, false},           // begins before it
        {0xFFFFFFFF, 0x20000001, false, false},  // wraps to 0x20000000 in 32 bits
        {0xFFFFFFFF, 0x20008001, false, false},  // wraps to the end of SRAM
        {0x20000010, 0xFFFFFFF8, false, false},  // wraps back to its start
        {0x20000000, 0x100000000, false, false},
        {0x00000000, 0x40000, false, true},      // all of flash
        {0x0003FFFE, 2, false, true},
        {0x0003FFFE, 4, false, false},
        {0x00000010, 0xFFFFFFF8, false, false},  // wraps to 0x8
        {0xFFFFFFF0, 0x20, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " + " << c.size);
        EXPECT_EQ(MemoryMap::is_sram(c.address, c.size), c.sram);
        EXPECT_EQ(MemoryMap::is_flash(c.address, c.size), c.flash);
    }
}

TEST(MemoryRanges, PeekAndCodeViewsRefuseWrappingRanges) {
    Clock clock;
    AllClocked gates;
    MemoryMap mem(clock, gates);
    mem.sram()[0] = 0x5A;
    std::array<std::uint8_t, 16> out{};
    EXPECT_TRUE(mem.peek(0x20000000, out.data(), 1));
    EXPECT_EQ(out[0], 0x5A);
    EXPECT_TRUE(mem.peek(0x20007FF0, out.data(), 16));
    EXPECT_FALSE(mem.peek(0x20007FF8, out.data(), 16));
    EXPECT_FALSE(mem.peek(0xFFFFFFF8, out.data(), 16));  // would wrap to 0x00000008
    EXPECT_TRUE(mem.peek(0x0100FFF0, out.data(), 16));   // the end of ROM
    EXPECT_FALSE(mem.peek(0x0100FFF8, out.data(), 16));

    EXPECT_EQ(mem.code_at(0x0003FFF0, 16).size(), 16u);
    EXPECT_TRUE(mem.code_at(0x0003FFF8, 16).empty());
    EXPECT_TRUE(mem.code_at(0xFFFFFFF8, 16).empty());    // would wrap into flash
    EXPECT_TRUE(mem.code_at(0x0100FFF8, 0x10000000).empty());
    EXPECT_EQ(mem.code_at(0x01000000, 4).data(), mem.rom().data());
}

}  // namespace
}  // namespace board
