/*
 * Serves the unit's registers from one static table: plain registers go to their fields, the rest
 * through callbacks of Dwt. The cycle counter is never ticked; cyccnt() works it out on demand
 * from a base value and the cycle at which that value held. Code that changes whether it counts
 * therefore reads the count first, makes the change, then stores the count back through
 * set_count(). points() turns the comparator registers into address ranges on request.
 */
#include "core/dwt.hpp"

#include "core/coresight_id.hpp"
#include "core/cpu.hpp"
#include "core/build.hpp"

namespace board {
namespace {

// Indexed by bit number; the 31 entries without a name are null pointers.
constexpr std::array<const char*, 32> kCtrlBits = {"CYCCNTENA"};

constexpr auto kId = core_component_id(0x02, 0x3B).words();

// FUNCTION: FUNCTION 3:0, EMITRANGE 5, CYCMATCH 7 (comparator 0), DATAVMATCH
// 8 (comparator 1), DATAVSIZE 11:10, DATAVADDR0 15:12, DATAVADDR1 19:16;
// LNK1ENA 9 reads 1 on comparator 1; MATCHED 24 is never set.
constexpr std::uint32_t kFunctionWritable = 0x000FFDAF;
constexpr std::uint32_t kCycMatch = 1u << 7, kDatavMatch = 1u << 8, kLnk1Ena = 1u << 9;
// A store of 0x385 (FUNCTION 5 with bits 7, 8 and 9) leaves 0x085 on comparator 0, 0x105 on
// comparator 1 and 0x005 on 2 and 3. Bit 9 is in no mask, so comparator 1 keeps it from its reset
// value and reads 0x305.
constexpr std::uint32_t kFunction0 = kFunctionWritable & ~kDatavMatch, kFunction1 = kFunctionWritable & ~kCycMatch,
                        kFunctionN = kFunctionWritable & ~kCycMatch & ~kDatavMatch;
// MASK: the number of address bits ignored, up to kMaxMask.
constexpr std::uint32_t kMaskBits = 0x1F;

}  // namespace

std::span<const Register> Dwt::register_table() {
    // The profiling counters are 8 bits; the cost model does not split
    // cycles into their kinds, so they keep what was stored. A comparator's
    // FUNCTION is not stable: the chip sets MATCHED on a match.
    static constexpr Register kRegisters[] = {
        {.offset = kCtrl, .name = "DWT_CTRL", .bits = kCtrlBits.data(), .reset = NumComp::make(kComparators),
         .writable = kCtrlWritable, .field = reg_field(&Dwt::ctrl_), .write = reg_write<&Dwt::store_ctrl>()},
        {.offset = kCyccnt, .name = "DWT_CYCCNT", .stable = false, .peek = reg_peek<&Dwt::cyccnt>(),
         .write = reg_write<&Dwt::set_count>()},
        {.offset = kCpicnt, .name = "DWT_CPICNT", .writable = 0xFF, .words = reg_words<&Dwt::counters_, 0>()},
        {.offset = kExccnt, .name = "DWT_EXCCNT", .writable = 0xFF, .words = reg_words<&Dwt::counters_, 1>()},
        {.offset = kSleepcnt, .name = "DWT_SLEEPCNT", .writable = 0xFF, .words = reg_words<&Dwt::counters_, 2>()},
        {.offset = kLsucnt, .name = "DWT_LSUCNT", .writable = 0xFF, .words = reg_words<&Dwt::counters_, 3>()},
        {.offset = kFoldcnt, .name = "DWT_FOLDCNT", .writable = 0xFF, .words = reg_words<&Dwt::counters_, 4>()},
        // The code the core runs; all ones while it is halted.
        {.offset = kPcsr, .name = "DWT_PCSR", .access = Access::ReadOnly, .reset = 0xFFFFFFFFu, .stable = false,
         .peek = reg_peek<&Dwt::peek_pcsr>()},
        {.offset = 0x020, .name = "DWT_COMP0", .words = reg_words<&Dwt::comp_, 0>()},
        {.offset = 0x024, .name = "DWT_MASK0", .writable = kMaskBits, .words = reg_words<&Dwt::mask_, 0>(),
         .write = reg_write<&Dwt::store_mask>()},
        {.offset = 0x028, .name = "DWT_FUNCTION0", .writable = kFunction0, .stable = false,
         .words = reg_words<&Dwt::function_, 0>()},
        {.offset = 0x030, .name = "DWT_COMP1", .words = reg_words<&Dwt::comp_, 1>()},
        {.offset = 0x034, .name = "DWT_MASK1", .writable = kMaskBits, .words = reg_words<&Dwt::mask_, 1>(),
         .write = reg_write<&Dwt::store_mask>()},
        {.offset = 0x038, .name = "DWT_FUNCTION1", .reset = kLnk1Ena, .writable = kFunction1, .stable = false,
         .words = reg_words<&Dwt::function_, 1>()},
        {.offset = 0x040, .name = "DWT_COMP2", .words = reg_words<&Dwt::comp_, 2>()},
        {.offset = 0x044, .name = "DWT_MASK2", .writable = kMaskBits, .words = reg_words<&Dwt::mask_, 2>(),
         .write = reg_write<&Dwt::store_mask>()},
        {.offset = 0x048, .name = "DWT_FUNCTION2", .writable = kFunctionN, .stable = false,
         .words = reg_words<&Dwt::function_, 2>()},
        {.offset = 0x050, .name = "DWT_COMP3", .words = reg_words<&Dwt::comp_, 3>()},
        {.offset = 0x054, .name = "DWT_MASK3", .writable = kMaskBits, .words = reg_words<&Dwt::mask_, 3>(),
         .write = reg_write<&Dwt::store_mask>()},
        {.offset = 0x058, .name = "DWT_FUNCTION3", .writable = kFunctionN, .stable = false,
         .words = reg_words<&Dwt::function_, 3>()},
        {.offset = CoreSightId::kFirst, .name = "DWT_ID", .access = Access::ReadOnly, .count = CoreSightId::kWords,
         .resets = kId},
    };
    // The table spells out four comparators with literal offsets, so changing either constant must
    // stop the build here.
    static_assert(kComparators == 4 && kComp0 == 0x020);
    return kRegisters;
}

Dwt::Dwt(Clock& clock) : Device(clock) { reset(); }
Dwt::Dwt(BuildContext& context, const BlockEntry& /*entry*/) : Dwt(context.clock()) {}

void Dwt::visit_state(StateVisitor& v) {
    // These three have no storage entry in the table. base_ and anchor_ give a count only as a
    // pair.
    v("trace", trace_);
    visit_registers(v);
    v("base", base_);
    v("anchor", anchor_);
}

// Leaves trace_ as it is: that follows DEMCR, not a register of this unit.
void Dwt::reset() {
    reset_registers();
    base_ = 0;
    anchor_ = cycles_now();
}

std::uint64_t Dwt::cycles_now() const {
    // A debugger halted inside a block sees the cycles of what ran of it.
    if (cpu_ != nullptr && !cpu_->executing()) return cpu_->executed_cycles();
    return device_clock().cycles();
}

std::uint32_t Dwt::cyccnt() const {
    if (!counting()) return base_;
    // The difference is cut to 32 bits, so the count wraps: base 0xFFFFFFF0 and 32 cycles since
    // the anchor give 0x10.
    return base_ + static_cast<std::uint32_t>(cycles_now() - anchor_);
}

void Dwt::set_count(std::uint32_t value) {
    base_ = value;
    anchor_ = cycles_now();
}

// The count is taken under the old setting. With base 100 at cycle 1000, switching off at 1500
// must freeze 600; flipping trace_ first would give 100.
void Dwt::set_trace_enabled(bool on) {
    const std::uint32_t now = cyccnt();
    trace_ = on;
    set_count(now);
}

// Same order as in set_trace_enabled(); a store that leaves CYCCNTENA alone does not disturb the
// count.
void Dwt::store_ctrl(std::uint32_t value) {
    const std::uint32_t now = cyccnt();
    ctrl_ = value;
    set_count(now);
}

// Gives the running block's address, not the exact instruction's; without a core it also reads all
// ones.
std::uint32_t Dwt::peek_pcsr() const {
    return cpu_ == nullptr || !cpu_->executing() ? 0xFFFFFFFFu : cpu_->block_in_flight();
}

void Dwt::store_mask(std::uint32_t offset, std::uint32_t value, std::uint32_t /*lanes*/) {
    // Registers of one comparator lie 0x10 apart: offset 0x034 gives 0x14 / 0x10 = 1. The limit
    // also keeps the shift in points() in range.
    mask_[(offset - kComp0) / 0x10] = std::min(value, kMaxMask);
}

// A snapshot in comparator order; later register stores do not alter it.
std::vector<Dwt::Point> Dwt::points() const {
    std::vector<Point> out;
    if (!trace_) return out;
    for (unsigned n = 0; n < kComparators; ++n) {
        const std::uint32_t f = function_[n];
        if ((f & kDatavMatch) != 0 || (f & kCycMatch) != 0) continue;
        // COMP 0x20000102 with MASK 2 covers 4 bytes from 0x20000100.
        const std::uint32_t length = 1u << mask_[n], address = comp_[n] & ~(length - 1);
        switch (f & 0xF) {
        // With MASK 0 bit 0 is still there; Thumb instructions start on even addresses.
        case 4: out.push_back({Point::Instruction, address & ~1u, 2}); break;
        case 5: out.push_back({Point::Read, address, length}); break;
        case 6: out.push_back({Point::Write, address, length}); break;
        case 7: out.push_back({Point::Access, address, length}); break;
        default: break;
        }
    }
    return out;
}

}  // namespace board
