/*
 * Walks the bytes of a block of Thumb code and works out, without running it, its base cycles, its
 * stores, how it ends, whether it does nothing but poll, and which instructions need an alignment
 * or divisor check first. The functions that take a block make their own pass over it, reading
 * little-endian halfwords and stepping 2 or 4 bytes as is_wide() tells. analyse_block() gathers
 * the results of the small decoders in one BlockInfo, and cycles_before() adds up cycles from the
 * same decoders, so the two agree. No state is kept between calls. An unknown pattern counts as a
 * plain one-cycle instruction or makes the block unfit for polling.
 */
#include "core/thumb.hpp"

#include <algorithm>
#include <bit>

namespace board {
namespace {

// What one instruction adds to its block's totals. The defaults describe a one-cycle instruction
// without side effects, so the decoders set only what differs and unknown encodings keep the
// defaults.
struct Insn {
    std::uint32_t cycles = 1;
    bool store = false;
    std::uint32_t stores = 0;  // words or smaller units written
    bool fp = false;
    bool branch = false;    // may change the flow (last instruction of a block)
    bool indirect = false;  // target from a register or memory
};

// The tests run from top to bottom and the first match wins. Cycles are those without a taken
// branch: analyse_block() keeps that penalty apart, since it depends on how the block ends.
Insn decode16(std::uint16_t hw) {
    Insn in;
    if ((hw & 0xF800) == 0x4800) {  // LDR literal
        in.cycles = 2;
    } else if ((hw & 0xF000) == 0x5000) {  // load/store register offset
        const unsigned opc = (hw >> 9) & 7;
        // Operations 0 to 2 are STR, STRH and STRB; 3 is LDRSB, so the loads begin there and not
        // at 4.
        in.store = opc < 3;
        in.cycles = in.store ? 1 : 2;
    } else if ((hw & 0xE000) == 0x6000 || (hw & 0xF000) == 0x8000 || (hw & 0xF000) == 0x9000) {
        in.store = (hw & 0x0800) == 0;  // bit 11 = load
        in.cycles = in.store ? 1 : 2;
    } else if ((hw & 0xFE00) == 0xB400) {  // PUSH
        in.store = true;
        // Bits 0-7 name r0-r7 and bit 8 is lr, one cycle each on top of the first. PUSH {r4, lr}
        // is 0xB510: two bits set, so 3 cycles and 2 words stored.
        in.cycles = 1 + static_cast<std::uint32_t>(std::popcount(static_cast<unsigned>(hw & 0x1FF)));
        in.stores = in.cycles - 1;
    } else if ((hw & 0xFE00) == 0xBC00) {  // POP
        in.cycles = 1 + static_cast<std::uint32_t>(std::popcount(static_cast<unsigned>(hw & 0x1FF)));
        // Bit 8 is pc in a POP, which makes it a return with its target taken from the stack.
        if (hw & 0x100) {
            in.branch = in.indirect = true;
        }
    } else if ((hw & 0xF000) == 0xC000) {  // STM/LDM
        in.store = (hw & 0x0800) == 0;
        in.cycles = 1 + static_cast<std::uint32_t>(std::popcount(static_cast<unsigned>(hw & 0xFF)));
        if (in.store) in.stores = in.cycles - 1;
    } else if ((hw & 0xF000) == 0xD000) {  // B<cond>, UDF, SVC
        in.branch = true;
    } else if ((hw & 0xF800) == 0xE000) {  // B
        in.branch = true;
    } else if ((hw & 0xFF00) == 0x4700) {  // BX/BLX register
        in.branch = in.indirect = true;
    } else if ((hw & 0xFF00) == 0x4600 && (((hw >> 4) & 8) | (hw & 7)) == 15) {  // MOV pc, Rm
        // The destination's top bit lies apart, in bit 7, and is moved down to bit 3 before the
        // compare. MOV pc, lr is 0x46F7: 8 from bit 7 and 7 from the low bits make 15.
        in.branch = in.indirect = true;
    } else if ((hw & 0xF500) == 0xB100) {  // CBZ/CBNZ
        in.branch = true;
    }
    return in;
}

Insn decode32(std::uint16_t hw1, std::uint16_t hw2) {
    Insn in;
    if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000)) {  // branches and miscellaneous control
        if ((hw2 & 0x5000) != 0 || (hw2 & 0xD000) == 0x8000) {
            // B.W, BL, BLX, B<cond>.W; MSR/MRS/barriers share the space
            const bool misc = (hw2 & 0xD000) == 0x8000 && ((hw1 >> 6) & 0xE) == 0xE;
            // Bits 6-9 of the first halfword hold the condition of a B<cond>.W. The values 14 and
            // 15 are no conditions there and mark MSR, MRS, barriers and hints instead: DSB
            // (0xF3BF 0x8F4F) gives 0xE and so is no branch.
            in.branch = !misc;
        }
    } else if ((hw1 & 0xFE00) == 0xF800) {  // load/store single
        // Bit 4 marks a load and bit 8 a sign-extending one. There are no sign-extending stores,
        // so both must be clear for a store.
        in.store = (hw1 & 0x0010) == 0 && (hw1 & 0x0100) == 0;
        in.cycles = in.store ? 1 : 2;
        // Only a word load into register 15 jumps. With the byte and halfword sizes the same
        // register number encodes memory hints, which do not change the flow.
        if (!in.store && ((hw2 >> 12) & 0xF) == 15 && (hw1 & 0x0060) == 0x0040) {  // LDR pc
            in.branch = in.indirect = true;
        }
    } else if ((hw1 & 0xFE40) == 0xE840) {  // LDRD/STRD, exclusives, TBB/TBH
        // TBB and TBH differ only in bit 4 of the second halfword, which the mask leaves out.
        // Their target comes from a table in memory, hence indirect.
        if ((hw1 & 0xFFF0) == 0xE8D0 && (hw2 & 0xFFE0) == 0xF000) {
            in.branch = in.indirect = true;
            in.cycles = 2;
        } else {
            in.store = (hw1 & 0x0010) == 0;
            in.cycles = in.store ? 2 : 3;
        }
    } else if ((hw1 & 0xFE40) == 0xE800) {  // LDM/STM
        in.store = (hw1 & 0x0010) == 0;
        in.cycles = 1 + static_cast<std::uint32_t>(std::popcount(static_cast<unsigned>(hw2)));
        // Bit 15 of the register list is pc, so such a load multiple is a return or a jump.
        if (!in.store && (hw2 & 0x8000)) {
            in.branch = in.indirect = true;
        }
    } else if ((hw1 & 0xEC00) == 0xEC00 && ((hw2 >> 9) & 7) == 5) {  // coprocessor 10/11: FP
        in.fp = true;
        if ((hw1 & 0xEF00) == 0xEE00) {  // data processing, VMRS/VMSR
            // The first pattern is VDIV, the second VSQRT. Bit 6 of the first halfword is part of
            // the destination register's number and is masked out of both.
            const bool div_or_sqrt = ((hw1 & 0x00B0) == 0x0080 && (hw2 & 0x0040) == 0) ||
                                     ((hw1 & 0x00BF) == 0x00B1 && (hw2 & 0x00C0) == 0x00C0);
            in.cycles = div_or_sqrt ? 14 : 1;
        } else if ((hw1 & 0xFFE0) == 0xEC40) {  // VMOV two core registers
            in.cycles = 2;
        } else {  // VLDR/VSTR/VLDM/VSTM/VPUSH/VPOP
            in.store = (hw1 & 0x0010) == 0;
            const std::uint32_t words = (hw1 & 0xFF00) == 0xED00 ? 1 : (hw2 & 0xFF);
            // A word count of zero is charged as one, so a transfer costs at least 2 cycles.
            in.cycles = 1 + (words == 0 ? 1 : words);
        }
    } else if ((hw1 & 0xFFD0) == 0xFB90) {  // SDIV/UDIV
        // A flat figure: the real time depends on the operands, which the decoder does not see.
        in.cycles = 7;
    }
    return in;
}

