// UART (UART0 at 0x4000C000, UART1-7 above it): transmit and receive
// paths, the FIFOs and the interrupts.
//
// Registers: DR (a store queues a byte; a load takes the oldest received
// byte), RSR/ECR, FR (BUSY, RXFE, TXFF, RXFF, TXFE), IBRD, FBRD, LCRH, CTL,
// IFLS, IM, RIS, MIS, ICR, CC.
//
// Transmit path: a FIFO of 16 bytes (LCRH.FEN = 1) or a one-byte holding
// register (FEN = 0), then the shift register. A byte stored while TXFF = 1
// is lost. TXFF = FIFO full; TXFE = FIFO empty; BUSY = a frame on the line or
// a byte waiting. Frames go out back to back while CTL.UARTEN = 1 and
// CTL.TXE = 1; clearing either lets the frame on the line finish and holds the
// rest.
//
// Timing: bit time = (64 x IBRD + FBRD) x 1e12 / (4 x source Hz) ps (x 1/2
// with CTL.HSE), from the divisor latched by the last LCRH store. Frame =
// start + 5..8 data bits + parity + 1 or 2 stop bits. Edges are placed at
// round(k x bit time) from the frame's start, so no rounding accumulates
// within a frame. The source (CC: 0 system clock, 5 PIOSC 16 MHz) and the
// system clock rate are taken when a frame starts.
//
// Delivery: when a frame ends, if the TX pin is routed to the UART
// (pin_function(tx_pin) == tx_function at that moment) the byte (masked to the
// word length) goes to the byte sink, else it is counted in unrouted_bytes().
// The waveform of a frame is reported at its start, if the pin is routed then.
//
// Violations recorded (the model carries on): LCRH, IBRD, FBRD or CC stored
// while UARTEN = 1 (applied at the next frame); a divisor below 1 (nothing is
// sent until a valid one is latched); a reserved CC value (system clock
// used); the PIOSC source while the oscillator is disabled (sent anyway);
// break (BRK), which is not modelled.
//
// Loopback (CTL.LBE = 1): each frame sent lands in the UART's own receive
// FIFO at its end (under the receive rules: UARTEN and RXE), instead of going
// to the TX pin; bytes arriving on the RX pin meanwhile are dropped.
//
// Receive path: bytes arrive on the RX line (receive_line) one frame after
// another at the configured settings, each landing at the end of its frame.
// A byte lands in the receive FIFO (16 bytes with FEN = 1, one without) if
// UARTEN = 1 and RXE = 1 and the RX pin is routed to the UART then; else it
// is counted in rx_dropped_bytes(). A byte that finds the FIFO full is lost
// and sets OE (RSR, RIS, and the error bits of the last byte in the FIFO).
// A DR load returns bits 7:0 the byte, 8 FE, 9 PE, 10 BE, 11 OE for it; RSR
// keeps the errors of the last byte read until a store to ECR clears them.
//
// Interrupts (IM, RIS, MIS = RIS & IM, ICR write-one-to-clear): 4 RX (the
// receive FIFO at or above its IFLS level, cleared when reads take it below),
// 5 TX (the transmit FIFO falls to or below its IFLS level; with CTL.EOT the
// last bit has left), 6 RT (bytes wait and nothing arrived for 32 bit times;
// cleared when the FIFO empties), 10 OE. IFLS levels: 0 = 1/8, 1 = 1/4,
// 2 = 1/2 (reset), 3 = 3/4, 4 = 7/8 of the FIFO; without FIFO the level is
// one byte. MIS != 0 drives the UART's device interrupt as a level.
//
// reset() empties the FIFOs, drops the frames on the lines (not delivered)
// and restores the registers; the counters and the violation log are kept.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/device.hpp"
#include "core/dma_request.hpp"

namespace board {

class BuildContext;
struct BlockEntry;

class Uart final : public Device, public DmaRequester {
public:

