#include "devices/eeprom.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "devices/flash_ctrl.hpp"

namespace board {
namespace {

struct EepromTest : testing::Test {
    Clock clock;
    Eeprom ee{clock};
    std::uint32_t rd(std::uint32_t off) { return ee.read(off, 4); }
    void wr(std::uint32_t off, std::uint32_t v) { ee.write(off, v, 4); }
    void run_for(Picos t) { clock.run_until(clock.now() + t); }
};

// Words at block:offset, the offset stepping on with EERDWRINC, WORKING for
// the 50 us of each store, contents kept across a reset.
TEST_F(EepromTest, WordsByBlockAndOffsetWithTheWriteTimeAndKeptAcrossReset) {
    EXPECT_EQ(rd(Eeprom::kSize), 0x00200200u);
    EXPECT_EQ(rd(Eeprom::kRdWr), 0xFFFFFFFFu);  // erased
    wr(Eeprom::kBlock, 3);
    wr(Eeprom::kOffset, 15);
    wr(Eeprom::kRdWrInc, 0x11111111u);
    EXPECT_EQ(rd(Eeprom::kDone) & 1u, 1u);
    run_for(Eeprom::kWriteTime - 1);
    EXPECT_EQ(rd(Eeprom::kDone) & 1u, 1u);
    run_for(1);
    EXPECT_EQ(rd(Eeprom::kDone), 0u);
    EXPECT_EQ(rd(Eeprom::kOffset), 0u);  // 15 wraps to 0
    wr(Eeprom::kRdWrInc, 0x22222222u);
    run_for(Eeprom::kWriteTime);
    wr(Eeprom::kOffset, 15);
    EXPECT_EQ(rd(Eeprom::kRdWrInc), 0x11111111u);
    EXPECT_EQ(rd(Eeprom::kRdWrInc), 0x22222222u);
    EXPECT_EQ(rd(Eeprom::kOffset), 1u);
    EXPECT_EQ(ee.words()[3 * 16 + 15], 0x11111111u);
    EXPECT_EQ(ee.words()[3 * 16 + 0], 0x22222222u);
    ee.reset();
    EXPECT_EQ(rd(Eeprom::kBlock), 0u);
    EXPECT_EQ(ee.words()[3 * 16 + 15], 0x11111111u);
    EXPECT_TRUE(ee.log().entries().empty());
}

// Misuse: a store while WORKING, a block beyond the last; a read-only block
// refuses stores with NOPERM.
TEST_F(EepromTest, StoresWhileWorkingBeyondTheLastBlockOrToAProtectedBlock) {
    wr(Eeprom::kRdWr, 1);
    wr(Eeprom::kRdWr, 2);  // WORKING: ignored
    wr(Eeprom::kBlock, 32);
    run_for(Eeprom::kWriteTime);
    EXPECT_EQ(ee.words()[0], 1u);
    wr(Eeprom::kBlock, 32);
    EXPECT_EQ(rd(Eeprom::kBlock), 0u);
    EXPECT_EQ(ee.log().total(), 3u);
    wr(Eeprom::kBlock, 5);
    wr(Eeprom::kProt, 2);
    wr(Eeprom::kRdWr, 7);
    EXPECT_EQ(rd(Eeprom::kDone), Eeprom::NoPerm::mask);
    EXPECT_EQ(ee.words()[5 * 16], 0xFFFFFFFFu);
    wr(Eeprom::kBlock, 6);
    EXPECT_EQ(rd(Eeprom::kProt), 0u);
    wr(Eeprom::kRdWr, 7);
    EXPECT_EQ(rd(Eeprom::kDone), Eeprom::Working::mask);
}

struct FlashTest : testing::Test {
    Clock clock;
    FlashCtrl fc{clock};
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(FlashCtrl::kFlashSize, 0xFF);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> changes;
    FlashTest() {
        fc.attach(flash, [this](std::uint32_t a, std::uint32_t n) { changes.emplace_back(a, n); });
    }
    std::uint32_t rd(std::uint32_t off) { return fc.read(off, 4); }
    void wr(std::uint32_t off, std::uint32_t v) { fc.write(off, v, 4); }
    std::uint32_t word(std::uint32_t a) {
        std::uint32_t v;
        std::memcpy(&v, flash.data() + a, 4);
        return v;
    }
    void run_for(Picos t) { clock.run_until(clock.now() + t); }
};

// A word programmed (bits only cleared) in 50 us, WRITE reading 1 until then;
// a 1 KiB page erased in 10 ms; the buffered write of the FWBVAL words; the
// programming-done status and its clearing through FCMISC.
TEST_F(FlashTest, ProgramEraseAndBufferedWriteWithTheirTimes) {
    wr(FlashCtrl::kFma, 0x3F004);
    wr(FlashCtrl::kFmd, 0x12345678);
    wr(FlashCtrl::kFmc, 0xA4420001);
    EXPECT_EQ(rd(FlashCtrl::kFmc), 1u);
    run_for(FlashCtrl::kWordTime - 1);
    EXPECT_EQ(word(0x3F004), 0xFFFFFFFFu);
    run_for(1);
    EXPECT_EQ(rd(FlashCtrl::kFmc), 0u);
    EXPECT_EQ(word(0x3F004), 0x12345678u);
    EXPECT_EQ(rd(FlashCtrl::kFcris), FlashCtrl::Pris::mask);
    wr(FlashCtrl::kFcmisc, FlashCtrl::Pris::mask);
    EXPECT_EQ(rd(FlashCtrl::kFcris), 0u);
    // Programming again only clears bits.
    wr(FlashCtrl::kFmd, 0xFFFF0000);
    wr(FlashCtrl::kFmc, 0xA4420001);
    run_for(FlashCtrl::kWordTime);
    EXPECT_EQ(word(0x3F004), 0x12340000u);
    // The page erase.
    wr(FlashCtrl::kFma, 0x3F3FC);
    wr(FlashCtrl::kFmc, 0xA4420002);
    run_for(FlashCtrl::kPageEraseTime - 1);
    EXPECT_EQ(rd(FlashCtrl::kFmc), 2u);
    run_for(1);
    EXPECT_EQ(word(0x3F004), 0xFFFFFFFFu);
    // The buffer: words 1 and 31 of the 128-byte row at FMA.
    wr(FlashCtrl::kFwb + 4, 0xAAAA5555);
    wr(FlashCtrl::kFwb + 124, 0x0);
    EXPECT_EQ(rd(FlashCtrl::kFwbVal), 0x80000002u);
    wr(FlashCtrl::kFma, 0x3F080);
    wr(FlashCtrl::kFmc2, 0xA4420001);
    run_for(2 * FlashCtrl::kWordTime);
    EXPECT_EQ(word(0x3F084), 0xAAAA5555u);
    EXPECT_EQ(word(0x3F0FC), 0u);
    EXPECT_EQ(word(0x3F080), 0xFFFFFFFFu);
    EXPECT_EQ(rd(FlashCtrl::kFwbVal), 0u);
    EXPECT_EQ(fc.pages(), std::vector<std::uint32_t>{0x3F000});
    EXPECT_TRUE(fc.log().entries().empty());
}

// Without the key, or during an operation, a store to FMC is ignored and
// reported.
TEST_F(FlashTest, StoresWithoutTheKeyOrWhileBusyAreIgnored) {
    wr(FlashCtrl::kFma, 0x100);
    wr(FlashCtrl::kFmd, 0);
    wr(FlashCtrl::kFmc, 0x00000001);
    EXPECT_EQ(rd(FlashCtrl::kFmc), 0u);
    wr(FlashCtrl::kFmc, 0xA4420002);
    wr(FlashCtrl::kFmc, 0xA4420001);
    run_for(FlashCtrl::kPageEraseTime);
    EXPECT_EQ(word(0x100), 0xFFFFFFFFu);
    EXPECT_EQ(fc.log().total(), 2u);
}

}  // namespace
}  // namespace board
