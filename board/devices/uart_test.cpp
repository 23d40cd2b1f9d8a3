/*
 * Drives the UART model through its registers on a simulated clock and checks when bytes arrive,
 * what the flags and interrupts show, and how the pins change. The first fixture covers the
 * transmit side: stores to DR become frames, and a byte sink records each delivered byte with its
 * end time. The second covers the receive side: bytes go in through receive_line(), and an
 * interrupt sink records level changes. Nothing moves until a test advances the clock, so expected
 * times are exact picosecond sums from a noted start. Both fixtures need the pins routed and the
 * line configured before a byte can pass.
 */
#include "devices/uart.hpp"

#include "platform.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "devices/gpio.hpp"
#include "devices/sysctl.hpp"

namespace board {
namespace {

void run_to(Clock& clock, Picos t) { clock.run_until(t); }

// Worked out: 64 x 8 + 44 = 556, and 556 x 1e12 / (4 x 16,000,000) = 8,687,500 ps. It divides
// without remainder, so multiples of it are exact and tests may compare times for equality.
constexpr Picos kBit115200 = 8'687'500;  // 16 MHz, divisor 8 + 44/64
constexpr Picos kFrame115200 = 10 * kBit115200;
// 0x60 puts 3 in the word-length field (3 + 5 = 8 data bits) and 0x10 is FEN; parity and the
// second stop bit stay off.
constexpr std::uint32_t kLcrh8N1Fifo = 0x70;
constexpr std::uint32_t kCtlOn = 0x301;  // UARTEN, TXE, RXE

// Keeps what a model draws, in call order. A wire's handle is its index in names and initial, so
// the first wire added is 0.
class RecordingWave : public WaveSink {
public:
    int add_wire(std::string_view name, bool initial_level) override {
        names.emplace_back(name);
        initial.push_back(initial_level);
        return static_cast<int>(names.size()) - 1;
    }
    void change(int wire, bool level, Picos when) override { changes.emplace_back(wire, level, when); }
    std::vector<std::string> names;
    std::vector<bool> initial;
    std::vector<std::tuple<int, bool, Picos>> changes;
};

class UartTest : public ::testing::Test {
protected:
    // The body runs after the members are constructed, so rx and porta are ready when the sink and
    // the pin routing are set up.
    UartTest() {
        uart.set_byte_sink([this](std::uint8_t b, Picos t) { rx.emplace_back(b, t); });
        route_tx();
    }
    // PA0/PA1 to UART0, as the console's pin set-up leaves them.
    void route_tx() {
        // PCTL holds four bits per pin, so 0x11 gives function 1 to pins 0 and 1. The read and
        // mask keep the settings of the other pins, as do the ORs into AFSEL and DEN below.
        porta.write(GpioPort::kPctl, (porta.read(GpioPort::kPctl, 4) & ~0xFFu) | 0x11u, 4);
        porta.write(GpioPort::kAfsel, porta.read(GpioPort::kAfsel, 4) | 0x03u, 4);
        porta.write(GpioPort::kDen, porta.read(GpioPort::kDen, 4) | 0x03u, 4);
    }
    // The order matters. Clearing CTL first keeps the stores that follow from being recorded as
    // violations; LCRH comes after IBRD and FBRD because its store latches them; CTL comes last so
    // that bytes already queued start with the new settings.
    void configure(std::uint32_t cc = Uart::kCcPiosc, std::uint32_t ibrd = 8, std::uint32_t fbrd = 44,
                   std::uint32_t lcrh = kLcrh8N1Fifo, std::uint32_t ctl = kCtlOn) {
        uart.write(Uart::kCtl, 0, 4);
        uart.write(Uart::kCc, cc, 4);
        uart.write(Uart::kIbrd, ibrd, 4);
        uart.write(Uart::kFbrd, fbrd, 4);
        uart.write(Uart::kLcrh, lcrh, 4);
        uart.write(Uart::kCtl, ctl, 4);
    }
    // Stores without looking at TXFF, so from idle with the FIFO on it can take at most 17
    // characters before bytes are lost. The cast keeps a negative char from spreading its sign
    // into the upper bits of the word.
    void send(const std::string& s) {
        for (char c : s) uart.write(Uart::kDr, static_cast<std::uint8_t>(c), 4);
    }
    [[nodiscard]] std::uint32_t fr() { return uart.read(Uart::kFr, 4); }
    [[nodiscard]] std::string received() const {
        std::string s;
        for (const auto& [b, t] : rx) s.push_back(static_cast<char>(b));
        return s;
    }

