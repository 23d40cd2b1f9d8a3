// The instrumentation trace macrocell at 0xE0000000: 32 stimulus ports that
// firmware writes to send bytes to the debugger (printf over the trace
// port), their enables and privilege masks, the trace control register and
// the software lock.
//
// STIMn    (n = 0-31) a byte, halfword or word store sends it as one
//          packet, while DEMCR.TRCENA, TCR.ITMENA and TER bit n are set; a
//          load reads FIFOREADY (bit 0): 1 while the output has room. A
//          store while it is 0 is lost (and reported).
// TER      the ports' enables; TPR the privilege masks (kept, not checked)
// TCR      0 ITMENA, 1 TSENA, 2 SYNCENA, 3 TXENA, 4 SWOENA, 9:8 TSPrescale,
//          11:10 GTSFREQ, 22:16 TraceBusID (kept), 23 BUSY (output not empty)
// LAR      0xC5ACCE55 unlocks TER, TPR and TCR for stores, anything else
//          locks them; LSR 0 SLI (a lock is there), 1 SLK (locked)
//
// The packets leave on the trace pin (SWO) as the trace port interface sends
// them: each packet a header byte (port << 3 | size code 1, 2 or 3) and its
// payload, little-endian, every byte an 8N1 frame at kSwoBaud. The output
// holds kFifoBytes bytes waiting to be sent; the pin is drawn as a waveform,
// and each packet's payload is handed to the byte sink.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/device.hpp"

namespace board {

class BuildContext;
struct BlockEntry;

class Itm final : public Device {
public:
    static constexpr unsigned kPorts = 32;
    static constexpr std::uint32_t kStim0 = 0x000, kTer = 0xE00, kTpr = 0xE40, kTcr = 0xE80, kLar = 0xFB0, kLsr = 0xFB4;
    static constexpr std::uint32_t kUnlockKey = 0xC5ACCE55;
    static constexpr std::uint64_t kSwoBaud = 2'000'000;
    static constexpr Picos kSwoBit = kPicosPerSecond / kSwoBaud;
    static constexpr std::uint64_t kFifoBytes = 10;
    using ItmEna = Bit<0>;
    using Busy = Bit<23>;
    // ITM_LSR: SLI (a lock is there), SLK (locked).
    using Sli = Bit<0>;
    using Slk = Bit<1>;
    static constexpr std::uint32_t kTcrWritable = 0x007F0F1F;

    explicit Itm(Clock& clock);
    Itm(BuildContext& context, const BlockEntry& entry);

    [[nodiscard]] std::string_view name() const override { return "itm"; }
    void reset() override;
    [[nodiscard]] std::span<const Register> registers() const override { return register_table(); }
    [[nodiscard]] static std::span<const Register> register_table();
    void visit_state(StateVisitor& v) override;

    // DEMCR.TRCENA, from the debug control block.
    void set_trace_enabled(bool on) { trace_ = on; }
    // Called with each packet's port, payload and the time it was written.
    using ByteSink = std::function<void(unsigned port, std::span<const std::uint8_t> payload, Picos when)>;
    void set_byte_sink(ByteSink sink) { sink_ = std::move(sink); }
    // Draws the trace pin (idle high) on `wave` as wire `wire_name`.
    void attach_wave(WaveSink& wave, const std::string& wire_name);

private:
    [[nodiscard]] bool fifo_ready() const;
    [[nodiscard]] bool locked() const { return Slk::test(lsr_); }
    void send_byte(std::uint8_t byte);
    // Register callbacks.
    [[nodiscard]] std::uint32_t peek_stim() const { return fifo_ready() ? 1u : 0u; }
    void store_stim(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);
    [[nodiscard]] std::uint32_t peek_tcr() const;
    // TER, TPR and TCR: stored while unlocked.
    template <std::uint32_t Itm::*Field>
    void store_unlocked(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);
    void store_lar(std::uint32_t value);

    bool trace_ = false;
    std::uint32_t ter_ = 0, tpr_ = 0, tcr_ = 0, lsr_ = 0;
    Picos line_free_ = 0;  // the pin has sent every byte by then
    WaveSink* wave_ = nullptr;
    int wire_ = -1;
    ByteSink sink_;
};

}  // namespace board
