#include "core/dwt.hpp"

#include "core/coresight_id.hpp"
#include "core/cpu.hpp"
#include "core/build.hpp"

namespace board {
namespace {

constexpr std::array<const char*, 32> kCtrlBits = {"CYCCNTENA"};

constexpr Register kRegisters[] = {
    {Dwt::kCtrl, "DWT_CTRL", Access::ReadWrite, 1, Store::Merge, kCtrlBits.data()},
    {Dwt::kCyccnt, "DWT_CYCCNT"},
    {Dwt::kCpicnt, "DWT_CPICNT"},
    {Dwt::kExccnt, "DWT_EXCCNT"},
    {Dwt::kSleepcnt, "DWT_SLEEPCNT"},
    {Dwt::kLsucnt, "DWT_LSUCNT"},
    {Dwt::kFoldcnt, "DWT_FOLDCNT"},
    {Dwt::kPcsr, "DWT_PCSR", Access::ReadOnly},
    {0x020, "DWT_COMP0"}, {0x024, "DWT_MASK0"}, {0x028, "DWT_FUNCTION0"},
    {0x030, "DWT_COMP1"}, {0x034, "DWT_MASK1"}, {0x038, "DWT_FUNCTION1"},
    {0x040, "DWT_COMP2"}, {0x044, "DWT_MASK2"}, {0x048, "DWT_FUNCTION2"},
    {0x050, "DWT_COMP3"}, {0x054, "DWT_MASK3"}, {0x058, "DWT_FUNCTION3"},
    {CoreSightId::kFirst, "DWT_ID", Access::ReadOnly, 12},
};

constexpr CoreSightId kId = core_component_id(0x02, 0x3B);

// FUNCTION: FUNCTION 3:0, EMITRANGE 5, CYCMATCH 7 (comparator 0), DATAVMATCH
// 8 (comparator 1), DATAVSIZE 11:10, DATAVADDR0 15:12, DATAVADDR1 19:16;
// LNK1ENA 9 reads 1 on comparator 1; MATCHED 24 is never set.
constexpr std::uint32_t kFunctionWritable = 0x000FFC2F;
constexpr std::uint32_t kCycMatch = 1u << 7, kDatavMatch = 1u << 8, kLnk1Ena = 1u << 9;

}  // namespace

Dwt::Dwt(Clock& clock) : Device(clock) { reset(); }
Dwt::Dwt(BuildContext& context, const BlockEntry& /*entry*/) : Dwt(context.clock()) {}

std::span<const Register> Dwt::register_table() { return kRegisters; }

void Dwt::visit_state(StateVisitor& v) {
    v("trace", trace_);
    v("ctrl", ctrl_);
    v("base", base_);
    v("anchor", anchor_);
    v("counters", counters_);
    v("comp", comp_);
    v("mask", mask_);
    v("function", function_);
}

void Dwt::reset() {
    ctrl_ = base_ = 0;
    anchor_ = cycles_now();
    counters_.fill(0);
    comp_.fill(0);
    mask_.fill(0);
    function_.fill(0);
}

std::uint64_t Dwt::cycles_now() const {
    // A debugger halted inside a block sees the cycles of what ran of it.
    if (cpu_ != nullptr && !cpu_->executing()) return cpu_->executed_cycles();
    return device_clock().cycles();
}

std::uint32_t Dwt::cyccnt() const {
    if (!counting()) return base_;
    return base_ + static_cast<std::uint32_t>(cycles_now() - anchor_);
}

void Dwt::set_count(std::uint32_t value) {
    base_ = value;
    anchor_ = cycles_now();
}

void Dwt::set_trace_enabled(bool on) {
    const std::uint32_t now = cyccnt();
    trace_ = on;
    set_count(now);
}

std::uint32_t Dwt::peek_reg(std::uint32_t offset) const {
    if (CoreSightId::holds(offset)) return kId.read(offset);
    if (offset >= kComp0 && offset < kComp0 + 0x10 * kComparators) {
        const unsigned n = (offset - kComp0) / 0x10;
        switch (offset & 0xF) {
        case 0x0: return comp_[n];
        case 0x4: return mask_[n];
        case 0x8: return function_[n] | (n == 1 ? kLnk1Ena : 0);
        default: return 0;
        }
    }
    switch (offset) {
    case kCtrl: return NumComp::make(kComparators) | ctrl_;
    case kCyccnt: return cyccnt();
    case kCpicnt: case kExccnt: case kSleepcnt: case kLsucnt: case kFoldcnt: return counters_[(offset - kCpicnt) / 4];
    case kPcsr: return cpu_ == nullptr || !cpu_->executing() ? 0xFFFFFFFFu : cpu_->block_in_flight();
    default: return 0;
    }
}

std::uint32_t Dwt::read_reg(std::uint32_t offset) { return peek_reg(offset); }

void Dwt::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t /*lanes*/) {
    if (offset >= kComp0 && offset < kComp0 + 0x10 * kComparators) {
        const unsigned n = (offset - kComp0) / 0x10;
        switch (offset & 0xF) {
        case 0x0: comp_[n] = value; break;
        case 0x4: mask_[n] = std::min(value & 0x1F, kMaxMask); break;
        case 0x8: {
            std::uint32_t f = value & kFunctionWritable;
            if (n != 0) f &= ~kCycMatch;
            if (n != 1) f &= ~kDatavMatch;
            function_[n] = f;
            break;
        }
        default: break;
        }
        return;
    }
    switch (offset) {
    case kCtrl: {
        const std::uint32_t now = cyccnt();
        ctrl_ = value & kCtrlWritable;
        set_count(now);
        break;
    }
    case kCyccnt: set_count(value); break;
    case kCpicnt: case kExccnt: case kSleepcnt: case kLsucnt: case kFoldcnt:
        counters_[(offset - kCpicnt) / 4] = static_cast<std::uint8_t>(value);
        break;
    default: break;
    }
}

std::vector<Dwt::Point> Dwt::points() const {
    std::vector<Point> out;
    if (!trace_) return out;
    for (unsigned n = 0; n < kComparators; ++n) {
        const std::uint32_t f = function_[n];
        if ((f & kDatavMatch) != 0 || (f & kCycMatch) != 0) continue;
        const std::uint32_t length = 1u << mask_[n], address = comp_[n] & ~(length - 1);
        switch (f & 0xF) {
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