    // Declaration order is construction order: sysctl and porta take the clock, and uart takes the
    // clock, both clock sources and the port, so uart must come after them.
    Clock clock;
    SysCtl sysctl{clock, platform_gates()};
    GpioPort porta{clock, 'A'};
    // TX is pin 1 of port A under function 1. No RX port is given, so the receive line counts as
    // routed in this fixture.
    Uart uart{clock, sysctl.sysclk(), sysctl.piosc(), {&porta, 1, 1}};
    std::vector<std::pair<std::uint8_t, Picos>> rx;
};

TEST_F(UartTest, ResetRegisters) {
    // 0x90 is TXFE (0x80) plus RXFE (0x10): both FIFOs empty and the line idle.
    EXPECT_EQ(fr(), 0x90u);
    EXPECT_EQ(uart.read(Uart::kCtl, 4), 0x300u);
    EXPECT_EQ(uart.read(Uart::kIbrd, 4), 0u);
    EXPECT_EQ(uart.read(Uart::kLcrh, 4), 0u);
    EXPECT_EQ(uart.read(Uart::kCc, 4), 0u);
    EXPECT_EQ(uart.read(Uart::kDr, 4), 0u);
    EXPECT_EQ(uart.read(Uart::kRsr, 4), 0u);
    EXPECT_EQ(uart.read(Uart::kIm, 4), 0u);
    EXPECT_EQ(uart.read(Uart::kIfls, 4), 0x12u);  // both levels at half the FIFO
    // Of the sixteen ones stored, just bits 4 to 10 (0x7F0) are kept.
    uart.write(Uart::kIm, 0xFFFF, 4);
    EXPECT_EQ(uart.read(Uart::kIm, 4), Uart::kIntMask);
    // A byte load at offset 1 returns bits 15:8 of the register: 0x300 gives 0x03.
    EXPECT_EQ(uart.read(Uart::kCtl + 1, 1), 0x03u);
    // A DR load takes a byte out of the receive FIFO, so repeating it can give another result; an
    // FR load changes nothing.
    EXPECT_FALSE(uart.read_is_stable(Uart::kDr));
    EXPECT_TRUE(uart.read_is_stable(Uart::kFr));
    // Register widths.
    uart.write(Uart::kIbrd, 0x12345678, 4);
    // The stores show the fields' widths: IBRD keeps 16 bits (0x5678), FBRD 6 bits (0x3F) and CC 4
    // bits (0xF5 becomes 5).
    uart.write(Uart::kFbrd, 0xFF, 4);
    uart.write(Uart::kCc, 0xF5, 4);
    EXPECT_EQ(uart.read(Uart::kIbrd, 4), 0x5678u);
    EXPECT_EQ(uart.read(Uart::kFbrd, 4), 0x3Fu);
    EXPECT_EQ(uart.read(Uart::kCc, 4), 5u);
}

TEST_F(UartTest, ConsoleFramesAt115200From16MHzBackToBack) {
    configure();
    // A start other than zero shows that frame times count from the store and not from the clock's
    // origin.
    const Picos t0 = 1'000'000;
    run_to(clock, t0);
    send("ABC");
    EXPECT_EQ(fr(), Uart::kFrBusy | Uart::kFrRxfe);  // two waiting, one on the line
    EXPECT_EQ(uart.tx_fifo_level(), 2u);
    // One picosecond before the first frame ends nothing may have been delivered, which pins the
    // delivery to the exact end of the frame.
    run_to(clock, t0 + kFrame115200 - 1);
    EXPECT_TRUE(rx.empty());
    run_to(clock, t0 + 3 * kFrame115200);
    ASSERT_EQ(rx.size(), 3u);
    EXPECT_EQ(rx[0], std::make_pair(std::uint8_t{'A'}, t0 + kFrame115200));
    EXPECT_EQ(rx[1], std::make_pair(std::uint8_t{'B'}, t0 + 2 * kFrame115200));
    EXPECT_EQ(rx[2], std::make_pair(std::uint8_t{'C'}, t0 + 3 * kFrame115200));
    EXPECT_EQ(fr(), 0x90u);
    EXPECT_EQ(uart.sent_bytes(), 3u);

    const auto s = uart.line_settings();
    // 1e12 / 8,687,500 = 115,107.9. The divisor has steps of 1/64, so the real rate is slightly
    // off the nominal 115,200.
    EXPECT_NEAR(s.baud, 115'107.9, 0.1);
    EXPECT_EQ(s.data_bits, 8u);
    EXPECT_EQ(s.parity, 'N');
    EXPECT_EQ(s.stop_bits, 1u);
    EXPECT_EQ(s.source_hz, 16'000'000u);
    EXPECT_TRUE(s.fifo);
    EXPECT_EQ(uart.bit_time_ps(), kBit115200);
    EXPECT_EQ(uart.frame_time_ps(), kFrame115200);
    EXPECT_TRUE(uart.violations().empty());
}

// One set of line settings with the results expected from it. The times are written out as numbers
// instead of being computed by the model, so an error in its formula cannot hide.
struct LineCase {
    const char* what;
    std::uint32_t rcc;  // 0: system clock left at reset
    std::uint32_t cc, ibrd, fbrd, lcrh, ctl;
    Picos bit_ps;
    Picos frame_ps;
    unsigned data_bits;
    char parity;
    unsigned stop_bits;
    std::uint64_t source_hz;
};

TEST_F(UartTest, FrameLengthAndTimingPerLineSettings) {
    // Frame lengths count start, data, parity and stop bits: 0x7E gives 1 + 8 + 1 + 2 = 12, 0x42
    // gives 1 + 7 + 1 + 1 = 10, 0x86 gives 8 and 0xA2 gives 9. With SPS and PEN set the parity bit
    // is fixed, and EPS selects its value: 0 when set (0x86), 1 when clear (0xA2). For 9600 baud,
    // 64 x 104 + 11 = 6667 and 6667 x 1e12 / 64,000,000 = 104,171,875 ps.
    const LineCase cases[] = {
        {"8N1 PIOSC", 0, 5, 8, 44, 0x70, kCtlOn, 8'687'500, 86'875'000, 8, 'N', 1, 16'000'000},
        {"8E2", 0, 5, 8, 44, 0x7E, kCtlOn, 8'687'500, 12 * 8'687'500, 8, 'E', 2, 16'000'000},
        {"7O1", 0, 5, 8, 44, 0x42, kCtlOn, 8'687'500, 10 * 8'687'500, 7, 'O', 1, 16'000'000},
        {"5 bits, stick parity 0", 0, 5, 8, 44, 0x86, kCtlOn, 8'687'500, 8 * 8'687'500, 5, 'S', 1, 16'000'000},
        {"6 bits, stick parity 1", 0, 5, 8, 44, 0xA2, kCtlOn, 8'687'500, 9 * 8'687'500, 6, 'M', 1, 16'000'000},
        {"9600 baud", 0, 5, 104, 11, 0x70, kCtlOn, 104'171'875, 1'041'718'750, 8, 'N', 1, 16'000'000},
        {"high-speed divide by 8", 0, 5, 8, 44, 0x70, kCtlOn | Uart::kCtlHse, 4'343'750, 43'437'500, 8, 'N', 1,
         16'000'000},
        {"system clock at reset", 0, 0, 8, 44, 0x70, kCtlOn, 8'687'500, 86'875'000, 8, 'N', 1, 16'000'000},
        // 30 kHz: bit = 8,333,333.33 x 64 ps; edges rounded from the frame
        // start, not accumulated bit by bit.
        {"system clock from LFIOSC", 0x078E3AF1, 0, 1, 0, 0x70, kCtlOn, 533'333'333, 5'333'333'333, 8, 'N', 1,
         30'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rx.clear();
        // Undoes a clock setting made by an earlier case, so a case with rcc 0 starts from the
        // system clock's reset rate.
        sysctl.reset();
        if (c.rcc != 0) sysctl.write(SysCtl::kRcc, c.rcc, 4);
        configure(c.cc, c.ibrd, c.fbrd, c.lcrh, c.ctl);
        const Picos t0 = clock.now() + 1000;
        run_to(clock, t0);
        uart.write(Uart::kDr, 0xD5, 4);
        run_to(clock, t0 + c.frame_ps);
        ASSERT_EQ(rx.size(), 1u);
        EXPECT_EQ(rx[0].second, t0 + c.frame_ps);
        // The byte is cut to the word length: 0xD5 arrives as 0x55 with 7 bits and as 0x15 with 6
        // or 5 bits.
        EXPECT_EQ(rx[0].first, 0xD5 & ((1u << c.data_bits) - 1));
        EXPECT_EQ(uart.bit_time_ps(), c.bit_ps);
        EXPECT_EQ(uart.frame_time_ps(), c.frame_ps);
        const auto s = uart.line_settings();
        EXPECT_EQ(s.data_bits, c.data_bits);
        EXPECT_EQ(s.parity, c.parity);
        EXPECT_EQ(s.stop_bits, c.stop_bits);
        EXPECT_EQ(s.source_hz, c.source_hz);
    }
}

TEST_F(UartTest, SystemClockSourceFollowsThePllButPioscDoesNot) {
    // The switch takes two stores: bit 11 stays set while the PLL gets its lock delay, and the
    // second store clears it. The check that follows confirms 50 MHz, on which the frame times
    // below depend.
    sysctl.write(SysCtl::kRcc, 0x01C00540 | (1u << 11), 4);
    run_to(clock, SysCtl::kPllLockDelay);
    sysctl.write(SysCtl::kRcc, 0x01C00540, 4);
    ASSERT_EQ(sysctl.sysclk_hz(), 50'000'000u);

    // 50 MHz / (16 x (27 + 8/64)): bit = 1736 x 1e12 / 2e8 ps.
    configure(Uart::kCcSysClk, 27, 8);
    Picos t0 = clock.now();
    uart.write(Uart::kDr, 'x', 4);
    // 64 x 27 + 8 = 1736, and 1736 x 1e12 / 200,000,000 = 8,680,000 ps per bit, ten bits to the
    // frame.
    run_to(clock, t0 + 10 * 8'680'000);
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].second, t0 + 10 * 8'680'000);

    // The console's own source keeps 115200 whatever the system clock.
    configure(Uart::kCcPiosc, 8, 44);
    t0 = clock.now();
    uart.write(Uart::kDr, 'y', 4);
    run_to(clock, t0 + kFrame115200);
    ASSERT_EQ(rx.size(), 2u);
    EXPECT_EQ(rx[1].second, t0 + kFrame115200);
}

TEST_F(UartTest, StoreWhileFullIsLost) {
    struct Case {
        std::uint32_t lcrh;
        unsigned accepted;  // bytes taken at once: the shift register plus the FIFO
    };
    // With FEN set (0x70) the capacity is 16 + 1 = 17 bytes; without it (0x60) one waiting byte
    // and the one being shifted make 2.
    for (const Case c : {Case{0x70, 17}, Case{0x60, 2}}) {
        SCOPED_TRACE(c.lcrh);
        rx.clear();
        uart.reset();
        configure(Uart::kCcPiosc, 8, 44, c.lcrh);
        // reset() keeps the counters, so the second case must measure its losses against a
        // starting value.
        const std::uint64_t lost_before = uart.lost_bytes();
        const Picos t0 = clock.now();
        for (unsigned i = 0; i < c.accepted; ++i) {
            // TXFF is read before each store, which shows that the flag comes on after exactly the
            // accepted number of bytes and not earlier.
            EXPECT_EQ(fr() & Uart::kFrTxff, 0u) << i;
            uart.write(Uart::kDr, i, 4);
        }
        EXPECT_NE(fr() & Uart::kFrTxff, 0u);
        EXPECT_EQ(fr() & Uart::kFrTxfe, 0u);
        uart.write(Uart::kDr, 0xEE, 4);
        uart.write(Uart::kDr, 0xEF, 4);
        EXPECT_EQ(uart.lost_bytes() - lost_before, 2u);
        // Running for just the accepted number of frames also checks that the two lost bytes took
        // no time on the line and left no gap.
        run_to(clock, t0 + c.accepted * kFrame115200);
        ASSERT_EQ(rx.size(), c.accepted);
        for (unsigned i = 0; i < c.accepted; ++i) {
            EXPECT_EQ(rx[i].first, i);
            EXPECT_EQ(rx[i].second, t0 + (i + 1) * kFrame115200);
        }
    }
}

// A writer that waits while TXFF is set (as the console output does) loses
// nothing and keeps the line busy frame after frame.
TEST_F(UartTest, WriterWaitingOnTxffKeepsTheLineFull) {
    configure();
    // 28 characters, more than the 17 that fit at once, so the writer below has to wait for room.
    // Each wait steps to the next clock event; a full FIFO here means a frame is on the line, so
    // there is an event to step to and the loop ends.
    const std::string text = "\x1b[H0;0 value=231250 1234567 ";
    const Picos t0 = clock.now();
    for (char ch : text) {
        while (fr() & Uart::kFrTxff) run_to(clock, clock.next_event());
        uart.write(Uart::kDr, static_cast<std::uint8_t>(ch), 4);
    }
    run_to(clock, t0 + text.size() * kFrame115200);
    EXPECT_EQ(received(), text);
    EXPECT_EQ(uart.lost_bytes(), 0u);
    for (std::size_t i = 0; i < rx.size(); ++i) EXPECT_EQ(rx[i].second, t0 + (i + 1) * kFrame115200);
}

// Fills and drains of every size, so that the FIFO's oldest byte sits at
// every place of its store in turn: FR shows full and empty exactly when a
// writer would see them, and the line carries every byte once, in order.
TEST_F(UartTest, FifoFlagsAndOrderOverManyFillsAndDrains) {
    configure();
    unsigned written = 0;
    std::size_t seen = 0;
    // Works out the expected FIFO level without asking the UART: bytes stored minus bytes
    // delivered, less one for the shift register. With 5 stored and 2 delivered, 3 are outstanding
    // and 2 wait.
    const auto waiting = [&] {
        // Bytes stored and not yet at the sink, less the one on the line.
        const unsigned out = written - static_cast<unsigned>(rx.size());
        return out == 0 ? 0u : out - 1;
    };
    const auto check_flags = [&](const char* when) {
        SCOPED_TRACE(std::string(when) + ", byte " + std::to_string(written));
        const std::uint32_t f = fr();
        const unsigned w = waiting();
        EXPECT_EQ((f & Uart::kFrTxff) != 0, w == Uart::kFifoDepth);
        EXPECT_EQ((f & Uart::kFrTxfe) != 0, w == 0);
        // BUSY must stay set until the last stored byte has been delivered, including while the
        // FIFO is already empty and the final byte is still shifting.
        EXPECT_EQ((f & Uart::kFrBusy) != 0, written != rx.size());
    };
    // The two step sizes follow different cycles, 1 to 18 attempted stores and 0 to 8 frames, so
    // fills and drains meet in many combinations and the ring's head moves through its places.
    for (unsigned round = 0; round < 40; ++round) {
        // Up to 17 stores (the FIFO and the shift register), stopping at TXFF.
        for (unsigned k = 0; k < (round * 7) % 18 + 1 && (fr() & Uart::kFrTxff) == 0; ++k) {
            uart.write(Uart::kDr, written & 0xFFu, 4);
            ++written;
            check_flags("after a store");
        }
        // Then 0 to 8 frames go out.
        for (unsigned k = 0; k < (round * 5) % 9; ++k) {
            // Stores happen without the clock moving and the clock moves by whole frames, so each
            // check falls exactly on a frame's end, where the flags change.
            run_to(clock, clock.now() + kFrame115200);
            check_flags("after a frame");
        }
    }
    // At most 17 bytes can be outstanding, so 17 frames are enough to empty the transmitter.
    run_to(clock, clock.now() + 17 * kFrame115200);
    check_flags("drained");
    EXPECT_EQ(fr() & (Uart::kFrTxfe | Uart::kFrTxff | Uart::kFrBusy), Uart::kFrTxfe);
    EXPECT_EQ(uart.lost_bytes(), 0u);
    ASSERT_EQ(rx.size(), written);
    // Byte values wrap at 256 as the stored counter did; comparing by position finds a lost,
    // repeated or swapped byte.
    for (; seen < rx.size(); ++seen) EXPECT_EQ(rx[seen].first, seen & 0xFFu) << seen;
}

// A state saved with both FIFOs part full (their oldest entries past the
// start of their stores) and loaded into another UART: the same bytes come
// out of each, in the same order, at the same times.
TEST_F(UartTest, SavedStateKeepsBothFifosInOrder) {
    configure(Uart::kCcPiosc, 8, 44, kLcrh8N1Fifo, kCtlOn | Uart::kCtlLbe);
    // Loopback: what is sent lands in the receive FIFO. Five frames in and
    // read back, then twelve bytes stored, of which five have gone round.
    send("01234");
    run_to(clock, clock.now() + 5 * kFrame115200);
    // Reading the five bytes back empties the receive FIFO and leaves its head at place 5, so the
    // saved entries do not begin at place 0.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(uart.read(Uart::kDr, 4), static_cast<std::uint32_t>('0' + i));
    send("abcdefghijkl");
    run_to(clock, clock.now() + 5 * kFrame115200);
    ASSERT_EQ(uart.rx_fifo_level(), 5u);
    ASSERT_EQ(uart.tx_fifo_level(), 6u);  // "f" on the line, "ghijkl" waiting

    // The state is a plain sequence of fields, so clock and UART must be loaded in the order in
    // which they are saved here.
    StateSaver saver;
    clock.visit_state(saver);
    uart.visit_state(saver);

    // The second board's SysCtl and port stay at reset. That is enough because the bit clock comes
    // from the PIOSC, and looped-back frames do not use the TX pin.
    Clock clock2;
    SysCtl sysctl2{clock2, platform_gates()};
    GpioPort porta2{clock2, 'A'};
    Uart uart2{clock2, sysctl2.sysclk(), sysctl2.piosc(), {&porta2, 1, 1}};
    StateLoader loader(saver.data());
    clock2.visit_state(loader);
    uart2.visit_state(loader);
    // Called after both states are loaded and before the clock runs again, since the restored
    // frame depends on the clock's events.
    clock2.finish_restore();
    ASSERT_TRUE(loader.ok());

    // Seven frames are left, the one on the line and six waiting, so eight cover them. With the
    // five bytes already received that makes 12, which fits the receive FIFO without an overrun.
    for (auto* c : {&clock, &clock2}) run_to(*c, c->now() + 8 * kFrame115200);
    for (auto* u : {&uart, &uart2}) {
        std::string got;
        while ((u->read(Uart::kFr, 4) & Uart::kFrRxfe) == 0) got.push_back(static_cast<char>(u->read(Uart::kDr, 4)));
        EXPECT_EQ(got, "abcdefghijkl");
        EXPECT_EQ(u->read(Uart::kFr, 4) & (Uart::kFrTxfe | Uart::kFrBusy), Uart::kFrTxfe);
    }
}

// A saved state with more bytes waiting in a FIFO than it holds, each
// field otherwise well formed, is refused.
TEST_F(UartTest, LoadingMoreBytesThanAFifoHoldsFails) {
    // Saves as StateSaver does, noting where each FIFO's count lies.
    class Locating final : public StateVisitor {
    public:
        // Answering false makes visit_state() treat this visitor as a save, so the UART hands over
        // its values instead of taking new ones.
        [[nodiscard]] bool loading() const override { return false; }
        void bytes(std::string_view name, void* data, std::size_t size) override {
            // Keeps the offset of the first field under a name. For a FIFO that is its count,
            // which comes ahead of its entries.
            if (!at.contains(std::string(name))) at[std::string(name)] = out.size();
            const auto* p = static_cast<const std::uint8_t*>(data);
            out.insert(out.end(), p, p + size);
        }
        std::vector<std::uint8_t> out;
        std::map<std::string, std::size_t> at;
    };
    for (const char* fifo : {"tx_fifo", "rx_fifo"}) {
        SCOPED_TRACE(fifo);
        Locating saved;
        uart.visit_state(saved);
        ASSERT_TRUE(saved.at.contains(fifo));
        std::vector<std::uint8_t> bytes = saved.out;
        const std::size_t at = saved.at[fifo];
        // Size of one entry in bytes: the transmit ring holds plain bytes, the receive ring 16-bit
        // values with error bits above the byte.
        const std::size_t entry = std::string(fifo) == "tx_fifo" ? 1 : 2;
        std::uint64_t n = 0;
        std::memcpy(&n, bytes.data() + at, sizeof n);
        // The FIFO must be empty here: then no entries follow the count, and the forged ones can
        // go in right behind it.
        ASSERT_EQ(n, 0u);
        n = Uart::kFifoDepth + 1;
        std::memcpy(bytes.data() + at, &n, sizeof n);
        // Inserts as many entries as the new count claims, 17 bytes for the transmit FIFO and 34
        // for the receive FIFO. The fields after them still line up, so the load can fail only
        // because of the count.
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at + sizeof n), n * entry, 0x41);
        StateLoader loader(bytes);
        uart.visit_state(loader);
        EXPECT_FALSE(loader.ok());
    }
}

TEST_F(UartTest, UnroutedPinSendsNowhere) {
    configure();
    porta.write(GpioPort::kAfsel, 0x01, 4);  // PA1 back to GPIO
    Picos t0 = clock.now();
    send("no");
    run_to(clock, t0 + 2 * kFrame115200);
    EXPECT_TRUE(rx.empty());
    // Frames on an unrouted pin still take their line time; they add to unrouted_bytes() and leave
    // sent_bytes() alone.
    EXPECT_EQ(uart.unrouted_bytes(), 2u);
    EXPECT_EQ(uart.sent_bytes(), 0u);

    porta.write(GpioPort::kAfsel, 0x03, 4);
    // AFSEL alone is not enough: the pin is in alternate mode again, but its PCTL field holds 2
    // where the UART needs 1.
    porta.write(GpioPort::kPctl, 0x21, 4);  // PA1 function 2: another peripheral
    send("x");
    run_to(clock, clock.now() + kFrame115200);
    EXPECT_TRUE(rx.empty());
    EXPECT_EQ(uart.unrouted_bytes(), 3u);

    porta.write(GpioPort::kPctl, 0x11, 4);
    t0 = clock.now();
    send("ok");
    run_to(clock, t0 + 2 * kFrame115200);
    EXPECT_EQ(received(), "ok");
    EXPECT_EQ(uart.unrouted_bytes(), 3u);
}

TEST_F(UartTest, SendsOnlyWhileEnabledAndTransmitEnabled) {
    for (std::uint32_t off : {0x300u, 0x201u}) {  // UARTEN clear; TXE clear
        SCOPED_TRACE(off);
        rx.clear();
        uart.reset();
        configure(Uart::kCcPiosc, 8, 44, kLcrh8N1Fifo, off);
        // Neither byte enters the shift register, so both wait in the FIFO.
        send("hi");
        // Queued bytes wait: BUSY (and not TXFE) though nothing moves.
        EXPECT_EQ(fr(), Uart::kFrBusy | Uart::kFrRxfe);
        run_to(clock, clock.now() + 100 * kFrame115200);
        EXPECT_TRUE(rx.empty());
        const Picos t1 = clock.now();
        // The CTL store itself starts the first waiting byte, so its frame is timed from t1 with
        // no further DR store.
        uart.write(Uart::kCtl, kCtlOn, 4);
        run_to(clock, t1 + 2 * kFrame115200);
        ASSERT_EQ(received(), "hi");
        EXPECT_EQ(rx[0].second, t1 + kFrame115200);
    }
    // Disabling during a frame lets that frame finish and holds the rest.
    rx.clear();
    const Picos t2 = clock.now();
    send("ab");
    // Halfway through the first frame, so the disabling store arrives while "a" is being shifted
    // and "b" waits.
    run_to(clock, t2 + kFrame115200 / 2);
    uart.write(Uart::kCtl, 0x300, 4);
    run_to(clock, t2 + 10 * kFrame115200);
    EXPECT_EQ(received(), "a");
    EXPECT_EQ(rx[0].second, t2 + kFrame115200);
    EXPECT_EQ(uart.tx_fifo_level(), 1u);
}

TEST_F(UartTest, DivisorTakesEffectAtTheLineControlStore) {
    configure();
    // UARTEN is cleared before the divisor stores so that they are not recorded as violations, and
    // the log can be checked as empty further down.
    uart.write(Uart::kCtl, 0x300, 4);
    uart.write(Uart::kIbrd, 104, 4);
    uart.write(Uart::kFbrd, 11, 4);
    uart.write(Uart::kCtl, kCtlOn, 4);
    EXPECT_EQ(uart.bit_time_ps(), kBit115200);  // not latched yet
    Picos t0 = clock.now();
    send("a");
    run_to(clock, t0 + kFrame115200);
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].second, t0 + kFrame115200);

    uart.write(Uart::kCtl, 0x300, 4);
    // LCRH gets the value it already holds. The store matters, not a change of value: it latches
    // the divisor, and the bit time goes from 8,687,500 to 104,171,875 ps.
    uart.write(Uart::kLcrh, kLcrh8N1Fifo, 4);
    uart.write(Uart::kCtl, kCtlOn, 4);
    EXPECT_EQ(uart.bit_time_ps(), 104'171'875u);
    EXPECT_TRUE(uart.violations().empty());

    // Changing the line settings while enabled is reported.
    uart.write(Uart::kLcrh, kLcrh8N1Fifo, 4);
    ASSERT_EQ(uart.violations().size(), 1u);
    EXPECT_NE(uart.violations()[0].find("LCRH stored while UARTEN = 1"), std::string::npos);
}

