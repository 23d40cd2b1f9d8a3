// Static analysis of Thumb-2 code blocks for the core's cost model.
//
// The CPU model executes code in translated blocks; before a block runs the
// board looks at its instructions once to know what it costs in cycles, how
// it may end and what it may do (store to memory, use the floating-point
// unit, change the interrupt mask). Results are cached per block for code in
// flash and ROM, which cannot change.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace board {

// Checks the engine does not make by itself, before an instruction runs: the
// bits of BlockInfo::checks and TrapCheck::kind. kUnaligned and kDivide are
// the bit positions of CCR.UNALIGN_TRP and CCR.DIV_0_TRP, so that
// `(ccr & 0x18) | kAligned` is the set of checks in force.
namespace usage_check {
inline constexpr std::uint8_t kAligned = 1u << 0;    // LDRD/STRD, LDM/STM, exclusives: always word (or halfword) aligned
inline constexpr std::uint8_t kUnaligned = 1u << 3;  // LDR/STR/LDRH/STRH/LDRSH: aligned while CCR.UNALIGN_TRP is set
inline constexpr std::uint8_t kDivide = 1u << 4;     // SDIV/UDIV: a zero divisor traps while CCR.DIV_0_TRP is set
}  // namespace usage_check

struct BlockInfo {
    std::uint32_t size = 0;         // bytes
    std::uint32_t instructions = 0;
    std::uint32_t cycles = 0;       // cost if the block falls through at its end
    std::uint32_t taken_penalty = 0;  // extra cycles when its last instruction branches
    bool has_store = false;  // may write memory
    std::uint32_t stores = 0;  // memory writes it makes (a push or store multiple: one a register)
    bool has_fp = false;     // uses the floating-point unit (coprocessor 10/11)
    bool has_fp_store = false;
    bool idle_loop = false;  // a lone branch to itself ("b ."): only an exception leaves it
    bool ends_wfi = false;   // its last instruction is WFI: the core sleeps after it
    bool masks = false;      // it has CPS or MSR (it may change PRIMASK, BASEPRI or FAULTMASK)
    bool ends_in_call = false;  // its last instruction is BL or BLX
    // A countdown delay loop on itself, "subs rN, #1; bne <self>": rN, else -1.
    int countdown_reg = -1;
    // A polling loop on itself whose turn only loads and tests: no store, and
    // no register or flag that a turn reads before writing is written by it,
    // so a second turn that loads the same values leaves everything as the
    // first left it ("ldr r3, [r0, #24]; lsls r3, r3, #26; bmi <self>").
    bool pure_poll = false;
    // The loads of one turn of such a loop (each one device access when it
    // polls a device), 0 for any other block.
    std::uint8_t poll_loads = 0;
    // Registers (bits 0-15) and the flags (bit 16) the block reads before it
    // writes them, and those it writes, when every instruction is one that
    // only loads, tests, moves between registers or branches (so that a
    // cycle of such blocks is a pure poll when no input is written in it);
    // poll_ok is false for a block with anything else.
    bool poll_ok = false;
    std::uint32_t poll_inputs = 0, poll_writes = 0;
    // The usage_check::* kinds of its instructions (0 for nearly every block), and
    // those already armed for it (see Cpu).
    std::uint8_t checks = 0;
    std::uint8_t armed = 0;
    // Set by the core: the block needs more than the common path at its
    // boundary (the floating-point unit, a delay or idle loop, a ROM trap).
    bool special = false;
};

// Cycle costs of the modelled core: one cycle per instruction, two for a
// load, 1 + N for load/store multiple, a taken branch one more (two for an
// indirect one), divides and floating-point divides their longer latencies.
// So a subtract-and-branch delay loop costs three cycles a turn.
[[nodiscard]] BlockInfo analyse_block(std::uint32_t address, std::span<const std::uint8_t> code);

// A load or store of a block, with its address where the addressing form is
// a base register plus an offset (so that it can be worked out from the
// registers at the moment of a fault).
struct MemoryAccess {
    std::uint32_t offset;  // of the instruction in the block
    int base = -1;         // base register, -1 when the form is not evaluated
    int index = -1;        // index register, or -1
    std::int32_t displacement = 0;
    std::uint32_t size = 4;
    bool store = false;
};
[[nodiscard]] std::vector<MemoryAccess> memory_accesses(std::span<const std::uint8_t> code);
// The cycles of a block's instructions before the one at byte `offset` (the
// cost model of analyse_block, nothing taken).
[[nodiscard]] std::uint32_t cycles_before(std::span<const std::uint8_t> code, std::uint32_t offset);

// An instruction that needs a check before it runs (usage_check::*), with what the
// check needs: the address it accesses is
//   base + (index << shift) + displacement   (displacement 0 when post-indexed)
// where base is R[base], or Align(PC, 4) for base 15; a divide's divisor is
// R[divisor]. `cond` is its condition inside an IT block (14: always).
struct TrapCheck {
    std::uint32_t offset = 0;  // of the instruction in its block
    std::uint8_t kind = 0;
    std::uint8_t cond = 14;
    std::uint8_t align = 1;  // bytes
    std::int8_t base = -1, index = -1, shift = 0, divisor = -1;
    std::int32_t displacement = 0;
    const char* what = "";   // the instruction's kind, for messages
};
// The checks of a block's instructions, in order.
[[nodiscard]] std::vector<TrapCheck> trap_checks(std::span<const std::uint8_t> code);
// Whether a condition (0..14) passes on the flags of an xPSR value.
[[nodiscard]] bool condition_passed(unsigned cond, std::uint32_t xpsr);

// True for the 16-bit halfword that starts a 32-bit Thumb-2 instruction.
[[nodiscard]] constexpr bool is_wide(std::uint16_t hw) {
    return (hw >> 11) == 0x1D || (hw >> 11) == 0x1E || (hw >> 11) == 0x1F;
}

}  // namespace board
