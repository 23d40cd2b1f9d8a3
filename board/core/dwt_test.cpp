// The DWT's comparator registers as firmware programs them, and the address
// comparators they make for the debugger.
#include "core/dwt.hpp"

#include <gtest/gtest.h>

namespace board {
namespace {

constexpr std::uint32_t kComp = 0x020, kMask = 0x024, kFunction = 0x028;
constexpr std::uint32_t kCycMatch = 1u << 7, kDatavMatch = 1u << 8, kLnk1Ena = 1u << 9;

TEST(Dwt, ComparatorFunctionsKeepTheMatchKindsTheirComparatorHas) {
    Clock clock;
    Dwt dwt(clock);
    struct Case {
        unsigned n;
        std::uint32_t reads;  // after a store of FUNCTION 5 with both match kinds
    } cases[] = {
        {0, 5u | kCycMatch},
        {1, 5u | kDatavMatch | kLnk1Ena},
        {2, 5u},
        {3, 5u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        const std::uint32_t f = kFunction + 0x10 * c.n;
        EXPECT_EQ(dwt.read(f, 4), c.n == 1 ? kLnk1Ena : 0u) << "LNK1ENA reads 1 on comparator 1";
        dwt.write(f, 5u | kCycMatch | kDatavMatch | kLnk1Ena | (1u << 24), 4);
        EXPECT_EQ(dwt.read(f, 4), c.reads);
        dwt.write(f, 0, 4);
        EXPECT_EQ(dwt.read(f, 4), c.n == 1 ? kLnk1Ena : 0u);
    }
    // MASK: up to 15 address bits ignored.
    dwt.write(kMask, 20, 4);
    EXPECT_EQ(dwt.read(kMask, 4), 15u);
    dwt.write(kMask, 0x22, 4);
    EXPECT_EQ(dwt.read(kMask, 4), 2u);
}

TEST(Dwt, AddressComparatorsWhileTracingAndNotDataValueOnes) {
    Clock clock;
    Dwt dwt(clock);
    dwt.write(kComp + 0x10 * 2, 0x20000102, 4);
    dwt.write(kMask + 0x10 * 2, 2, 4);
    dwt.write(kFunction + 0x10 * 2, 6, 4);  // stores
    dwt.write(kComp + 0x10 * 1, 0x20000200, 4);
    dwt.write(kFunction + 0x10 * 1, 5u | kDatavMatch, 4);  // a data value match: no address comparator
    EXPECT_TRUE(dwt.points().empty()) << "TRCENA clear";
    dwt.set_trace_enabled(true);
    const auto points = dwt.points();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].kind, Dwt::Point::Write);
    EXPECT_EQ(points[0].address, 0x20000100u);
    EXPECT_EQ(points[0].length, 4u);
}

}  // namespace
}  // namespace board