// Registers (bits 0-15) and the flags (bit 16) an instruction of a pure
// polling loop reads and writes; false for anything outside that small set.
struct Effects {
    std::uint32_t reads = 0, writes = 0;
    bool load = false;
    bool branch_to = false;  // a conditional branch back to the block's start
};
// The flags take the first bit above r0-r15 and are tracked as one unit, so a register set and the
// flags fit in one mask and the same set operations serve both.
constexpr std::uint32_t kFlags = 1u << 16;
constexpr std::uint32_t bit(unsigned r) { return 1u << r; }

// Expects a cleared Effects and may have written part of it when it returns false. `at` is the
// instruction's own address, needed to work out where a conditional branch goes.
bool poll_effects16(std::uint16_t hw, std::uint32_t at, std::uint32_t start, Effects& e) {
    const unsigned rd = hw & 7, rm = (hw >> 3) & 7;
    if (hw < 0x1800) {  // LSLS/LSRS/ASRS immediate
        e.reads = bit(rm);
        e.writes = bit(rd) | kFlags;
    } else if ((hw & 0xF800) == 0x2000) {  // MOVS imm8
        e.writes = bit((hw >> 8) & 7) | kFlags;
    } else if ((hw & 0xF800) == 0x2800) {  // CMP imm8
        e.reads = bit((hw >> 8) & 7);
        e.writes = kFlags;
    } else if ((hw & 0xFC00) == 0x4000) {  // data processing, register
        const unsigned op = (hw >> 6) & 0xF;
        e.writes = kFlags;
        // The compares take both registers but write only the flags. AND, EOR, ORR and BIC below
        // also write their first operand, which makes it both read and written. The remaining
        // operations, such as shifts by register and ADCS, are refused.
        if (op == 8 || op == 10 || op == 11) {  // TST, CMP, CMN
            e.reads = bit(rd) | bit(rm);
        } else if (op == 0 || op == 1 || op == 12 || op == 14) {  // AND, EOR, ORR, BIC
            e.reads = bit(rd) | bit(rm);
            e.writes |= bit(rd);
        } else {
            return false;
        }
    } else if ((hw & 0xF800) == 0x6800 || (hw & 0xF800) == 0x7800 || (hw & 0xF800) == 0x8800) {  // LDR/LDRB/LDRH imm5
        e.reads = bit(rm);
        e.writes = bit(rd);
        e.load = true;
    } else if ((hw & 0xF000) == 0xD000 && ((hw >> 8) & 0xF) < 0xE) {  // B<cond>
        // The 8-bit offset is signed, counts halfwords and is relative to the instruction's
        // address plus 4. With the start at 0x100, 0xD1FC at 0x104 has -4 halfwords, or -8 bytes:
        // 0x104 + 4 - 8 = 0x100, a branch back to the start.
        const auto imm = static_cast<std::int32_t>(static_cast<std::int8_t>(hw & 0xFF)) * 2;
        e.reads = kFlags;
        e.branch_to = at + 4 + static_cast<std::uint32_t>(imm) == start;
    } else {
        return false;
    }
    return true;
}

