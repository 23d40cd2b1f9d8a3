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

constexpr Register kRegisters[] = {
    {Itm::kStim0, "ITM_STIM", Access::ReadWrite, Itm::kPorts, Store::Lanes, kStimBits.data()},
    {Itm::kTer, "ITM_TER"},
    {Itm::kTpr, "ITM_TPR"},
    {Itm::kTcr, "ITM_TCR", Access::ReadWrite, 1, Store::Merge, kTcrBits.data()},
    {Itm::kLar, "ITM_LAR", Access::WriteOnly},
    {Itm::kLsr, "ITM_LSR", Access::ReadOnly},
    {CoreSightId::kFirst, "ITM_ID", Access::ReadOnly, 12},
};

constexpr CoreSightId kId = core_component_id(0x01, 0x3B);

}  // namespace

Itm::Itm(Clock& clock) : Device(clock) { reset(); }
Itm::Itm(BuildContext& context, const BlockEntry& /*entry*/) : Itm(context.clock()) {}

std::span<const Register> Itm::register_table() { return kRegisters; }

void Itm::visit_state(StateVisitor& v) {
    v("trace", trace_);
    v("locked", locked_);
    v("ter", ter_);
    v("tpr", tpr_);
    v("tcr", tcr_);
    v("line_free", line_free_);
}

void Itm::reset() {
    locked_ = true;
    ter_ = tpr_ = tcr_ = 0;
    line_free_ = 0;
}

void Itm::attach_wave(WaveSink& wave, const std::string& wire_name) {
    wave_ = &wave;
    wire_ = wave.add_wire(wire_name, true);
}

bool Itm::fifo_ready() const {
    const Picos now = device_clock().now();
    return line_free_ <= now || (line_free_ - now) / (10 * kSwoBit) < kFifoBytes;
}

void Itm::send_byte(std::uint8_t byte) {
    const Picos start = std::max(line_free_, device_clock().now());
    if (wave_ != nullptr) {
        wave_->change(wire_, false, start);  // start bit
        for (unsigned b = 0; b < 8; ++b) wave_->change(wire_, ((byte >> b) & 1u) != 0, start + (b + 1) * kSwoBit);
        wave_->change(wire_, true, start + 9 * kSwoBit);  // stop bit
    }
    line_free_ = start + 10 * kSwoBit;
}

std::uint32_t Itm::peek_reg(std::uint32_t offset) const {
    if (CoreSightId::holds(offset)) return kId.read(offset);
    if (offset < kPorts * 4) return fifo_ready() ? 1u : 0u;
    switch (offset) {
    case kTer: return ter_;
    case kTpr: return tpr_;
    case kTcr: return tcr_ | (line_free_ > device_clock().now() ? Busy::mask : 0u);
    case kLsr: return 1u | (locked_ ? 2u : 0u);
    default: return 0;
    }
}

void Itm::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
    if (offset < kPorts * 4) {
        const unsigned port = offset / 4;
        if (!trace_ || !ItmEna::test(tcr_) || ((ter_ >> port) & 1u) == 0) return;
        if (!fifo_ready()) {
            report("ITM_STIM" + std::to_string(port) + " stored while FIFOREADY is 0: the packet is lost");
            return;
        }
        // The stored lanes: a byte, a halfword or the word.
        unsigned first = 0, size = 4;
        if (lanes != 0xFFFFFFFFu) {
            while (((lanes >> (8 * first)) & 0xFF) == 0) ++first;
            size = lanes == (0xFFFFu << (8 * first)) ? 2 : 1;
        }
        std::array<std::uint8_t, 4> payload{};
        for (unsigned i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(value >> (8 * (first + i)));
        send_byte(static_cast<std::uint8_t>((port << 3) | (size == 1 ? 1u : size == 2 ? 2u : 3u)));
        for (unsigned i = 0; i < size; ++i) send_byte(payload[i]);
        if (sink_) sink_(port, std::span<const std::uint8_t>(payload.data(), size), device_clock().now());
        return;
    }
    switch (offset) {
    case kLar: locked_ = value != kUnlockKey; break;
    case kTer:
    case kTpr:
    case kTcr:
        if (locked_) {
            report(register_name(offset) + " stored while the ITM is locked (ITM_LAR): ignored");
            break;
        }
        if (offset == kTer) ter_ = value;
        if (offset == kTpr) tpr_ = value & 0xF;
        if (offset == kTcr) tcr_ = value & kTcrWritable;
        break;
    default: break;
    }
}

}  // namespace board