    // Register offsets.
    static constexpr std::uint32_t kDr = 0x000;
    static constexpr std::uint32_t kRsr = 0x004;
    static constexpr std::uint32_t kFr = 0x018;
    static constexpr std::uint32_t kIlpr = 0x020;
    static constexpr std::uint32_t kIbrd = 0x024;
    static constexpr std::uint32_t kFbrd = 0x028;
    static constexpr std::uint32_t kLcrh = 0x02C;
    static constexpr std::uint32_t kCtl = 0x030;
    static constexpr std::uint32_t kIfls = 0x034;
    static constexpr std::uint32_t kIm = 0x038;
    static constexpr std::uint32_t kRis = 0x03C;
    static constexpr std::uint32_t kMis = 0x040;
    static constexpr std::uint32_t kIcr = 0x044;
    static constexpr std::uint32_t kDmaCtl = 0x048;
    static constexpr std::uint32_t kDmaRx = 1u << 0, kDmaTx = 1u << 1;
    static constexpr std::uint32_t kCc = 0xFC8;
    // Interrupt bits (IM, RIS, MIS, ICR).
    static constexpr std::uint32_t kIntRx = 1u << 4, kIntTx = 1u << 5, kIntRt = 1u << 6, kIntOe = 1u << 10;
    static constexpr std::uint32_t kIntMask = 0x7F0;
    // DR / RSR error bits of a received byte.
    static constexpr std::uint32_t kDrOe = 1u << 11;
    using IflsTx = Field<0, 3>;
    using IflsRx = Field<3, 3>;
    static constexpr std::uint32_t kCtlEot = 1u << 4;

    // FR bits.
    static constexpr std::uint32_t kFrBusy = 1u << 3;
    static constexpr std::uint32_t kFrRxfe = 1u << 4;
    static constexpr std::uint32_t kFrTxff = 1u << 5;
    static constexpr std::uint32_t kFrRxff = 1u << 6;
    static constexpr std::uint32_t kFrTxfe = 1u << 7;
    // LCRH bits.
    static constexpr std::uint32_t kLcrhBrk = 1u << 0;
    static constexpr std::uint32_t kLcrhPen = 1u << 1;
    static constexpr std::uint32_t kLcrhEps = 1u << 2;
    static constexpr std::uint32_t kLcrhStp2 = 1u << 3;
    static constexpr std::uint32_t kLcrhFen = 1u << 4;
    static constexpr std::uint32_t kLcrhSps = 1u << 7;
    using LcrhWlen = Field<5, 2>;  // data bits - 5
    // CTL bits.
    static constexpr std::uint32_t kCtlUarten = 1u << 0;
    static constexpr std::uint32_t kCtlHse = 1u << 5;
    static constexpr std::uint32_t kCtlLbe = 1u << 7;
    static constexpr std::uint32_t kCtlTxe = 1u << 8;
    static constexpr std::uint32_t kCtlRxe = 1u << 9;
    static constexpr std::uint32_t kCtlReset = 0x300;
    // CC values.
    static constexpr std::uint32_t kCcSysClk = 0;
    static constexpr std::uint32_t kCcPiosc = 5;

    static constexpr std::size_t kFifoDepth = 16;

    struct LineSettings {
        double baud;             // 0 when the latched divisor is invalid
        unsigned data_bits;      // 5..8
        char parity;             // 'N', 'E', 'O'; stick parity 'M' (mark, 1) or 'S' (space, 0)
        unsigned stop_bits;      // 1 or 2
        std::uint64_t source_hz; // baud clock
        bool fifo;               // FEN
    };

    using ByteSink = std::function<void(std::uint8_t byte, Picos end_of_frame)>;

    // The pin that carries TX and the function number that routes it to this
    // UART (UART0: port A, pin 1, function 1).
    struct Pins {
        const PinMux* tx_port;
        unsigned tx_pin;
        unsigned function;
        const PinMux* rx_port = nullptr;  // none: the RX line is always routed
        unsigned rx_pin = 0;
    };