TEST_F(UartTest, InvalidDivisorSendsNothingUntilFixed) {
    // 64 x 0 + 10 = 10, below the 64 that stands for a divisor of 1.
    configure(Uart::kCcPiosc, 0, 10);
    send("z");
    run_to(clock, clock.now() + 100 * kFrame115200);
    EXPECT_TRUE(rx.empty());
    // One entry although the byte waits for the length of 100 frames: the bad divisor is reported
    // once and not over and over.
    ASSERT_EQ(uart.violations().size(), 1u);
    EXPECT_NE(uart.violations()[0].find("divisor below 1"), std::string::npos);
    EXPECT_EQ(uart.line_settings().baud, 0.0);
    uart.write(Uart::kCtl, 0x300, 4);
    uart.write(Uart::kIbrd, 8, 4);
    uart.write(Uart::kFbrd, 44, 4);
    uart.write(Uart::kLcrh, kLcrh8N1Fifo, 4);
    const Picos t0 = clock.now();
    // "z" was kept in the FIFO through the repair, and enabling the UART with a valid divisor
    // sends it.
    uart.write(Uart::kCtl, kCtlOn, 4);
    run_to(clock, t0 + kFrame115200);
    EXPECT_EQ(received(), "z");
}

TEST_F(UartTest, ByteStoresToTheDataRegister) {
    configure();
    uart.write(Uart::kDr, 'q', 1);
    // Only a store that covers bits 7:0 queues a byte. The halfword store below queues 's' and its
    // upper bits 0x0F00 do not reach the line.
    uart.write(Uart::kDr + 1, 'r', 1);  // error-flag lane: no byte
    uart.write(Uart::kDr, 0x0F00 | 's', 2);
    // Time for three frames, so a byte wrongly queued by the second store would show up in the
    // result.
    run_to(clock, clock.now() + 3 * kFrame115200);
    EXPECT_EQ(received(), "qs");
}

