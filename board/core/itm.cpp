/*
 * Models the trace output as a serial line whose backlog is a single time, line_free_, rather than
 * a stored queue. A stimulus store passes the enable checks, is split into a header and payload
 * bytes, and each byte moves line_free_ on by one frame. FIFOREADY and BUSY are computed from that
 * time when read, so no clock events are needed. Stores to TER, TPR and TCR go through the lock
 * held in lsr_.
 */
#include "core/itm.hpp"

#include <algorithm>

#include "core/coresight_id.hpp"
#include "core/build.hpp"

namespace board {
namespace {

constexpr std::array<const char*, 32> kStimBits = {"FIFOREADY"};
constexpr std::array<const char*, 32> kTcrBits = {"ITMENA", "TSENA", "SYNCENA", "TXENA", "SWOENA", nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "BUSY"};

constexpr auto kId = core_component_id(0x01, 0x3B).words();

}  // namespace

std::span<const Register> Itm::register_table() {
    static constexpr Register kRegisters[] = {
        // A load reads FIFOREADY as the pin sends; a store sends a packet.
        {.offset = kStim0, .name = "ITM_STIM", .count = kPorts, .store = Store::Lanes, .bits = kStimBits.data(),
         .reset = 1, .stable = false, .peek = reg_peek<&Itm::peek_stim>(), .write = reg_write<&Itm::store_stim>()},
        {.offset = kTer, .name = "ITM_TER", .field = reg_field(&Itm::ter_),
         .write = reg_write<&Itm::store_unlocked<&Itm::ter_>>()},
        {.offset = kTpr, .name = "ITM_TPR", .writable = 0xF, .field = reg_field(&Itm::tpr_),
         .write = reg_write<&Itm::store_unlocked<&Itm::tpr_>>()},
        // BUSY while the pin sends.
        {.offset = kTcr, .name = "ITM_TCR", .bits = kTcrBits.data(), .writable = kTcrWritable, .stable = false,
         .field = reg_field(&Itm::tcr_), .peek = reg_peek<&Itm::peek_tcr>(),
         .write = reg_write<&Itm::store_unlocked<&Itm::tcr_>>()},
        {.offset = kLar, .name = "ITM_LAR", .access = Access::WriteOnly, .write = reg_write<&Itm::store_lar>()},
        {.offset = kLsr, .name = "ITM_LSR", .access = Access::ReadOnly, .reset = Sli::mask | Slk::mask,
         .field = reg_field(&Itm::lsr_)},
        {.offset = CoreSightId::kFirst, .name = "ITM_ID", .access = Access::ReadOnly, .count = CoreSightId::kWords,
         .resets = kId},
    };
    return kRegisters;
}

Itm::Itm(Clock& clock) : Device(clock) { reset(); }
Itm::Itm(BuildContext& context, const BlockEntry& /*entry*/) : Itm(context.clock()) {}

// trace_ and line_free_ belong to no register, so they are listed by hand. Saver and loader both
// follow this order, so changing it changes the saved layout.
void Itm::visit_state(StateVisitor& v) {
    v("trace", trace_);
    visit_registers(v);
    v("line_free", line_free_);
}

void Itm::reset() {
    // Also sets the lock, since LSR resets to SLI | SLK. trace_ keeps its value, as it mirrors a
    // bit of another block.
    reset_registers();
    line_free_ = 0;
}

void Itm::attach_wave(WaveSink& wave, const std::string& wire_name) {
    wave_ = &wave;
    wire_ = wave.add_wire(wire_name, true);
}

bool Itm::fifo_ready() const {
    const Picos now = device_clock().now();
    // A bit lasts 500,000 ps and a frame ten bits, so there is room while fewer than ten whole
    // frames (50 us) remain. The first test keeps the difference from going below zero.
    return line_free_ <= now || (line_free_ - now) / (10 * kSwoBit) < kFifoBytes;
}

void Itm::send_byte(std::uint8_t byte) {
    // A byte starts when the line falls free, or now if it is idle, so wave changes may lie in the
    // future. Data bits go out lowest first.
    const Picos start = std::max(line_free_, device_clock().now());
    if (wave_ != nullptr) {
        wave_->change(wire_, false, start);  // start bit
        for (unsigned b = 0; b < 8; ++b) wave_->change(wire_, ((byte >> b) & 1u) != 0, start + (b + 1) * kSwoBit);
        wave_->change(wire_, true, start + 9 * kSwoBit);  // stop bit
    }
    // Advanced even with no wave attached, because FIFOREADY and BUSY depend on it.
    line_free_ = start + 10 * kSwoBit;
}

std::uint32_t Itm::peek_tcr() const { return tcr_ | (line_free_ > device_clock().now() ? Busy::mask : 0u); }

void Itm::store_stim(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
    const unsigned port = offset / 4;
    // Stores to a disabled port are dropped without a report, before the room check.
    if (!trace_ || !ItmEna::test(tcr_) || ((ter_ >> port) & 1u) == 0) return;
    if (!fifo_ready()) {
        report("ITM_STIM" + std::to_string(port) + " stored while FIFOREADY is 0: the packet is lost");
        return;
    }
    // The stored lanes: a byte, a halfword or the word.
    unsigned first = 0, size = 4;
    if (lanes != 0xFFFFFFFFu) {
        while (((lanes >> (8 * first)) & 0xFF) == 0) ++first;
        // An upper-halfword store has lanes 0xFFFF0000: first is 2 and size 2, so payload comes
        // from value bits 16-31. On port 1 its header is 0x0A.
        size = lanes == (0xFFFFu << (8 * first)) ? 2 : 1;
    }
    std::array<std::uint8_t, 4> payload{};
    for (unsigned i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(value >> (8 * (first + i)));
    send_byte(static_cast<std::uint8_t>((port << 3) | (size == 1 ? 1u : size == 2 ? 2u : 3u)));
    for (unsigned i = 0; i < size; ++i) send_byte(payload[i]);
    // The sink gets the time of the store, not of the last stop bit, and its span points into a
    // local array, valid only during the call.
    if (sink_) sink_(port, std::span<const std::uint8_t>(payload.data(), size), device_clock().now());
}

template <std::uint32_t Itm::*Field>
void Itm::store_unlocked(std::uint32_t offset, std::uint32_t value, std::uint32_t /*lanes*/) {
    if (locked()) {
        report(register_name(offset) + " stored while the ITM is locked (ITM_LAR): ignored");
        return;
    }
    this->*Field = value;
}

// Any value but the key locks again, even after an unlock; SLI stays set either way.
void Itm::store_lar(std::uint32_t value) { lsr_ = Sli::mask | (value == kUnlockKey ? 0u : Slk::mask); }

}  // namespace board