bool poll_effects32(std::uint16_t hw1, std::uint16_t hw2, Effects& e) {
    const unsigned rn = hw1 & 0xF;
    if ((hw1 & 0xFFF0) == 0xF8D0 || (hw1 & 0xFFF0) == 0xF890 || (hw1 & 0xFFF0) == 0xF8B0) {  // LDR(B/H).W imm12
        // Base 15 is a literal load, and destination 15 is a jump or a memory hint; neither
        // belongs in a simple polling loop.
        if (rn == 15 || (hw2 >> 12) == 15) return false;
        e.reads = bit(rn);
        e.writes = bit(hw2 >> 12);
        e.load = true;
        return true;
    }
    if ((hw1 & 0xFBE0) == 0xF000 && (hw2 & 0x8000) == 0) {  // AND/TST immediate
        const unsigned rd = (hw2 >> 8) & 0xF;
        const bool s = (hw1 & 0x0010) != 0;
        if (rn == 15 || (rd == 15 && !s)) return false;
        e.reads = bit(rn);
        // AND with destination 15 and the flag bit set is TST: it writes the flags and no
        // register. Without the flag bit that destination was refused above.
        e.writes = (rd == 15 ? 0u : bit(rd)) | (s ? kFlags : 0u);
        return true;
    }
    return false;
}

