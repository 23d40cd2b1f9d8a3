#include "core/fpb.hpp"

#include "core/coresight_id.hpp"
#include "core/build.hpp"

namespace board {
namespace {

constexpr Register kRegisters[] = {
    {Fpb::kCtrl, "FP_CTRL"},
    {Fpb::kRemap, "FP_REMAP"},
    {Fpb::kComp0, "FP_COMP", Access::ReadWrite, Fpb::kComparators},
    {CoreSightId::kFirst, "FP_ID", Access::ReadOnly, 12},
};

constexpr CoreSightId kId = core_component_id(0x03, 0x2B);
constexpr std::uint32_t kRmpSpt = 1u << 29, kRemapBits = 0x1FFFFFE0;
constexpr std::uint32_t kCodeCompBits = 0xDFFFFFFD, kLiteralCompBits = 0x1FFFFFFD;

}  // namespace

Fpb::Fpb(BuildContext& context, const BlockEntry& /*entry*/) : Fpb(context.clock()) {}

std::span<const Register> Fpb::register_table() { return kRegisters; }

void Fpb::visit_state(StateVisitor& v) {
    v("enabled", enabled_);
    v("remap", remap_);
    v("comp", comp_);
}

void Fpb::reset() {
    enabled_ = false;
    remap_ = 0;
    comp_.fill(0);
}

std::uint32_t Fpb::peek_reg(std::uint32_t offset) const {
    if (CoreSightId::holds(offset)) return kId.read(offset);
    if (offset >= kComp0 && offset < kComp0 + 4 * kComparators) return comp_[(offset - kComp0) / 4];
    switch (offset) {
    case kCtrl: return NumCode::make(kCodeComparators) | NumLit::make(kLiteralComparators) | (enabled_ ? Enable::mask : 0u);
    case kRemap: return kRmpSpt | remap_;
    default: return 0;
    }
}

void Fpb::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t /*lanes*/) {
    if (offset >= kComp0 && offset < kComp0 + 4 * kComparators) {
        const unsigned n = (offset - kComp0) / 4;
        comp_[n] = value & (n < kCodeComparators ? kCodeCompBits : kLiteralCompBits);
        return;
    }
    switch (offset) {
    case kCtrl:
        if (Key::test(value)) {
            enabled_ = Enable::test(value);
        } else {
            report("FP_CTRL stored without KEY (bit 1): ignored");
        }
        break;
    case kRemap: remap_ = value & kRemapBits; break;
    default: break;
    }
}

std::vector<std::uint32_t> Fpb::breakpoints() const {
    std::vector<std::uint32_t> out;
    if (!enabled_) return out;
    for (unsigned n = 0; n < kCodeComparators; ++n) {
        const std::uint32_t c = comp_[n];
        if ((c & 1u) == 0) continue;
        // REPLACE: 01 the lower halfword of the word, 10 the upper, 11 both.
        const std::uint32_t word = c & 0x1FFFFFFCu, replace = c >> 30;
        if ((replace & 1u) != 0) out.push_back(word);
        if ((replace & 2u) != 0) out.push_back(word + 2);
    }
    return out;
}

}  // namespace board
