// The flash patch and breakpoint unit at 0xE0002000: six instruction
// comparators and two literal comparators.
//
// FP_CTRL   0 ENABLE, 1 KEY (a store changes ENABLE only with KEY set),
//           7:4 NUM_CODE (6), 11:8 NUM_LIT (2)
// FP_REMAP  28:5 REMAP (kept), 29 RMPSPT (1: remapping is there)
// FP_COMP0-5  instruction comparators: 31:30 REPLACE, 28:2 COMP, 0 ENABLE
// FP_COMP6-7  literal comparators: 28:2 COMP, 0 ENABLE
//
// The comparators are kept as written; breakpoints set by the debugger
// server take the comparators' number as their limit. With a debugger
// attached, an enabled instruction comparator (ENABLE in FP_CTRL and in the
// comparator, REPLACE naming the halfwords) halts the core as a breakpoint
// does (the debugger server sets them on the core, breakpoints()).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/device.hpp"

namespace board {

class BuildContext;
struct BlockEntry;

class Fpb final : public Device {
public:
    static constexpr unsigned kCodeComparators = 6, kLiteralComparators = 2;
    static constexpr unsigned kComparators = kCodeComparators + kLiteralComparators;
    static constexpr std::uint32_t kCtrl = 0x000, kRemap = 0x004, kComp0 = 0x008;
    using Enable = Bit<0>;
    using Key = Bit<1>;
    using NumCode = Field<4, 4>;
    using NumLit = Field<8, 4>;

    explicit Fpb(Clock& clock) : Device(clock) { reset(); }
    Fpb(BuildContext& context, const BlockEntry& entry);

    [[nodiscard]] std::string_view name() const override { return "fpb"; }
    void reset() override;
    [[nodiscard]] std::span<const Register> registers() const override { return register_table(); }
    [[nodiscard]] static std::span<const Register> register_table();
    void visit_state(StateVisitor& v) override;

    // The instruction addresses the enabled comparators match.
    [[nodiscard]] std::vector<std::uint32_t> breakpoints() const;

private:
    // FP_CTRL: a store without KEY is refused.
    void store_ctrl(std::uint32_t value);

    std::uint32_t ctrl_ = 0, remap_ = 0;
    std::array<std::uint32_t, kComparators> comp_{};
};

}  // namespace board
