/*
 * Walks a call stack by applying an image's DWARF call frame rules one frame at a time. The
 * constructor opens the image and keeps up to two rule sources; unwind() looks up the rule for
 * each pc, has evaluate() compute the canonical frame address (CFA) and the saved registers, and
 * makes the caller's registers the input of the next round. Target memory is reached only through
 * the read callback, so the walk works on whatever state the caller supplies. A return value of
 * the exception form switches to the stacked exception frame for one step.
 */
#include "elf/unwind.hpp"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace board {

// The two CFI handles differ in ownership: the one from dwarf_getcfi belongs to the Dwarf handle
// and goes with it, while the one from dwarf_getcfi_elf must be ended separately, before the Elf
// handle it reads from.
struct Unwinder::Impl {
    int fd = -1;
    Elf* elf = nullptr;
    Dwarf* dwarf = nullptr;
    Dwarf_CFI* debug_frame = nullptr;  // owned by dwarf
    Dwarf_CFI* eh_frame = nullptr;     // owned here
    ~Impl() {
        if (eh_frame != nullptr) dwarf_cfi_end(eh_frame);
        if (dwarf != nullptr) dwarf_end(dwarf);
        if (elf != nullptr) elf_end(elf);
        if (fd >= 0) ::close(fd);
    }
};