// The line's level at `t` from the changes drawn (idle high before them).
bool line_at(const RecordingWave& wave, Picos t) {
    bool level = true;
    // The last change at or before t decides, which relies on changes being recorded in time
    // order. The wire number is ignored, so this suits a recording with one wire.
    for (const auto& [wire, l, when] : wave.changes)
        if (when <= t) level = l;
    return level;
}

TEST_F(UartTest, WaveformShowsStartDataLsbFirstParityStop) {
    RecordingWave wave;
    uart.attach_wave(wave, "uart0_tx");
    ASSERT_EQ(wave.names, std::vector<std::string>{"uart0_tx"});
    EXPECT_TRUE(wave.initial[0]);
    configure(Uart::kCcPiosc, 8, 44, 0x76);  // 8E1, FIFO
    const Picos t0 = clock.now() + 5000;
    run_to(clock, t0);
    uart.write(Uart::kDr, 0x4B, 4);  // 0100 1011: four ones, even parity bit 0
    // Eleven levels: start 0; 0x4B from bit 0 upwards as 1, 1, 0, 1, 0, 0, 1, 0; parity 0; stop 1.
    // They can be checked without running the clock, because the whole waveform is reported when
    // the frame starts.
    const bool expected[] = {false, true, true, false, true, false, false, true, false, false, true};
    // Each bit's level holds over the bit; the line changes only at a bit's
    // start, and only where the level changes.
    for (std::size_t k = 0; k < std::size(expected); ++k)
        EXPECT_EQ(line_at(wave, t0 + k * kBit115200 + kBit115200 / 2), expected[k]) << k;
    // Starts from the idle level, so the first change must be the fall of the start bit. Requiring
    // each change to differ from the level before it rules out redundant reports between equal
    // bits.
    bool before = true;
    Picos last = 0;
    for (const auto& [wire, level, when] : wave.changes) {
        EXPECT_EQ(wire, 0);
        EXPECT_NE(level, before) << when;
        EXPECT_EQ((when - t0) % kBit115200, 0u) << when;
        EXPECT_GE(when, last);
        before = level;
        last = when;
    }
    EXPECT_EQ(std::get<2>(wave.changes.front()), t0);
    EXPECT_EQ(std::get<2>(wave.changes.back()), t0 + 10 * kBit115200);  // the stop bit after a low parity bit
    // Odd parity of the same byte is 1; an unrouted frame draws nothing.
    wave.changes.clear();
    // Waits out the 11-bit frame so that the new settings are stored on an idle line and the next
    // byte starts at once.
    run_to(clock, t0 + 11 * kBit115200);
    uart.write(Uart::kCtl, 0x300, 4);
    uart.write(Uart::kLcrh, 0x72, 4);
    uart.write(Uart::kCtl, kCtlOn, 4);
    const Picos t1 = clock.now();
    uart.write(Uart::kDr, 0x4B, 4);
    // The parity bit is bit 9 of the frame and must be high; bit 8, the byte's top data bit, is
    // low. Checking both shows that the high level belongs to the parity bit.
    EXPECT_TRUE(line_at(wave, t1 + 9 * kBit115200 + kBit115200 / 2));
    EXPECT_FALSE(line_at(wave, t1 + 8 * kBit115200 + kBit115200 / 2));
    run_to(clock, clock.now() + 12 * kBit115200);
    wave.changes.clear();
    porta.write(GpioPort::kAfsel, 0x01, 4);
    uart.write(Uart::kDr, 0x4B, 4);
    EXPECT_TRUE(wave.changes.empty());
}

}  // namespace
}  // namespace board