    // sysclk and piosc: the UART's two baud clock sources (CC 0 and 5);
    // irq/device_irq: where MIS goes (none in bare model tests).
    Uart(Clock& clock, ClockSource& sysclk, ClockSource& piosc, Pins pins, std::string name = "uart0",
         IrqSink* irq = nullptr, unsigned device_irq = 0);
    // Built from the platform table (pins: RX, TX).
    Uart(BuildContext& context, const BlockEntry& entry);

    [[nodiscard]] std::string_view name() const override { return name_; }
    void reset() override;
    [[nodiscard]] std::span<const Register> registers() const override { return register_table(); }
    // The register table, the same for every instance.
    [[nodiscard]] static std::span<const Register> register_table();
    void visit_state(StateVisitor& v) override;

    void set_byte_sink(ByteSink sink) { sink_ = std::move(sink); }
    // Reports the TX line at bit level on a wire named wire_name (idle high).
    // The UART keeps a reference to the sink, which must outlive it; a later
    // call replaces the sink.
    void attach_wave(WaveSink& wave, std::string_view wire_name);
    // The same for the RX line: each frame the outside sends, drawn when it
    // starts on the line (whether the UART takes it or not).
    void attach_rx_wave(WaveSink& wave, std::string_view wire_name);

    [[nodiscard]] LineSettings line_settings() const;
    // Duration of one bit and one frame with the current settings (0 if the
    // divisor is invalid); a frame's bit edges are rounded individually.
    [[nodiscard]] Picos bit_time_ps() const;
    [[nodiscard]] Picos frame_time_ps() const;

    [[nodiscard]] std::uint64_t lost_bytes() const { return lost_; }
    [[nodiscard]] std::uint64_t unrouted_bytes() const { return unrouted_; }
    [[nodiscard]] std::uint64_t sent_bytes() const { return sent_; }
    [[nodiscard]] std::size_t tx_fifo_level() const { return fifo_.size(); }
    [[nodiscard]] bool transmitting() const { return frame_.pending(); }

    // A byte sent to the UART's RX line by the outside (the host's console):
    // it is on the line after the bytes queued before it, each taking one
    // frame at the UART's settings when its frame starts.
    void receive_line(std::uint8_t byte);
    [[nodiscard]] std::size_t rx_fifo_level() const { return rx_fifo_.size(); }
    // True while the receiver takes bytes off its line (UART and receiver
    // enabled, the RX pin routed to it).
    [[nodiscard]] bool receiving() const { return (ctl_ & kCtlUarten) && (ctl_ & kCtlRxe) && rx_routed(); }
    // Bytes the receive FIFO has room for, counting those already on the line.
    [[nodiscard]] std::size_t rx_room() const {
        const std::size_t used = rx_fifo_.size() + rx_line_.size();
        return used >= capacity() ? 0 : capacity() - used;
    }
    [[nodiscard]] std::uint64_t received_bytes() const { return received_; }
    [[nodiscard]] std::uint64_t rx_dropped_bytes() const { return rx_dropped_; }
    [[nodiscard]] std::uint64_t overruns() const { return overruns_; }
    [[nodiscard]] bool irq_level() const { return line_; }
    [[nodiscard]] DmaLevel dma_level(unsigned line) const override;

private:
    struct Timing {
        std::uint64_t num;  // bit time = num / den picoseconds
        std::uint64_t den;
        std::uint64_t source_hz;
    };
    // A FIFO: a ring of kFifoDepth entries (capacity() of them in use).
    template <class T>
    class Ring {
    public:
        [[nodiscard]] std::size_t size() const { return count_; }
        [[nodiscard]] bool empty() const { return count_ == 0; }
        [[nodiscard]] T front() const { return entries_[head_]; }
        [[nodiscard]] T at(std::size_t i) const { return entries_[(head_ + i) % kFifoDepth]; }
        // Only when not empty.
        [[nodiscard]] T& back() { return entries_[(head_ + count_ - 1) % kFifoDepth]; }
        // Only with room (size() < kFifoDepth).
        void push_back(T v) {
            entries_[(head_ + count_) % kFifoDepth] = v;
            ++count_;
        }
        // Only when not empty.
        void pop_front() {
            head_ = static_cast<std::uint8_t>((head_ + 1) % kFifoDepth);
            --count_;
        }
        void clear() { head_ = count_ = 0; }
        // As a count and the entries oldest first (the layout of a sequence
        // in a saved state); a count above the depth fails the load.
        void visit(StateVisitor& v, std::string_view name);