// The same for the instructions a cycle of blocks may hold as well: moves
// between low and high registers, literal and register-offset loads,
// extends, unconditional branches, calls and returns (the cycle's blocks are
// followed as they run, so where a branch goes needs no decoding).
bool cycle_effects16(std::uint16_t hw, std::uint32_t at, Effects& e) {
    // The start address of 0 is a placeholder: it only affects branch_to, which cycle_effects()
    // does not read.
    if (poll_effects16(hw, at, 0, e)) return true;
    // The refused attempt may have left the flags marked as written, as it does for a
    // register-shift instruction; without clearing them that mark would pass into the cases below.
    e = Effects{};
    const unsigned rd = hw & 7, rm = (hw >> 3) & 7;
    if ((hw & 0xFF00) == 0x4600) {  // MOV Rd, Rm (any registers, no flags)
        // MOV reaches all 16 registers: the destination's fourth bit is bit 7 of the halfword,
        // while the source's four bits lie together. Moves from or to pc are left out, as they
        // depend on the address or jump.
        const unsigned d = (hw & 7) | ((hw >> 4) & 8), m = (hw >> 3) & 0xF;
        if (d == 15 || m == 15) return false;
        e.reads = bit(m);
        e.writes = bit(d);
    } else if ((hw & 0xFF87) == 0x4700) {  // BX Rm
        const unsigned m = (hw >> 3) & 0xF;
        if (m == 15) return false;
        e.reads = bit(m);
    } else if ((hw & 0xF800) == 0x4800) {  // LDR literal: a constant of the code
        // No register counts as read and no load is noted: the address depends on pc alone.
        e.writes = bit((hw >> 8) & 7);
    } else if ((hw & 0xFE00) == 0x5800 || (hw & 0xFE00) == 0x5C00 || (hw & 0xFE00) == 0x5A00) {  // LDR/LDRB/LDRH reg
        e.reads = bit(rm) | bit((hw >> 6) & 7);
        e.writes = bit(rd);
        e.load = true;
    } else if ((hw & 0xFF00) == 0xB200 && (hw & 0x00C0) >= 0x0080) {  // UXTH/UXTB
        e.reads = bit(rm);
        e.writes = bit(rd);
    } else if ((hw & 0xF800) == 0xE000) {  // B
    } else if ((hw & 0xF500) == 0xB100) {  // CBZ/CBNZ
        // CBZ and CBNZ test a register directly, so the flags are neither read nor written.
        e.reads = bit(rd);
    } else if ((hw & 0xF000) == 0x3000) {  // ADDS/SUBS imm8: its register is both read and written
        const unsigned r = (hw >> 8) & 7;
        e.reads = bit(r);
        e.writes = bit(r) | kFlags;
    } else {
        return false;
    }
    return true;
}

bool cycle_effects32(std::uint16_t hw1, std::uint16_t hw2, Effects& e) {
    if (poll_effects32(hw1, hw2, e)) return true;
    e = Effects{};
    if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0xD000) {  // BL
        // The return address goes to lr. A later BX lr in the same cycle then reads a register
        // that the cycle itself has written.
        e.writes = bit(14);
        return true;
    }
    if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0x9000) {  // B.W
        return true;
    }
    if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0x8000 && ((hw1 >> 6) & 0xE) != 0xE) {  // B<cond>.W
        e.reads = kFlags;
        return true;
    }
    return false;
}

// Sums up a block as the registers it needs from outside and those it changes. The results are
// stored only after the last instruction was understood; on any early return `info` stays as it
// was. For LDR r3, [r2] followed by LSLS r3, r3, #31 the inputs are r2 alone and the writes are r3
// and the flags.
void cycle_effects(std::uint32_t start, std::span<const std::uint8_t> code, BlockInfo& info) {
    std::uint32_t written = 0, inputs = 0;
    std::size_t i = 0;
    while (i + 1 < code.size()) {
        const auto hw = static_cast<std::uint16_t>(code[i] | (code[i + 1] << 8));
        Effects e;
        if (is_wide(hw)) {
            if (i + 3 >= code.size()) return;
            const auto hw2 = static_cast<std::uint16_t>(code[i + 2] | (code[i + 3] << 8));
            if (!cycle_effects32(hw, hw2, e)) return;
            i += 4;
        } else {
            if (!cycle_effects16(hw, start + static_cast<std::uint32_t>(i), e)) return;
            i += 2;
        }
        // A register counts as an input only if nothing earlier in the block wrote it. This must
        // come before `written` is updated: ADDS r0, #1 needs the old r0, which would otherwise be
        // hidden by its own write.
        inputs |= e.reads & ~written;
        written |= e.writes;
    }
    info.poll_ok = true;
    info.poll_inputs = inputs;
    info.poll_writes = written;
}

// The loads of a pure polling loop on itself (see BlockInfo::pure_poll), 0
// for any other block.
unsigned pure_poll_loads(std::uint32_t start, std::span<const std::uint8_t> code) {
    std::uint32_t written = 0, inputs = 0;
    unsigned loads = 0;
    bool ends_back = false;
    std::size_t i = 0;
    while (i + 1 < code.size()) {
        const auto hw = static_cast<std::uint16_t>(code[i] | (code[i + 1] << 8));
        Effects e;
        if (is_wide(hw)) {
            if (i + 3 >= code.size()) return 0;
            const auto hw2 = static_cast<std::uint16_t>(code[i + 2] | (code[i + 3] << 8));
            if (!poll_effects32(hw, hw2, e)) return 0;
            i += 4;
        } else {
            if (!poll_effects16(hw, start + static_cast<std::uint32_t>(i), start, e)) return 0;
            i += 2;
        }
        inputs |= e.reads & ~written;
        written |= e.writes;
        loads += e.load ? 1 : 0;
        ends_back = e.branch_to;
        // `i` is already past the branch, so this refuses a block that goes on after a branch to
        // its start.
        if (e.branch_to && i != code.size()) return 0;
    }
    // When no input is also written, each pass starts from the same values, and only what the
    // loads return can end the loop. LDR r3, [r2]; LSLS r3, r3, #31; BPL back to the LDR has input
    // r2 and writes r3 and the flags, so the result is 1. If r2 were changed too, the result would
    // be 0. A loop without loads also gives 0.
    return ends_back && (inputs & written) == 0 ? loads : 0;
}