namespace board {
namespace {

// Logs each call, repeated levels included, so a test comparing the whole list also notices a
// redundant report.
struct LineIrq : IrqSink {
    void set_irq_level(unsigned irq, bool high) override { changes.emplace_back(irq, high); }
    std::vector<std::pair<unsigned, bool>> changes;
};

// UART0 with its RX pin on PA0 and its interrupt wired, 115200 8N1 from the
// 16 MHz oscillator.
class UartRxTest : public ::testing::Test {
protected:
    UartRxTest() {
        porta.write(GpioPort::kPctl, 0x11, 4);
        porta.write(GpioPort::kAfsel, 0x03, 4);
        porta.write(GpioPort::kDen, 0x03, 4);
        setup(kLcrh8N1Fifo);
    }
    // Follows the same store order as configure() in the transmit fixture, for the same reasons,
    // with the divisor fixed at 115200 baud.
    void setup(std::uint32_t lcrh, std::uint32_t ctl = kCtlOn) {
        uart.write(Uart::kCtl, 0, 4);
        uart.write(Uart::kCc, Uart::kCcPiosc, 4);
        uart.write(Uart::kIbrd, 8, 4);
        uart.write(Uart::kFbrd, 44, 4);
        uart.write(Uart::kLcrh, lcrh, 4);
        uart.write(Uart::kCtl, ctl, 4);
    }
    // Puts bytes on the RX line from outside, unlike the transmit fixture's send(), which stores
    // to DR. The bytes follow one another a frame apart.
    void send(const std::string& s) {
        for (char c : s) uart.receive_line(static_cast<std::uint8_t>(c));
    }
    [[nodiscard]] std::uint32_t ris() { return uart.read(Uart::kRis, 4); }