    private:
        std::array<T, kFifoDepth> entries_{};
        std::uint8_t head_ = 0, count_ = 0;
    };
    // The frame length at the settings it was worked out for (worked out
    // again when any of them differs).
    struct FrameCache {
        std::uint64_t num = 0, den = 0;
        unsigned bits = 0;
        Picos length = 0;
    };
    [[nodiscard]] std::uint64_t source_hz() const;
    [[nodiscard]] std::uint32_t divisor() const { return 64 * ibrd_latched_ + fbrd_latched_; }
    [[nodiscard]] bool timing(Timing& t) const;
    [[nodiscard]] unsigned data_bits() const { return LcrhWlen::extract(lcrh_) + 5; }
    [[nodiscard]] unsigned frame_bits() const;
    [[nodiscard]] std::size_t capacity() const { return (lcrh_ & kLcrhFen) ? kFifoDepth : 1; }
    [[nodiscard]] bool routed() const;
    [[nodiscard]] bool rx_routed() const;
    [[nodiscard]] std::size_t trigger(unsigned ifls_level) const;
    void start_rx_frame();
    void end_rx_frame();
    // A received byte lands in the receive FIFO (if receiving, `routed`).
    void land_byte(std::uint8_t byte, bool routed);
    void on_rx_timeout();
    void update_irq();
    void queue_byte(std::uint8_t byte);
    void note_config_store(const char* reg);
    // The registers' loads and stores beyond their fields.
    [[nodiscard]] std::uint32_t peek_dr() const;
    std::uint32_t load_dr();
    [[nodiscard]] std::uint32_t peek_fr() const;
    [[nodiscard]] std::uint32_t peek_mis() const;
    void store_dr(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);
    void store_ecr(std::uint32_t value);
    void stored_config(std::uint32_t offset);
    void stored_lcrh();
    void stored_cc();
    void try_start();
    void end_frame();
    // A frame of `byte` on a line at the current settings, from `start`.
    void draw_frame(WaveSink& wave, int wire, std::uint8_t byte, Picos start, const Timing& t) const;

    Clock& clock_;
    ClockInput sysclk_;
    ClockInput piosc_;
    Pins pins_;
    std::string name_;

    std::uint32_t ibrd_ = 0, fbrd_ = 0, lcrh_ = 0, ctl_ = kCtlReset, cc_ = 0, dmactl_ = 0;
    std::uint32_t ibrd_latched_ = 0, fbrd_latched_ = 0;
    Ring<std::uint8_t> fifo_;
    FrameCache frame_cache_;
    std::uint8_t shifting_ = 0;  // byte on the line
    Event frame_;
    bool divisor_reported_ = false;

    ByteSink sink_;
    WaveSink* wave_ = nullptr;  // not owned
    int wire_ = -1;
    WaveSink* rx_wave_ = nullptr;  // not owned
    int rx_wire_ = -1;
    // draw_frame()'s bit starts from a frame's start, for the bit time
    // edge_num_ / edge_den_ they were formed for.
    mutable std::uint64_t edge_num_ = 0, edge_den_ = 0;
    mutable std::array<Picos, 12> edge_at_{};

    std::uint64_t lost_ = 0, unrouted_ = 0, sent_ = 0;

    IrqSink* irq_;
    unsigned device_irq_;
    std::uint32_t ifls_ = 0x12, im_ = 0, ris_ = 0, rsr_ = 0;
    Ring<std::uint16_t> rx_fifo_;  // byte | error bits
    std::deque<std::uint8_t> rx_line_;   // bytes waiting to be sent on the RX line
    Event rx_frame_;
    Event rx_timeout_;
    bool line_ = false;
    std::uint64_t received_ = 0, rx_dropped_ = 0, overruns_ = 0;
};

}  // namespace board