// The check an instruction needs before it runs (see usage_check::*), if any.
bool decode_check(std::uint16_t hw, std::uint16_t hw2, bool wide, TrapCheck& c) {
    auto set = [&](std::uint8_t kind, std::uint8_t align, int base, std::int32_t disp, const char* what) {
        c.kind = kind;
        c.align = align;
        c.base = static_cast<std::int8_t>(base);
        c.displacement = disp;
        c.what = what;
        return true;
    };
    if (!wide) {
        const int rn = (hw >> 3) & 7;
        if ((hw & 0xF000) == 0x6000) {  // STR/LDR Rt, [Rn, #imm5*4]
            // The 5-bit offset counts words: a field of 3 is a displacement of 12 bytes. Byte
            // accesses have a different top nibble and need no check.
            return set(usage_check::kUnaligned, 4, rn, static_cast<std::int32_t>(((hw >> 6) & 31) * 4), "word access");
        }
        if ((hw & 0xF000) == 0x8000) {  // STRH/LDRH Rt, [Rn, #imm5*2]
            return set(usage_check::kUnaligned, 2, rn, static_cast<std::int32_t>(((hw >> 6) & 31) * 2), "halfword access");
        }
        if ((hw & 0xF000) == 0x5000) {  // register offset
            const unsigned opc = (hw >> 9) & 7;
            if (opc == 2 || opc == 3 || opc == 6) return false;  // bytes
            set(usage_check::kUnaligned, (opc == 0 || opc == 4) ? 4 : 2, rn, 0, (opc == 0 || opc == 4) ? "word access" : "halfword access");
            // The address is the sum of two registers, so the displacement stays 0 and the second
            // register is passed as the index.
            c.index = static_cast<std::int8_t>((hw >> 6) & 7);
            return true;
        }
        if ((hw & 0xF000) == 0xC000) {  // STMIA/LDMIA Rn!, {list}
            return set(usage_check::kAligned, 4, (hw >> 8) & 7, 0, "load or store multiple");
        }
        // Loads and stores relative to sp end up here as well: sp is word aligned and their
        // offsets are multiples of 4.
        return false;
    }
    const int rn = hw & 0xF;
    if ((hw & 0xFE00) == 0xF800) {  // load/store single
        const unsigned size = (hw >> 5) & 3;
        const bool load = (hw & 0x0010) != 0;
        const int rt = hw2 >> 12;
        if (size == 0 || size == 3) return false;  // bytes, undefined
        if (size == 1 && load && rt == 15) return false;  // memory hints
        if ((hw & 0x0100) && !load) return false;  // no signed store
        const std::uint8_t align = size == 2 ? 4 : 2;
        const char* what = size == 2 ? "word access" : "halfword access";
        if (rn == 15) {  // literal
            if (!load) return false;
            const auto imm = static_cast<std::int32_t>(hw2 & 0xFFF);
            // Literals have a 12-bit offset in either direction from pc; bit 7 of the first
            // halfword means add.
            return set(usage_check::kUnaligned, align, 15, (hw & 0x0080) ? imm : -imm, what);
        }
        if (hw & 0x0080) return set(usage_check::kUnaligned, align, rn, static_cast<std::int32_t>(hw2 & 0xFFF), what);
        if (hw2 & 0x0800) {  // imm8: pre- or post-indexed, or unprivileged
            const bool pre = (hw2 & 0x0400) != 0, up = (hw2 & 0x0200) != 0;
            const auto imm = static_cast<std::int32_t>(hw2 & 0xFF);
            // A post-indexed access uses the base as it stands and adds the offset afterwards, so
            // its displacement is 0. LDR r0, [r1, #-8] has 0x0C08 as its second halfword: pre set,
            // up clear, so -8. The unprivileged forms have both bits set and give +imm.
            return set(usage_check::kUnaligned, align, rn, pre ? (up ? imm : -imm) : 0, what);
        }
        if ((hw2 & 0x0FC0) == 0) {  // register offset, LSL #0-3
            set(usage_check::kUnaligned, align, rn, 0, what);
            c.index = static_cast<std::int8_t>(hw2 & 0xF);
            c.shift = static_cast<std::int8_t>((hw2 >> 4) & 3);
            return true;
        }
        return false;
    }
    if ((hw & 0xFE40) == 0xE840) {  // LDRD/STRD, exclusives, table branches
        const bool pre = (hw & 0x0100) != 0, writeback = (hw & 0x0020) != 0;
        // With neither bit set the encoding is not LDRD or STRD but an exclusive access or a table
        // branch, which are told apart below.
        if (pre || writeback) {
            if (rn == 13 || rn == 15) return false;  // the stack pointer and literals are word aligned
            const auto imm = static_cast<std::int32_t>((hw2 & 0xFF) * 4);
            return set(usage_check::kAligned, 4, rn, pre ? ((hw & 0x0080) ? imm : -imm) : 0, "LDRD or STRD");
        }
        if ((hw & 0xFFE0) == 0xE840) {  // LDREX/STREX (word)
            return set(usage_check::kAligned, 4, rn, static_cast<std::int32_t>((hw2 & 0xFF) * 4), "exclusive access");
        }
        // The value 5 in bits 4-7 is the halfword exclusive. The byte exclusives and table
        // branches share the first halfword's pattern and get no check.
        if ((hw & 0xFFE0) == 0xE8C0 && ((hw2 >> 4) & 0xF) == 5) {  // LDREXH/STREXH
            return set(usage_check::kAligned, 2, rn, 0, "exclusive access");
        }
        return false;
    }
    if ((hw & 0xFE40) == 0xE800) {  // LDM/STM
        const unsigned op = (hw >> 7) & 3;
        if ((op != 1 && op != 2) || rn == 13) return false;  // the stack pointer is word aligned
        const auto count = static_cast<std::int32_t>(std::popcount(static_cast<unsigned>(hw2)));
        // The check needs the lowest address touched. Counting up, that is the base; counting
        // down, it lies 4 bytes per register below: STMDB r0!, {r4-r7} starts at r0 - 16.
        return set(usage_check::kAligned, 4, rn, op == 2 ? -4 * count : 0, "load or store multiple");
    }
    if ((hw & 0xFFD0) == 0xFB90 && (hw2 & 0x00F0) == 0x00F0) {  // SDIV/UDIV
        c.kind = usage_check::kDivide;
        // The divisor is register Rm, in the low four bits. Only its number is known here; its
        // value has to be looked at when the instruction is about to run.
        c.divisor = static_cast<std::int8_t>(hw2 & 0xF);
        c.what = "divide";
        return true;
    }
    return false;
}

}  // namespace

