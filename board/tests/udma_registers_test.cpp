// The uDMA, the EEPROM and the flash controller driven at register level
// through the bus (as a debugger would store to them) while a small image
// idles: what the controller leaves in memory, in its registers and in the
// interrupt controller's pending bits.
#include "devices/spi_flash.hpp"
#include "devices/ssi.hpp"
#include "devices/udma.hpp"
#include "harness.hpp"

#include <cstring>

namespace systest {
namespace {

constexpr std::uint32_t kSysctl = 0x400FE000u, kUdma = 0x400FF000u, kEeprom = 0x400AF000u, kFlashCtrl = 0x400FD000u;
constexpr std::uint32_t kTable = 0x20001000u, kSrc = 0x20002000u, kDst = 0x20003000u;
constexpr std::uint32_t kIspr0 = 0xE000E200u;
constexpr unsigned kChannel = 30;  // no peripheral under CHMAP 0: a software channel

struct Bus {
    board::Board& b;
    void put(std::uint32_t address, std::uint32_t value) {
        std::uint8_t bytes[4];
        std::memcpy(bytes, &value, 4);
        ASSERT_TRUE(b.memory().debug_write(address, bytes, 4)) << std::hex << address;
    }
    std::uint32_t get(std::uint32_t address) {
        std::uint8_t bytes[4] = {};
        EXPECT_TRUE(b.memory().debug_read(address, bytes, 4)) << std::hex << address;
        std::uint32_t v = 0;
        std::memcpy(&v, bytes, 4);
        return v;
    }
    bool pending(unsigned irq) { return (get(kIspr0 + 4 * (irq / 32)) >> (irq % 32)) & 1u; }
    // Turns on a run-mode gate (RCGC offset) and runs until its block reports ready.
    void ungate(std::uint32_t rcgc, std::uint32_t bit) {
        put(kSysctl + rcgc, get(kSysctl + rcgc) | bit);
        for (int i = 0; i < 1000 && !(get(kSysctl + rcgc + 0x400) & bit); ++i) b.run_for(kUs);
        ASSERT_TRUE(get(kSysctl + rcgc + 0x400) & bit);
    }
};

board::BoardOptions idle_image() {
    board::BoardOptions o;
    o.image = std::string(TEST_IMAGES) + "/svc_storm.elf";
    return o;
}

// Word copy, word increments, 2^arb items a run, `items` in all.
std::uint32_t word_copy(unsigned arb, unsigned items, unsigned mode) {
    return (2u << 30) | (2u << 28) | (2u << 26) | (2u << 24) | (arb << 14) | ((items - 1u) << 4) | mode;
}

struct UdmaBoard {
    board::Board b{idle_image()};
    Bus bus{b};
    std::uint32_t entry = kTable + 16 * kChannel;
    UdmaBoard() {
        b.run_for(10 * kMs);  // the image has made its supervisor calls and waits
        bus.ungate(0x60C, 1u);
        bus.put(kUdma + board::Udma::kCfg, 1);
        bus.put(kUdma + board::Udma::kCtlBase, kTable);
        for (std::uint32_t i = 0; i < 16; ++i) {
            bus.put(kSrc + 4 * i, 0xC0DE0000u + i);
            bus.put(kDst + 4 * i, 0xEEEEEEEEu);
        }
    }
    void program(std::uint32_t src_end, std::uint32_t dst_end, std::uint32_t control) {
        bus.put(entry, src_end);
        bus.put(entry + 4, dst_end);
        bus.put(entry + 8, control);
    }
    unsigned copied() {
        unsigned n = 0;
        while (n < 16 && bus.get(kDst + 4 * n) == 0xC0DE0000u + n) ++n;
        return n;
    }
};

TEST(UdmaRegisters, BasicModeStopsAfterItsArbitrationSizeAndTheNextRequestFinishes) {
    UdmaBoard u;
    Bus& bus = u.bus;
    const std::uint32_t bit = 1u << kChannel;
    // 12 words, 8 a request.
    u.program(kSrc + 4 * 11, kDst + 4 * 11, word_copy(3, 12, board::Udma::kBasic));
    bus.put(kUdma + board::Udma::kEnaSet, bit);
    bus.put(kUdma + board::Udma::kSwReq, bit);
    u.b.run_for(kUs);  // 8 words at 2 clocks each are long done

    EXPECT_EQ(u.copied(), 8u);
    EXPECT_EQ(bus.get(kDst + 4 * 8), 0xEEEEEEEEu);
    // Still enabled, not finished, the entry holding the 4 words left.
    EXPECT_EQ(bus.get(kUdma + board::Udma::kEnaSet) & bit, bit);
    EXPECT_EQ(bus.get(kUdma + board::Udma::kChIs) & bit, 0u);
    EXPECT_EQ(bus.get(u.entry + 8), word_copy(3, 4, board::Udma::kBasic));
    EXPECT_EQ(bus.get(u.entry), kSrc + 4 * 11);
    EXPECT_EQ(bus.get(u.entry + 4), kDst + 4 * 11);
    EXPECT_FALSE(bus.pending(board::Udma::kSoftwareIrq));
    // Nothing moves without a request.
    u.b.run_for(kUs);
    EXPECT_EQ(u.copied(), 8u);

    bus.put(kUdma + board::Udma::kSwReq, bit);
    u.b.run_for(kUs);
    EXPECT_EQ(u.copied(), 12u);
    EXPECT_EQ(bus.get(kDst + 4 * 12), 0xEEEEEEEEu);
    EXPECT_EQ(bus.get(kUdma + board::Udma::kEnaSet) & bit, 0u);
    EXPECT_EQ(bus.get(kUdma + board::Udma::kChIs) & bit, bit);
    // Stopped: XFERMODE 0 and XFERSIZE 0, the rest of the word kept.
    EXPECT_EQ(bus.get(u.entry + 8), word_copy(3, 1, board::Udma::kStop));
    EXPECT_TRUE(bus.pending(board::Udma::kSoftwareIrq));
    EXPECT_FALSE(bus.pending(board::Udma::kErrorIrq));
    EXPECT_EQ(bus.get(kUdma + board::Udma::kErrClr), 0u);
}

TEST(UdmaRegisters, AnAddressOutsideMemoryIsABusErrorThatDisablesTheChannel) {
    struct Case {
        const char* what;
        std::uint32_t src_end, dst_end;
    };
    const Case cases[] = {
        {"source outside memory", 0x30000000u + 4 * 3, kDst + 4 * 3},
        {"destination outside memory", kSrc + 4 * 3, 0x30000000u + 4 * 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UdmaBoard u;
        Bus& bus = u.bus;
        const std::uint32_t bit = 1u << kChannel;
        u.program(c.src_end, c.dst_end, word_copy(2, 4, board::Udma::kAuto));
        ASSERT_EQ(bus.get(kUdma + board::Udma::kErrClr), 0u);
        bus.put(kUdma + board::Udma::kEnaSet, bit);
        bus.put(kUdma + board::Udma::kSwReq, bit);
        u.b.run_for(kUs);

        EXPECT_EQ(bus.get(kUdma + board::Udma::kErrClr), 1u);
        EXPECT_EQ(bus.get(kUdma + board::Udma::kEnaSet) & bit, 0u);
        EXPECT_EQ(bus.get(kUdma + board::Udma::kChIs) & bit, 0u);
        EXPECT_TRUE(bus.pending(board::Udma::kErrorIrq));
        EXPECT_FALSE(bus.pending(board::Udma::kSoftwareIrq));
        EXPECT_EQ(u.copied(), 0u);
        EXPECT_EQ(bus.get(kDst), 0xEEEEEEEEu);
        EXPECT_FALSE(u.b.device("udma").violations().empty());
        // A 1 to ERRCLR clears it; a 0 does not.
        bus.put(kUdma + board::Udma::kErrClr, 0);
        EXPECT_EQ(bus.get(kUdma + board::Udma::kErrClr), 1u);
        bus.put(kUdma + board::Udma::kErrClr, 1);
        EXPECT_EQ(bus.get(kUdma + board::Udma::kErrClr), 0u);

        // The channel works again once enabled with a good entry.
        u.program(kSrc + 4 * 3, kDst + 4 * 3, word_copy(2, 4, board::Udma::kAuto));
        bus.put(kUdma + board::Udma::kEnaSet, bit);
        bus.put(kUdma + board::Udma::kSwReq, bit);
        u.b.run_for(kUs);
        EXPECT_EQ(u.copied(), 4u);
        EXPECT_EQ(bus.get(kUdma + board::Udma::kErrClr), 0u);
        EXPECT_EQ(bus.get(kUdma + board::Udma::kChIs) & bit, bit);
    }
}

// SSI0's transmit requests (channel 11) feed a page program to the serial
// flash: 8-bit frames in SPI mode 3 (SPH = 1, so frames waiting in the FIFO
// follow one another under one chip select), 4 clocks a bit. The controller
// refills the FIFO in bursts of 4 while it is half empty, so the 12 bytes go
// back to back: 12 x 8 bit times from the first, and not before.
TEST(UdmaRegisters, SsiTransmitRequestsFeedTheFlashInOrder) {
    UdmaBoard u;
    Bus& bus = u.bus;
    constexpr std::uint32_t kSsi0 = 0x40008000u, kGpioA = 0x40004000u;
    constexpr unsigned kTx = 11, kSsi0Irq = 7;
    bus.ungate(0x608, 1u);  // GPIO port A
    bus.ungate(0x61C, 1u);  // SSI0
    bus.put(kGpioA + 0x420, bus.get(kGpioA + 0x420) | 0x3Cu);                      // AFSEL PA2-PA5
    bus.put(kGpioA + 0x52C, (bus.get(kGpioA + 0x52C) & ~0x00FFFF00u) | 0x00222200u);  // PCTL: SSI0
    bus.put(kGpioA + 0x51C, bus.get(kGpioA + 0x51C) | 0x3Cu);                      // DEN
    bus.put(kSsi0 + board::Ssi::kCpsr, 2);
    bus.put(kSsi0 + board::Ssi::kCr0, (1u << 8) | (1u << 7) | (1u << 6) | 7u);  // SCR 1, SPH, SPO, 8 bits
    bus.put(kSsi0 + board::Ssi::kCr1, 1u << 1);                                 // SSE
    board::Ssi& ssi = u.b.ssi(0);
    const Picos bit = ssi.bit_time_ps();
    ASSERT_EQ(bit, Picos{4 * 62'500});

    // Write enable, by the processor's path, its own chip select.
    bus.put(kSsi0 + board::Ssi::kDr, 0x06);
    u.b.run_for(20 * bit);
    ASSERT_EQ(bus.get(kSsi0 + board::Ssi::kSr) & 0x10u, 0u);
    const std::uint64_t before = ssi.frames();

    // Page program at 0x0100: the command, its address, 8 data bytes.
    const std::uint8_t bytes[12] = {0x02, 0x00, 0x01, 0x00, 'n', 'o', 'r', 'v', 'a', 'l', 'e', '!'};
    ASSERT_TRUE(u.b.memory().debug_write(kSrc, bytes, sizeof bytes));
    const std::uint32_t entry = kTable + 16 * kTx;
    bus.put(entry, kSrc + sizeof bytes - 1);
    bus.put(entry + 4, kSsi0 + board::Ssi::kDr);
    // DSTINC none, bytes, SRCINC byte, ARBSIZE 4, 12 items, basic.
    bus.put(entry + 8, (3u << 30) | (2u << 14) | ((sizeof bytes - 1u) << 4) | board::Udma::kBasic);
    bus.put(kSsi0 + board::Ssi::kDmaCtl, 2u);  // TXDMAE
    bus.put(kUdma + board::Udma::kEnaSet, 1u << kTx);

    u.b.run_for(10 * 8 * bit);  // no faster than the bits
    EXPECT_EQ(bus.get(kSsi0 + board::Ssi::kSr) & 0x10u, 0x10u);  // BSY
    EXPECT_LT(ssi.frames() - before, 12u);
    u.b.run_for(2 * 8 * bit + 4 * bit);  // and without gaps
    EXPECT_EQ(bus.get(kSsi0 + board::Ssi::kSr) & 0x11u, 0x01u);  // TFE, not BSY
    EXPECT_EQ(ssi.frames() - before, 12u);
    // Nobody reads the receive FIFO: of the 13 words received, 8 fit.
    EXPECT_EQ(ssi.lost_words(), 13u - 8u);
    EXPECT_TRUE(ssi.violations().empty()) << ssi.violations().front();
    EXPECT_TRUE(u.b.device("udma").violations().empty()) << u.b.device("udma").violations().front();

    auto* flash = dynamic_cast<board::SpiFlash*>(ssi.device());
    ASSERT_NE(flash, nullptr);
    EXPECT_EQ(std::string(flash->contents().begin() + 0x100, flash->contents().begin() + 0x108), "norvale!");
    EXPECT_EQ(flash->contents()[0x108], 0xFF);
    EXPECT_EQ(flash->contents()[0xFF], 0xFF);
    // The end of the transfer: CHIS and SSI0's interrupt, the entry stopped.
    EXPECT_EQ(bus.get(kUdma + board::Udma::kChIs) & (1u << kTx), 1u << kTx);
    EXPECT_EQ(bus.get(kUdma + board::Udma::kEnaSet) & (1u << kTx), 0u);
    EXPECT_EQ(board::Udma::XferMode::extract(bus.get(entry + 8)), unsigned{board::Udma::kStop});
    EXPECT_TRUE(bus.pending(kSsi0Irq));
    EXPECT_FALSE(bus.pending(board::Udma::kSoftwareIrq));
}

// A word stored to the EEPROM with EEINT.INT set: after the 50 us write,
// FCRIS.ERIS rises, FCMISC follows FCIM.EMASK, and device interrupt 29 is
// pended only when it is unmasked.
TEST(EepromRegisters, TheDoneInterruptComesThroughTheFlashController) {
    for (const bool masked_in : {false, true}) {
        SCOPED_TRACE(masked_in ? "EMASK set" : "EMASK clear");
        board::Board b(idle_image());
        Bus bus{b};
        b.run_for(kMs);
        bus.ungate(0x658, 1u);
        constexpr unsigned kIrq = 29;
        constexpr std::uint32_t kEris = 1u << 2;
        bus.put(kFlashCtrl + 0x010, masked_in ? kEris : 0u);  // FCIM
        bus.put(kEeprom + 0x040, 1u);                        // EEINT.INT
        bus.put(kEeprom + 0x004, 3u);                        // EEBLOCK
        bus.put(kEeprom + 0x008, 5u);                        // EEOFFSET
        bus.put(kEeprom + 0x010, 0x12345678u);               // EERDWR
        EXPECT_EQ(bus.get(kEeprom + 0x018) & 1u, 1u);        // WORKING
        EXPECT_EQ(bus.get(kFlashCtrl + 0x00C) & kEris, 0u);
        EXPECT_FALSE(bus.pending(kIrq));

        b.run_for(40 * kUs);  // still writing
        EXPECT_EQ(bus.get(kEeprom + 0x018) & 1u, 1u);
        EXPECT_EQ(bus.get(kFlashCtrl + 0x00C) & kEris, 0u);
        EXPECT_FALSE(bus.pending(kIrq));

        b.run_for(20 * kUs);
        EXPECT_EQ(bus.get(kEeprom + 0x018), 0u);
        EXPECT_EQ(bus.get(kEeprom + 0x010), 0x12345678u);
        EXPECT_EQ(bus.get(kFlashCtrl + 0x00C) & kEris, kEris);
        EXPECT_EQ(bus.get(kFlashCtrl + 0x014) & kEris, masked_in ? kEris : 0u);
        EXPECT_EQ(bus.pending(kIrq), masked_in);
        if (masked_in) {
            // FCMISC's w1c clears the status.
            bus.put(kFlashCtrl + 0x014, kEris);
            EXPECT_EQ(bus.get(kFlashCtrl + 0x00C) & kEris, 0u);
            EXPECT_EQ(bus.get(kFlashCtrl + 0x014) & kEris, 0u);
        } else {
            // Unmasking the status already raised interrupts at once.
            bus.put(kFlashCtrl + 0x010, kEris);
            EXPECT_EQ(bus.get(kFlashCtrl + 0x014) & kEris, kEris);
            EXPECT_TRUE(bus.pending(kIrq));
        }
    }
}

}  // namespace
}  // namespace systest