    Clock clock;
    SysCtl sysctl{clock, platform_gates()};
    GpioPort porta{clock, 'A'};
    LineIrq irq;
    // TX is pin 1 and RX pin 0 of the same port, both under function 1. Naming the RX port makes
    // reception depend on the pin's routing. Interrupt changes reach irq under number 5.
    Uart uart{clock, sysctl.sysclk(), sysctl.piosc(), {&porta, 1, 1, &porta, 0}, "uart0", &irq, 5};
};

TEST_F(UartRxTest, BytesLandAtTheEndOfTheirFramesAndReadInOrder) {
    send("ab");
    EXPECT_NE(uart.read(Uart::kFr, 4) & Uart::kFrRxfe, 0u);
    run_to(clock, kFrame115200 - 1);
    EXPECT_EQ(uart.rx_fifo_level(), 0u);
    run_to(clock, kFrame115200);
    EXPECT_EQ(uart.rx_fifo_level(), 1u);
    run_to(clock, 2 * kFrame115200);
    EXPECT_EQ(uart.read(Uart::kFr, 4) & Uart::kFrRxfe, 0u);
    EXPECT_EQ(uart.read(Uart::kDr, 4), static_cast<std::uint32_t>('a'));
    // A one-byte load takes the byte out of the FIFO just as a word load does, as the empty flag
    // on the next line shows.
    EXPECT_EQ(uart.read(Uart::kDr, 1), static_cast<std::uint32_t>('b'));
    EXPECT_NE(uart.read(Uart::kFr, 4) & Uart::kFrRxfe, 0u);
    EXPECT_EQ(uart.received_bytes(), 2u);
}

TEST_F(UartRxTest, ReceiveInterruptAtTheFifoLevel) {
    struct Case {
        std::uint32_t ifls_rx;
        std::size_t level;
    };
    // The levels are fractions of 16 entries: 1/8 is 2, 1/4 is 4, 1/2 is 8, 3/4 is 12 and 7/8 is
    // 14.
    const Case cases[] = {{0, 2}, {1, 4}, {2, 8}, {3, 12}, {4, 14}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ifls_rx);
        uart.reset();
        // Cleared after reset(), so that level changes from the case before do not count in the
        // exact comparison below.
        irq.changes.clear();
        setup(kLcrh8N1Fifo);
        uart.write(Uart::kIfls, Uart::IflsRx::make(c.ifls_rx), 4);
        uart.write(Uart::kIm, Uart::kIntRx, 4);
        const Picos t0 = clock.now();
        send(std::string(16, 'x'));
        // One frame short of the level the request must still be off; the next frame's end brings
        // the deciding byte.
        clock.run_until(t0 + static_cast<Picos>(c.level - 1) * kFrame115200);
        EXPECT_EQ(ris() & Uart::kIntRx, 0u);
        clock.run_until(t0 + static_cast<Picos>(c.level) * kFrame115200);
        EXPECT_NE(ris() & Uart::kIntRx, 0u);
        EXPECT_TRUE(uart.irq_level());
        // Reading below the level withdraws it.
        (void)uart.read(Uart::kDr, 4);
        // One load takes the FIFO from the level to one below it, which withdraws the request
        // without a store to ICR.
        EXPECT_EQ(ris() & Uart::kIntRx, 0u);
        EXPECT_FALSE(uart.irq_level());
        EXPECT_EQ(irq.changes, (std::vector<std::pair<unsigned, bool>>{{5, true}, {5, false}}));
        clock.run_until(t0 + 20 * kFrame115200);
        while (uart.rx_fifo_level() > 0) (void)uart.read(Uart::kDr, 4);
    }
}

TEST_F(UartRxTest, TimeoutAfterThirtyTwoQuietBitsAndOverrun) {
    uart.write(Uart::kIm, Uart::kIntRt | Uart::kIntOe, 4);
    send("abc");
    const Picos last = 3 * kFrame115200;
    // The quiet time runs from the end of the last frame: 32 x 8,687,500 = 278,000,000 ps, a
    // little more than three frames.
    run_to(clock, last + 32 * kBit115200 - 1);
    EXPECT_EQ(ris() & Uart::kIntRt, 0u);
    run_to(clock, last + 32 * kBit115200);
    EXPECT_NE(ris() & Uart::kIntRt, 0u);
    for (int i = 0; i < 3; ++i) (void)uart.read(Uart::kDr, 4);
    EXPECT_EQ(ris() & Uart::kIntRt, 0u);  // the FIFO emptied
    EXPECT_FALSE(uart.irq_level());

    // 17 bytes into 16 places: the last is lost, OE on the newest byte kept.
    const Picos t0 = clock.now();
    send(std::string(16, 'y') + "z");
    run_to(clock, t0 + 17 * kFrame115200);
    EXPECT_EQ(uart.rx_fifo_level(), 16u);
    EXPECT_NE(uart.read(Uart::kFr, 4) & Uart::kFrRxff, 0u);
    EXPECT_NE(ris() & Uart::kIntOe, 0u);
    EXPECT_TRUE(uart.irq_level());
    for (int i = 0; i < 15; ++i) EXPECT_EQ(uart.read(Uart::kDr, 4), static_cast<std::uint32_t>('y'));
    EXPECT_EQ(uart.read(Uart::kDr, 4), Uart::kDrOe | 'y');
    // RSR holds the error bits of the last byte read at bits 3:0, so OE, bit 11 in DR, appears as
    // 0x8.
    EXPECT_EQ(uart.read(Uart::kRsr, 4), Uart::kDrOe >> 8);
    uart.write(Uart::kRsr, 0, 4);
    EXPECT_EQ(uart.read(Uart::kRsr, 4), 0u);
    // Clearing RSR leaves the interrupt pending; it takes its own store to ICR to drop the
    // request.
    uart.write(Uart::kIcr, Uart::kIntOe, 4);
    EXPECT_FALSE(uart.irq_level());
    EXPECT_EQ(uart.overruns(), 1u);
}

TEST_F(UartRxTest, OnlyAnEnabledRoutedReceiverTakesBytes) {
    struct Case {
        const char* what;
        std::uint32_t ctl;
        bool routed;
        bool lands;
    };
    const Case cases[] = {
        {"enabled", kCtlOn, true, true},
        {"RXE clear", 0x101, true, false},
        {"UARTEN clear", 0x300, true, false},
        {"RX pin not given to the UART", kCtlOn, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uart.reset();
        setup(kLcrh8N1Fifo, c.ctl);
        // 0x02 takes only pin 0 away from the UART and leaves the TX pin routed, so the last case
        // tests the receive pin alone.
        porta.write(GpioPort::kAfsel, c.routed ? 0x03 : 0x02, 4);
        // The dropped count survives reset(), so each case looks at the increase.
        const auto dropped = uart.rx_dropped_bytes();
        send("q");
        clock.run_until(clock.now() + 2 * kFrame115200);
        EXPECT_EQ(uart.rx_fifo_level(), c.lands ? 1u : 0u);
        EXPECT_EQ(uart.rx_dropped_bytes() - dropped, c.lands ? 0u : 1u);
    }
}

TEST_F(UartRxTest, TransmitInterruptWhenTheFifoFallsToItsLevelOrTheLastBitLeaves) {
    uart.write(Uart::kIm, Uart::kIntTx, 4);
    uart.write(Uart::kIfls, Uart::IflsTx::make(0), 4);  // 2 bytes
    for (int i = 0; i < 5; ++i) uart.write(Uart::kDr, 'a', 4);
    // One byte is on the line at once; 4 wait. The level is crossed after two more frames.
    EXPECT_EQ(ris() & Uart::kIntTx, 0u);
    // The first frame's end moves one byte to the shift register and leaves 3 waiting, above the
    // level of 2; the second leaves 2 and raises the interrupt.
    run_to(clock, kFrame115200);
    EXPECT_EQ(ris() & Uart::kIntTx, 0u);
    run_to(clock, 2 * kFrame115200);
    EXPECT_NE(ris() & Uart::kIntTx, 0u);
    EXPECT_TRUE(uart.irq_level());
    // The request stays off after this store although the FIFO is still at its level: falling to
    // the level raises it, not being there.
    uart.write(Uart::kIcr, Uart::kIntTx, 4);
    EXPECT_FALSE(uart.irq_level());
    // End-of-transmission mode: only when the last stop bit has gone.
    uart.write(Uart::kCtl, kCtlOn | Uart::kCtlEot, 4);
    // The FIFO runs empty when the fifth byte starts, a frame before the end, and that must not
    // raise the interrupt in this mode. It comes exactly when the fifth frame is over.
    run_to(clock, 5 * kFrame115200 - 1);
    EXPECT_EQ(ris() & Uart::kIntTx, 0u);
    run_to(clock, 5 * kFrame115200);
    EXPECT_NE(ris() & Uart::kIntTx, 0u);
}

}  // namespace
}  // namespace board