// Each step may fail and leave the later handles null. The .eh_frame source is opened from the Elf
// handle, so it is tried even when there is no DWARF debug data.
Unwinder::Unwinder(const std::string& elf_path) : impl_(std::make_unique<Impl>()) {
    elf_version(EV_CURRENT);
    impl_->fd = ::open(elf_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (impl_->fd < 0) return;
    impl_->elf = elf_begin(impl_->fd, ELF_C_READ, nullptr);
    if (impl_->elf == nullptr) return;
    impl_->dwarf = dwarf_begin_elf(impl_->elf, DWARF_C_READ, nullptr);
    if (impl_->dwarf != nullptr) impl_->debug_frame = dwarf_getcfi(impl_->dwarf);
    impl_->eh_frame = dwarf_getcfi_elf(impl_->elf);
}

Unwinder::~Unwinder() = default;

bool Unwinder::has_frame_info() const { return impl_->debug_frame != nullptr || impl_->eh_frame != nullptr; }

namespace {

// Evaluates the small DWARF expressions call frame information uses; nullopt
// for anything else or a register not known. `value` is set when the
// expression yields the value itself (DW_OP_stack_value) rather than where
// it is kept.
std::optional<std::uint32_t> evaluate(const Dwarf_Op* ops, std::size_t n, const Unwinder::Registers& regs,
                                      std::optional<std::uint32_t> cfa, bool& value,
                                      const Unwinder::ReadWord& read) {
    std::vector<std::uint32_t> stack;
    value = false;
    // Only the sixteen core registers are tracked. A rule that names another one, or one whose
    // value was lost in an inner frame, makes the whole expression fail instead of using a stale
    // number.
    auto reg = [&regs](unsigned r) -> std::optional<std::uint32_t> {
        if (r >= 16 || !regs.known[r]) return std::nullopt;
        return regs.r[r];
    };
    for (std::size_t i = 0; i < n; ++i) {
        const Dwarf_Op& op = ops[i];
        const auto atom = op.atom;
        if (atom >= DW_OP_breg0 && atom <= DW_OP_breg31) {
            const auto r = reg(atom - DW_OP_breg0);
            if (!r) return std::nullopt;
            // The offset is signed but held in an unsigned field; narrowed to 32 bits, it adds
            // correctly by wrapping. With a register of 0x20001000 and an offset of -8, 0x20001000
            // + 0xFFFFFFF8 gives 0x20000FF8.
            stack.push_back(*r + static_cast<std::uint32_t>(static_cast<std::int64_t>(op.number)));
        } else if (atom >= DW_OP_lit0 && atom <= DW_OP_lit31) {
            stack.push_back(atom - DW_OP_lit0);
        } else if (atom >= DW_OP_reg0 && atom <= DW_OP_reg31) {
            const auto r = reg(atom - DW_OP_reg0);
            if (!r) return std::nullopt;
            stack.push_back(*r);
            // A register operation says that the value lives in that register, so its content is
            // the result and must not be used as an address to load from.
            value = true;
        } else {
            switch (atom) {
            case DW_OP_bregx: {
                const auto r = reg(static_cast<unsigned>(op.number));
                if (!r) return std::nullopt;
                stack.push_back(*r + static_cast<std::uint32_t>(static_cast<std::int64_t>(op.number2)));
                break;
            }
            case DW_OP_regx: {
                const auto r = reg(static_cast<unsigned>(op.number));
                if (!r) return std::nullopt;
                stack.push_back(*r);
                value = true;
                break;
            }
            case DW_OP_call_frame_cfa:
                // Empty while the CFA itself is being computed, which stops a CFA rule from
                // referring to itself.
                if (!cfa) return std::nullopt;
                stack.push_back(*cfa);
                break;
            case DW_OP_const1u: case DW_OP_const2u: case DW_OP_const4u: case DW_OP_constu:
            case DW_OP_const1s: case DW_OP_const2s: case DW_OP_const4s: case DW_OP_consts:
                stack.push_back(static_cast<std::uint32_t>(op.number));
                break;
            case DW_OP_plus_uconst:
                if (stack.empty()) return std::nullopt;
                stack.back() += static_cast<std::uint32_t>(op.number);
                break;
            case DW_OP_plus: case DW_OP_minus: {
                if (stack.size() < 2) return std::nullopt;
                const std::uint32_t b = stack.back();
                stack.pop_back();
                // The operand pushed last is subtracted from the one below it: pushing 0x100 and
                // then 8 leaves 0xF8.
                stack.back() = atom == DW_OP_plus ? stack.back() + b : stack.back() - b;
                break;
            }
            case DW_OP_deref: {
                if (stack.empty()) return std::nullopt;
                std::uint32_t w = 0;
                if (!read(stack.back(), w)) return std::nullopt;
                stack.back() = w;
                break;
            }
            case DW_OP_stack_value: value = true; break;
            default: return std::nullopt;
            }
        }
    }
    if (stack.empty()) return std::nullopt;
    return stack.back();
}

constexpr unsigned kSp = 13, kLr = 14, kPc = 15;

}  // namespace

// Each round records the current frame first and then tries to find its caller, so a known pc
// yields at least one frame when limit is not 0, even without frame information.
std::vector<Unwinder::Frame> Unwinder::unwind(const Registers& start, const ReadWord& read, std::size_t limit) const {
    std::vector<Frame> frames;
    if (!start.known[kPc]) return frames;
    Registers regs = start;
    bool exact = true;  // the pc is the instruction itself, not a return address
    bool interrupted = false;
    while (frames.size() < limit) {
        // An unknown stack pointer is reported as 0. The interrupted flag was set by the previous
        // round and applies to this one frame, hence the reset that follows.
        frames.push_back({regs.r[kPc] & ~1u, regs.known[kSp] ? regs.r[kSp] : 0, interrupted});
        interrupted = false;
        // The frame information of the code at pc (a return address looks
        // up the call before it).
        const Dwarf_Addr lookup = (regs.r[kPc] & ~1u) - (exact ? 0 : 1);
        Dwarf_Frame* frame = nullptr;
        // .debug_frame is asked first and .eh_frame only if it has no entry for the address.
        // Clearing frame after a failure makes the null check below reliable.
        for (Dwarf_CFI* cfi : {impl_->debug_frame, impl_->eh_frame}) {
            if (cfi != nullptr && dwarf_cfi_addrframe(cfi, lookup, &frame) == 0) break;
            frame = nullptr;
        }
        if (frame == nullptr) break;
        // The frame comes from libdw as malloc'ed memory that the caller must free. A guard object
        // does so on each break and continue in the rest of the loop.
        struct Free {
            Dwarf_Frame* f;
            ~Free() { std::free(f); }
        } owner{frame};
        Dwarf_Op* ops = nullptr;
        std::size_t nops = 0;
        if (dwarf_frame_cfa(frame, &ops, &nops) != 0 || nops == 0) break;
        bool is_value = false;
        const auto cfa = evaluate(ops, nops, regs, std::nullopt, is_value, read);
        if (!cfa) break;
        const int ra = dwarf_frame_info(frame, nullptr, nullptr, nullptr);
        // Starts with all registers unknown, so one whose rule cannot be evaluated is not
        // inherited from the inner frame by accident.
        Registers caller;
        for (unsigned r = 0; r < 16; ++r) {
            Dwarf_Op mem[3];
            Dwarf_Op* rops = nullptr;
            std::size_t rn = 0;
            if (dwarf_frame_register(frame, static_cast<int>(r), mem, &rops, &rn) != 0) continue;
            // No operations means one of two things, told apart by the pointer: null for a
            // register the callee left unchanged, non-null for one whose value is lost.
            if (rn == 0) {
                if (rops == nullptr) {  // same value
                    caller.r[r] = regs.r[r];
                    caller.known[r] = regs.known[r];
                }
                continue;  // undefined
            }
            bool value = false;
            const auto at = evaluate(rops, rn, regs, cfa, value, read);
            if (!at) continue;
            // Either the expression's result is the register's value, or it is the stack address
            // where the callee saved it. A failed read leaves the register unknown but does not
            // end the walk by itself.
            if (value) {
                caller.r[r] = *at;
                caller.known[r] = true;
            } else {
                std::uint32_t w = 0;
                if (read(*at, w)) {
                    caller.r[r] = w;
                    caller.known[r] = true;
                }
            }
        }
        // The CFA is by convention the stack pointer before the call, so it overrides whatever the
        // rule for r13 gave.
        caller.r[kSp] = *cfa;
        caller.known[kSp] = true;
        if (ra < 0 || ra >= 16 || !caller.known[static_cast<unsigned>(ra)]) break;
        const std::uint32_t ret = caller.r[static_cast<unsigned>(ra)];
        // Tested before the other end conditions because such a value is no code address:
        // 0xFFFFFFF9 matches, while an ordinary return address like 0x00000589 does not.
        if ((ret & 0xFFFFFF00u) == 0xFFFFFF00u) {
            // An exception return: the interrupted code's registers are in
            // the frame the entry stacked, at the stack pointer.
            const std::uint32_t at = *cfa;
            std::array<std::uint32_t, 8> f{};
            bool ok = true;
            for (unsigned i = 0; i < 8 && ok; ++i) ok = read(at + 4 * i, f[i]);
            if (!ok) break;
            // The exception entry stacks only some of the registers. r4-r11 come from the
            // handler's own frame rules, already applied in caller.
            Registers outer = caller;
            const unsigned idx[7] = {0, 1, 2, 3, 12, kLr, kPc};
            for (unsigned i = 0; i < 7; ++i) {
                outer.r[idx[i]] = f[i];
                outer.known[idx[i]] = true;
            }
            // Eight words make 0x20 bytes, and 26 words with floating-point state make 0x68. With
            // a frame at 0x20000F00, bit 4 of ret set and bit 9 of the stacked xPSR set, the
            // interrupted code's stack pointer was 0x20000F00 + 0x20 + 4 = 0x20000F24.
            const std::uint32_t size = (ret & 0x10u) != 0 ? 0x20 : 0x68;
            outer.r[kSp] = at + size + ((f[7] & (1u << 9)) != 0 ? 4u : 0u);
            regs = outer;
            // The stacked pc is where execution resumes, not the address after a call, so the next
            // lookup must not step back by one.
            exact = true;
            interrupted = true;
            continue;
        }
        if ((ret & ~1u) == 0) break;
        // Guards against rules that lead back to the same frame, which would otherwise repeat
        // until limit is reached.
        if (caller.r[kSp] == regs.r[kSp] && (ret & ~1u) == (regs.r[kPc] & ~1u)) break;  // no progress
        caller.r[kPc] = ret & ~1u;
        caller.known[kPc] = true;
        regs = caller;
        // From here pc is a return address. If the call was the last instruction of a function,
        // that address already belongs to the next one, so the lookup uses pc - 1.
        exact = false;
    }
    return frames;
}

}  // namespace board