// Conditions come in pairs: the upper three bits choose a test of the flags and the lowest bit
// inverts it. LE is 13: 13 >> 1 = 6 tests GT (Z clear and N equal to V), and the odd bit turns
// that round. 14 and 15 return early, because inverting 15 would make it fail.
bool condition_passed(unsigned cond, std::uint32_t xpsr) {
    const bool n = (xpsr >> 31) & 1, z = (xpsr >> 30) & 1, c = (xpsr >> 29) & 1, v = (xpsr >> 28) & 1;
    bool r = true;
    switch (cond >> 1) {
        case 0: r = z; break;
        case 1: r = c; break;
        case 2: r = n; break;
        case 3: r = v; break;
        case 4: r = c && !z; break;
        case 5: r = n == v; break;
        case 6: r = !z && n == v; break;
        default: return true;  // AL (and 15, unused in IT blocks)
    }
    return (cond & 1) ? !r : r;
}

// Lists the checks in code order, each with its offset and the condition it runs under, so that an
// instruction skipped by an IT block need not raise a fault. The block is taken to start outside
// any IT block.
std::vector<TrapCheck> trap_checks(std::span<const std::uint8_t> code) {
    std::vector<TrapCheck> out;
    unsigned itstate = 0;  // firstcond:mask of an IT block in progress
    std::size_t i = 0;
    while (i + 1 < code.size()) {
        const auto hw = static_cast<std::uint16_t>(code[i] | (code[i + 1] << 8));
        const bool wide = is_wide(hw) && i + 3 < code.size();
        const auto hw2 = wide ? static_cast<std::uint16_t>(code[i + 2] | (code[i + 3] << 8)) : std::uint16_t{0};
        // The upper four bits of the state are the current instruction's condition, valid while
        // the lower four are not all zero; otherwise 14, "always", applies. It is read before the
        // state advances.
        const unsigned cond = (itstate & 0xF) != 0 ? itstate >> 4 : 14;
        TrapCheck c;
        if (decode_check(hw, hw2, wide, c)) {
            c.offset = static_cast<std::uint32_t>(i);
            c.cond = static_cast<std::uint8_t>(cond);
            out.push_back(c);
        }
        // The IT state advances after each instruction of its block.
        if ((itstate & 0xF) != 0) {
            // Shifting the low five bits moves the next mask bit into the condition's lowest bit,
            // which switches between then and else. ITE EQ (0xBF0C) starts at 0x0C: the first
            // instruction has condition 0 (EQ), the state becomes 0x18, the second has condition 1
            // (NE), and then the state is 0.
            itstate = (itstate & 0x7) == 0 ? 0 : (itstate & 0xE0) | ((itstate << 1) & 0x1F);
        } else if (!wide && (hw & 0xFF00) == 0xBF00 && (hw & 0xF) != 0) {
            itstate = hw & 0xFF;
        }
        i += wide ? 4 : 2;
    }
    return out;
}