namespace board {
namespace {

// Loopback: what is sent lands in the UART's own receive FIFO at the end of
// its frame and not on the pin; the RX pin is cut off meanwhile.
TEST_F(UartRxTest, LoopbackReceivesWhatIsSent) {
    // Collects what would reach the TX pin, so the test can tell looped-back bytes from ones that
    // left the UART.
    std::string on_pin;
    uart.set_byte_sink([&](std::uint8_t b, Picos) { on_pin.push_back(static_cast<char>(b)); });
    setup(kLcrh8N1Fifo, kCtlOn | Uart::kCtlLbe);
    const Picos t0 = clock.now();
    uart.write(Uart::kDr, 'x', 4);
    uart.write(Uart::kDr, 'y', 4);
    send("z");  // from the pin: dropped
    run_to(clock, t0 + kFrame115200 - 1);
    EXPECT_EQ(uart.rx_fifo_level(), 0u);
    run_to(clock, t0 + 2 * kFrame115200);
    // Two bytes and not three: "z" shared the time with "x" and "y" but was dropped, and the
    // dropped count below accounts for it.
    EXPECT_EQ(uart.rx_fifo_level(), 2u);
    EXPECT_EQ(uart.read(Uart::kDr, 4), static_cast<std::uint32_t>('x'));
    EXPECT_EQ(uart.read(Uart::kDr, 4), static_cast<std::uint32_t>('y'));
    EXPECT_EQ(on_pin, "");
    EXPECT_EQ(uart.rx_dropped_bytes(), 1u);
    EXPECT_TRUE(uart.violations().empty());
    // Loopback off: frames go to the pin again.
    uart.write(Uart::kCtl, kCtlOn, 4);
    uart.write(Uart::kDr, 'w', 4);
    run_to(clock, clock.now() + kFrame115200);
    EXPECT_EQ(on_pin, "w");
    // With loopback off the byte goes to the pin only, and no copy lands in the receive FIFO.
    EXPECT_EQ(uart.rx_fifo_level(), 0u);
}

}  // namespace
}  // namespace board
