// The data watchpoint and trace unit at 0xE0001000: the cycle counter, the
// profiling counters, the PC sample register and four comparators.
//
// CTRL     31:28 NUMCOMP (4), 0 CYCCNTENA, the other enables kept as written
// CYCCNT   the core's cycles: while CYCCNTENA and DEMCR.TRCENA are set it
//          counts every cycle the board's clock counts (sleep included), the
//          count as of the start of the code block the core is running, as
//          every device of the board sees time; a store sets it
// CPICNT, EXCCNT, SLEEPCNT, LSUCNT, FOLDCNT: 8-bit, kept as written (the
//          cost model does not split cycles into those kinds)
// PCSR     the address of the code the core runs; 0xFFFFFFFF while halted
// COMPn, MASKn, FUNCTIONn (n = 0-3): the comparators' registers, kept as
//          written (MASK up to 15 bits; CYCMATCH on comparator 0, data value
//          matching on comparator 1). With a debugger attached and TRCENA
//          set, an address comparator (FUNCTION 4 instruction address, 5
//          read, 6 write, 7 either; the MASK low bits ignored) halts the core
//          as the debugger's own breakpoints and watchpoints do (the debugger
//          server sets them on the core, points()); otherwise they raise no
//          events (no DebugMonitor exception is modelled)
//
// With DEMCR.TRCENA clear the counter stands still.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/device.hpp"

namespace board {

class BuildContext;
struct BlockEntry;
class Cpu;

class Dwt final : public Device {
public:
    static constexpr unsigned kComparators = 4;
    static constexpr std::uint32_t kCtrl = 0x000, kCyccnt = 0x004, kCpicnt = 0x008, kExccnt = 0x00C, kSleepcnt = 0x010,
                                   kLsucnt = 0x014, kFoldcnt = 0x018, kPcsr = 0x01C, kComp0 = 0x020;
    static constexpr std::uint32_t kMaxMask = 15;
    using CycCntEna = Bit<0>;
    using NumComp = Field<28, 4>;
    static constexpr std::uint32_t kCtrlWritable = 0x007F1FFF;

    explicit Dwt(Clock& clock);
    Dwt(BuildContext& context, const BlockEntry& entry);

    [[nodiscard]] std::string_view name() const override { return "dwt"; }
    void reset() override;
    [[nodiscard]] std::span<const Register> registers() const override { return register_table(); }
    [[nodiscard]] static std::span<const Register> register_table();
    void visit_state(StateVisitor& v) override;

    // DEMCR.TRCENA, from the debug control block.
    void set_trace_enabled(bool on);
    // The core: its cycles (those of a block it is halted in counted) and the code it runs.
    void attach_core(const Cpu& cpu) { cpu_ = &cpu; }
    // The core is being rebuilt (a reset): cycles come from the clock until it is attached again.
    void detach_core() { cpu_ = nullptr; }
    [[nodiscard]] std::uint32_t cyccnt() const;

    // The address comparators in use: an instruction address (kind
    // Instruction, length 2) or a range of data accesses.
    struct Point {
        enum Kind { Instruction, Read, Write, Access } kind;
        std::uint32_t address, length;
    };
    [[nodiscard]] std::vector<Point> points() const;

private:
    [[nodiscard]] bool counting() const { return trace_ && CycCntEna::test(ctrl_); }
    [[nodiscard]] std::uint64_t cycles_now() const;
    void set_count(std::uint32_t value);
    // Register callbacks.
    void store_ctrl(std::uint32_t value);
    [[nodiscard]] std::uint32_t peek_pcsr() const;
    void store_mask(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);

    const Cpu* cpu_ = nullptr;
    bool trace_ = false;
    std::uint32_t ctrl_ = 0;
    // While counting: CYCCNT was base_ at cycle anchor_; otherwise it is base_.
    std::uint32_t base_ = 0;
    std::uint64_t anchor_ = 0;
    std::array<std::uint32_t, 5> counters_{};  // CPICNT, EXCCNT, SLEEPCNT, LSUCNT, FOLDCNT
    std::array<std::uint32_t, kComparators> comp_{}, mask_{}, function_{};
};

}  // namespace board
