/*
 * Declares the unit's registers as a table and works out which halfword addresses its comparators
 * select. The Device base serves loads, stores, reset and saved state from that table; only
 * FP_CTRL has a store callback of its own. Nothing here halts the core: breakpoints() computes the
 * list afresh from the stored words at each call.
 */
#include "core/fpb.hpp"

#include "core/coresight_id.hpp"
#include "core/build.hpp"

namespace board {
namespace {

constexpr auto kId = core_component_id(0x03, 0x2B).words();
constexpr std::uint32_t kRmpSpt = 1u << 29, kRemapBits = 0x1FFFFFE0;
constexpr std::uint32_t kCodeCompBits = 0xDFFFFFFD, kLiteralCompBits = 0x1FFFFFFD;
// Code comparators first, then the literal ones (no REPLACE field).
constexpr std::array<std::uint32_t, Fpb::kComparators> kCompWritable = {
    kCodeCompBits, kCodeCompBits, kCodeCompBits, kCodeCompBits, kCodeCompBits, kCodeCompBits, kLiteralCompBits,
    kLiteralCompBits};
// The mask list above is written out for six code and two literal comparators; other counts would
// pair comparators with the wrong masks.
static_assert(Fpb::kCodeComparators == 6 && Fpb::kLiteralComparators == 2);

}  // namespace

std::span<const Register> Fpb::register_table() {
    static constexpr Register kRegisters[] = {
        // NUM_CODE and NUM_LIT read the comparators there are; KEY reads 0.
        {.offset = kCtrl, .name = "FP_CTRL",
         .reset = NumCode::make(kCodeComparators) | NumLit::make(kLiteralComparators),
         .writable = Enable::mask | Key::mask, .field = reg_field(&Fpb::ctrl_), .write = reg_write<&Fpb::store_ctrl>()},
        {.offset = kRemap, .name = "FP_REMAP", .reset = kRmpSpt, .writable = kRemapBits,
         .field = reg_field(&Fpb::remap_)},
        {.offset = kComp0, .name = "FP_COMP", .count = kComparators, .writables = kCompWritable,
         .words = reg_words<&Fpb::comp_>()},
        {.offset = CoreSightId::kFirst, .name = "FP_ID", .access = Access::ReadOnly, .count = CoreSightId::kWords,
         .resets = kId},
    };
    return kRegisters;
}

Fpb::Fpb(BuildContext& context, const BlockEntry& /*entry*/) : Fpb(context.clock()) {}

void Fpb::visit_state(StateVisitor& v) { visit_registers(v); }

void Fpb::reset() { reset_registers(); }

void Fpb::store_ctrl(std::uint32_t value) {
    if (Key::test(value)) {
        // KEY is dropped before the value is kept, so it reads 0 and each later store must set it
        // again. From reset (0x260), storing 3 leaves 0x261.
        ctrl_ = value & ~Key::mask;
    } else {
        report("FP_CTRL stored without KEY (bit 1): ignored");
    }
}

std::vector<std::uint32_t> Fpb::breakpoints() const {
    std::vector<std::uint32_t> out;
    if (!Enable::test(ctrl_)) return out;
    for (unsigned n = 0; n < kCodeComparators; ++n) {
        const std::uint32_t c = comp_[n];
        if ((c & 1u) == 0) continue;
        // REPLACE: 01 the lower halfword of the word, 10 the upper, 11 both.
        const std::uint32_t word = c & 0x1FFFFFFCu, replace = c >> 30;
        // 0xC0000101 yields 0x100 and 0x102, 0x80000101 only 0x102; an enabled comparator with
        // REPLACE 00 yields nothing.
        if ((replace & 1u) != 0) out.push_back(word);
        if ((replace & 2u) != 0) out.push_back(word + 2);
    }
    return out;
}

}  // namespace board