// Makes one pass for the totals and further passes for the polling tests. Checks, masks and the
// store and FP marks build up over the block, while ends_wfi and ends_in_call are overwritten by
// each instruction, so the last one decides them.
BlockInfo analyse_block(std::uint32_t address, std::span<const std::uint8_t> code) {
    BlockInfo info;
    info.size = static_cast<std::uint32_t>(code.size());
    // Stays at its defaults for empty code, so such a block has no branch penalty.
    Insn last;
    std::size_t i = 0;
    while (i + 1 < code.size()) {
        const auto hw = static_cast<std::uint16_t>(code[i] | (code[i + 1] << 8));
        Insn in;
        TrapCheck check;
        if (is_wide(hw) && i + 3 < code.size()) {
            const auto hw2 = static_cast<std::uint16_t>(code[i + 2] | (code[i + 3] << 8));
            in = decode32(hw, hw2);
            if (decode_check(hw, hw2, true, check)) info.checks |= check.kind;
            info.ends_wfi = hw == 0xF3AF && hw2 == 0x8003;
            // MSR to a special register: 11110 0 1110 0 R Rn, 10 0 0 mask 0000 SYSm.
            if ((hw & 0xFFE0) == 0xF380 && (hw2 & 0xD000) == 0x8000) info.masks = true;
            // BL: 11110 S imm10, 11 J1 1 J2 imm11.
            info.ends_in_call = (hw & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0xD000;
            i += 4;
        } else {
            in = decode16(hw);
            if (decode_check(hw, 0, false, check)) info.checks |= check.kind;
            info.ends_wfi = hw == 0xBF30;
            // CPSIE/CPSID: 1011 0110 011 im 0 0 I F.
            if ((hw & 0xFFE8) == 0xB660) info.masks = true;
            // 0xE7FE is a branch to itself: -2 halfwords from its address plus 4. It counts only
            // when it is the whole block.
            if (code.size() == 2 && hw == 0xE7FE) info.idle_loop = true;
            // BLX Rm: 0100 0111 1 Rm 000.
            info.ends_in_call = (hw & 0xFF87) == 0x4780;
            i += 2;
        }
        ++info.instructions;
        info.cycles += in.cycles;
        info.has_store = info.has_store || in.store;
        // Only the multiple-register decoders fill in a count; a store that left it at 0 counts as
        // one.
        info.stores += in.store ? std::max<std::uint32_t>(in.stores, 1) : 0;
        info.has_fp = info.has_fp || in.fp;
        info.has_fp_store = info.has_fp_store || (in.fp && in.store);
        last = in;
    }
    // Kept out of `cycles`, because a conditional branch may fall through.
    if (last.branch) info.taken_penalty = last.indirect ? 2 : 1;
    if (!info.has_store && !info.has_fp) {
        const unsigned loads = pure_poll_loads(address, code);
        info.pure_poll = loads != 0;
        // The field has 8 bits. A plain cast would turn 300 loads into 44, so a count that does
        // not fit is given as 0, while pure_poll stays true.
        info.poll_loads = static_cast<std::uint8_t>(loads <= 255 ? loads : 0);
    }
    if (!info.has_store && !info.has_fp) cycle_effects(address, code, info);
    if (code.size() == 4) {
        const auto first = static_cast<std::uint16_t>(code[0] | (code[1] << 8));
        const auto second = static_cast<std::uint16_t>(code[2] | (code[3] << 8));
        // Matches SUBS rN, #1 followed by BNE back to it. 0xD1FD is -3 halfwords: from start + 2,
        // adding 4 and taking off 6 gives the start. The register is in bits 8-10, so 0x3B01 gives
        // 3.
        if ((first & 0xF8FF) == 0x3801 && second == 0xD1FD) info.countdown_reg = (first >> 8) & 7;
    }
    return info;
}

// Gives, in code order, the offset of each access found and, where the encoding is simple enough,
// how to compute its address from register values. Literals are listed with a base of -1; pairs,
// multiples and FP transfers are listed with their offset only.
std::vector<MemoryAccess> memory_accesses(std::span<const std::uint8_t> code) {
    std::vector<MemoryAccess> out;
    std::size_t i = 0;
    while (i + 1 < code.size()) {
        const auto hw = static_cast<std::uint16_t>(code[i] | (code[i + 1] << 8));
        MemoryAccess m{static_cast<std::uint32_t>(i)};
        bool memory = false;
        if (is_wide(hw) && i + 3 < code.size()) {
            const auto hw2 = static_cast<std::uint16_t>(code[i + 2] | (code[i + 3] << 8));
            if ((hw & 0xFE00) == 0xF800) {  // load/store single
                memory = true;
                m.base = hw & 0xF;
                // The size field is the power of two: 0, 1 and 2 give 1, 2 and 4 bytes.
                m.size = 1u << ((hw >> 5) & 3);
                m.store = (hw & 0x0010) == 0;
                if (m.base == 15) {
                    m.base = -1;  // literal: from flash
                } else if (hw & 0x0080) {
                    m.displacement = hw2 & 0xFFF;
                } else if (hw2 & 0x0800) {
                    const bool pre = (hw2 & 0x0400) != 0, up = (hw2 & 0x0200) != 0;
                    // A post-indexed access happens at the unchanged base, so its displacement is
                    // 0, as in decode_check().
                    m.displacement = pre ? (up ? 1 : -1) * static_cast<std::int32_t>(hw2 & 0xFF) : 0;
                } else if ((hw2 & 0x0FC0) == 0) {
                    m.index = hw2 & 0xF;  // register offset (shift ignored)
                } else {
                    m.base = -1;
                }
            } else if ((hw & 0xFE40) == 0xE840 || (hw & 0xFE40) == 0xE800 || ((hw & 0xEC00) == 0xEC00 && ((hw2 >> 9) & 7) == 5 && (hw & 0xEF00) != 0xEE00 && (hw & 0xFFE0) != 0xEC40)) {
                memory = true;  // pairs, multiples, FP loads and stores: not evaluated
            }
            i += 4;
        } else {
            if ((hw & 0xE000) == 0x6000) {
                memory = true;
                m.base = (hw >> 3) & 7;
                m.size = (hw & 0x1000) ? 1 : 4;
                m.store = (hw & 0x0800) == 0;
                // The offset is scaled by the access size: a field of 5 is 20 bytes for a word and
                // 5 for a byte.
                m.displacement = static_cast<std::int32_t>(((hw >> 6) & 31) * m.size);
            } else if ((hw & 0xF000) == 0x8000) {
                memory = true;
                m.base = (hw >> 3) & 7;
                m.size = 2;
                m.store = (hw & 0x0800) == 0;
                m.displacement = static_cast<std::int32_t>(((hw >> 6) & 31) * 2);
            } else if ((hw & 0xF000) == 0x9000) {
                memory = true;
                m.base = 13;
                m.store = (hw & 0x0800) == 0;
                m.displacement = static_cast<std::int32_t>((hw & 0xFF) * 4);
            } else if ((hw & 0xF000) == 0x5000) {
                memory = true;
                m.base = (hw >> 3) & 7;
                m.index = (hw >> 6) & 7;
                m.size = 1;
                m.store = ((hw >> 9) & 7) < 3;
            } else if ((hw & 0xF600) == 0xB400 || (hw & 0xF000) == 0xC000) {
                memory = true;  // push/pop, multiples: not evaluated
            }
            i += 2;
        }
        if (memory) out.push_back(m);
    }
    return out;
}

// Adds the base cycles of the instructions that start before `offset`; the one at `offset` is left
// out. An offset at or past the end gives the same sum as BlockInfo::cycles, without the taken
// penalty.
std::uint32_t cycles_before(std::span<const std::uint8_t> code, std::uint32_t offset) {
    std::uint32_t cycles = 0;
    std::size_t i = 0;
    while (i + 1 < code.size() && i < offset) {
        const auto hw = static_cast<std::uint16_t>(code[i] | (code[i + 1] << 8));
        if (is_wide(hw) && i + 3 < code.size()) {
            cycles += decode32(hw, static_cast<std::uint16_t>(code[i + 2] | (code[i + 3] << 8))).cycles;
            i += 4;
        } else {
            cycles += decode16(hw).cycles;
            i += 2;
        }
    }
    return cycles;
}

}  // namespace board
