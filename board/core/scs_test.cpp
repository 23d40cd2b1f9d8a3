// The system control space's registers as firmware sees them: the NVIC's
// bit arrays and priorities, ICSR, AIRCR's key, STIR, and the exception
// state they lead to.
#include "core/scs.hpp"

#include <gtest/gtest.h>

namespace board {
namespace {

constexpr std::uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300, kIpr = 0x400,
                        kIcsr = 0xD04, kAircr = 0xD0C, kShpr = 0xD18, kStir = 0xF00;
constexpr unsigned kDev = exc::kFirstDevice;

struct ScsTest : ::testing::Test {
    Clock clock;
    Scs scs{clock};
};

TEST_F(ScsTest, EnableAndPendingWordsSetAndClearTheOnesStored) {
    scs.write(kIser + 4, 0x00000005, 4);  // interrupts 32 and 34
    EXPECT_TRUE(scs.is_enabled_irq(32));
    EXPECT_FALSE(scs.is_enabled_irq(33));
    EXPECT_EQ(scs.read(kIser + 4, 4), 0x5u);
    EXPECT_EQ(scs.read(kIcer + 4, 4), 0x5u) << "ICER reads the enables";
    // A byte store acts on its lane only: the zeros of the other lanes change nothing.
    scs.write(kIser + 4 + 1, 0x01, 1);  // interrupt 40
    EXPECT_EQ(scs.read(kIser + 4, 4), 0x105u);
    scs.write(kIcer + 4, 0x1, 4);
    EXPECT_EQ(scs.read(kIser + 4, 4), 0x104u);
    // Interrupts the chip does not have read 0 and cannot be enabled.
    scs.write(kIser + 16, 0xFFFFFFFF, 4);
    EXPECT_EQ(scs.read(kIser + 16, 4), (1u << (Scs::kDeviceIrqs - 128)) - 1);
    scs.write(kIser + 28, 0xFFFFFFFF, 4);
    EXPECT_EQ(scs.read(kIser + 28, 4), 0u);

    // Pending: set, read through both words, cleared; taken only when enabled.
    scs.write(kIspr + 4, 0x3, 4);  // 32 and 33, neither enabled
    EXPECT_EQ(scs.read(kIspr + 4, 4), 0x3u);
    EXPECT_EQ(scs.read(kIcpr + 4, 4), 0x3u);
    EXPECT_FALSE(scs.exception_to_take(Scs::kThreadPriority).has_value());
    scs.write(kIser + 4, 0x2, 4);
    EXPECT_EQ(scs.exception_to_take(Scs::kThreadPriority), kDev + 33);
    scs.write(kIcpr + 4, 0x2, 4);
    EXPECT_FALSE(scs.exception_to_take(Scs::kThreadPriority).has_value());
    // A line held high pends its interrupt until it is active.
    scs.set_irq_level(33, true);
    EXPECT_EQ(scs.read(kIspr + 4, 4) & 0x2u, 0x2u);
    scs.on_entry(kDev + 33);
    EXPECT_EQ(scs.read(kIspr + 4, 4) & 0x2u, 0u);
    EXPECT_EQ(scs.read(kIabr + 4, 4), 0x2u);
}

TEST_F(ScsTest, PrioritiesKeepTheirTopThreeBitsAndPriGroupNeedsTheKey) {
    scs.write(kIpr + 5, 0xFF, 1);  // interrupt 5
    EXPECT_EQ(scs.read(kIpr + 4, 4), 0x0000E000u);
    scs.write(kIpr + 8, 0x40A08060, 4);  // interrupts 8-11
    EXPECT_EQ(scs.read(kIpr + 8, 4), 0x40A08060u & 0xE0E0E0E0u);
    EXPECT_EQ(scs.group_priority(kDev + 9), 0x80);
    // The last word holds three interrupts: its fourth byte is not there.
    const std::uint32_t last = kIpr + 4 * ((Scs::kDeviceIrqs - 1) / 4);
    scs.write(last, 0xFFFFFFFF, 4);
    EXPECT_EQ(scs.read(last, 4), 0x00E0E0E0u);
    scs.write(kShpr + 8 + 3, 0xC0, 1);  // SHPR3 byte 3: SysTick
    EXPECT_EQ(scs.group_priority(exc::kSysTick), 0xC0);

    EXPECT_EQ(scs.read(kAircr, 4), 0xFA050000u);
    scs.write(kAircr, 0x00000500, 4);  // no key
    EXPECT_EQ(scs.read(kAircr, 4), 0xFA050000u);
    scs.write(kAircr, 0x05FA0600, 4);  // PRIGROUP 6: one group bit
    EXPECT_EQ(scs.read(kAircr, 4), 0xFA050600u);
    EXPECT_EQ(scs.group_priority(kDev + 9), 0x80);
    EXPECT_EQ(scs.group_priority(kDev + 8), 0x00) << "0x60: subpriority bits only";

    int resets = 0;
    scs.set_reset_request([&] { ++resets; });
    scs.write(kAircr, 0x00000004, 4);
    EXPECT_EQ(resets, 0) << "SYSRESETREQ without the key";
    scs.write(kAircr, 0x05FA0604, 4);
    EXPECT_EQ(resets, 1);
}

TEST_F(ScsTest, IcsrAndStirPendAndClearAndShowWhatIsPending) {
    struct Case {
        std::uint32_t store;
        unsigned exception;
        bool pending;
    } cases[] = {
        {1u << 28, exc::kPendSv, true},  {1u << 27, exc::kPendSv, false}, {1u << 26, exc::kSysTick, true},
        {1u << 25, exc::kSysTick, false}, {1u << 31, exc::kNmi, true},
    };
    for (const auto& c : cases) {
        scs.write(kIcsr, c.store, 4);
        EXPECT_EQ(scs.exception_to_take(Scs::kThreadPriority).has_value(), c.pending) << std::hex << c.store;
        if (c.pending) {
            EXPECT_EQ(scs.exception_to_take(Scs::kThreadPriority), c.exception);
            EXPECT_EQ((scs.read(kIcsr, 4) >> 12) & 0x1FF, c.exception) << "VECTPENDING";
            EXPECT_EQ(scs.read(kIcsr, 4) & c.store, c.store) << "the set bit reads 1";
        }
    }
    scs.reset();
    EXPECT_EQ(scs.read(kIcsr, 4), 1u << 11) << "RETTOBASE, nothing pending";
    scs.write(kIser, 1u << 7, 4);
    scs.write(kStir, 7, 4);
    EXPECT_EQ(scs.exception_to_take(Scs::kThreadPriority), kDev + 7);
    EXPECT_EQ(scs.read(kIcsr, 4), (1u << 22) | ((kDev + 7) << 12) | (1u << 11)) << "ISRPENDING, VECTPENDING";
    scs.write(kStir, Scs::kDeviceIrqs, 4);  // no such interrupt
    EXPECT_EQ(scs.read(kIspr + 4 * 4, 4), 0u);
    EXPECT_TRUE(scs.log().entries().empty());
    // Offsets the block does not have are reported by offset.
    EXPECT_EQ(scs.read(0x008, 4), 0u);
    ASSERT_EQ(scs.log().entries().size(), 1u);
    EXPECT_EQ(scs.log().entries().back().what, "load from unknown offset 0x008 (reads 0)");
}

TEST_F(ScsTest, StateCarriesPrioritiesEnablesAndPendingIntoAnotherScs) {
    scs.write(kIser, 0x30, 4);
    scs.write(kIpr + 4, 0x0000A0C0, 4);  // 4: 0xC0, 5: 0xA0
    scs.write(kIspr, 0x30, 4);
    scs.write(kAircr, 0x05FA0500, 4);
    scs.write(0xD08, 0x00010000, 4);  // VTOR
    StateSaver saver;
    scs.visit_state(saver);
    Clock other_clock;
    Scs other(other_clock);
    StateLoader loader(saver.data());
    other.visit_state(loader);
    ASSERT_TRUE(loader.ok());
    EXPECT_EQ(other.exception_to_take(Scs::kThreadPriority), kDev + 5);
    for (std::uint32_t off : {kIser, kIspr, kIpr + 4, kAircr, 0xD08u}) EXPECT_EQ(other.read(off, 4), scs.read(off, 4));
}

}  // namespace
}  // namespace board
