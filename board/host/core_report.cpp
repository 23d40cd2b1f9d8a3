/*
 * Works out where the core stands and, if it was lately spinning on a register, what it is waiting
 * for. report_core() looks up the pc's function and line, takes the last polling loop from the
 * CPU, has tested_bits() disassemble the block that did the read, and turns the resulting mask
 * into names from the platform's register table. The finished CoreReport holds plain values, so
 * text() and json() need no board.
 */
#include "host/core_report.hpp"

#include <capstone/capstone.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "board.hpp"
#include "core/hex.hpp"
#include "elf/symbolizer.hpp"
#include "platform.hpp"

namespace board {
namespace {

// "BUSY", or "BUSY|BUSBSY" for the bits of `mask`; empty if one has no name.
std::string bit_names(const char* const* names, std::uint32_t mask) {
    // The naming is all or nothing: with mask 0x5 and no name for bit 2 the result is empty, not
    // just the name of bit 0. That lets text() fall back to the whole mask.
    if (names == nullptr || mask == 0) return {};
    std::string out;
    for (unsigned b = 0; b < 32; ++b) {
        if ((mask & (1u << b)) == 0) continue;
        if (names[b] == nullptr) return {};
        if (!out.empty()) out += '|';
        out += names[b];
    }
    return out;
}

// Closes the disassembler on each way out of tested_bits().
struct CsClose {
    csh handle;
    ~CsClose() { cs_close(&handle); }
};

}  // namespace

// Remembers which register the latest load filled, then looks for the first instruction that tests
// an immediate mask or shift of it. Returning 0 means no test was recognised.
std::uint32_t tested_bits(const std::uint8_t* code, std::size_t size, std::uint32_t address) {
    csh h = 0;
    if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &h) != CS_ERR_OK) return 0;
    CsClose closer{h};
    // Without detail mode Capstone leaves in.detail null, and the loop below reads operands
    // through it.
    cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    cs_insn* insn = nullptr;
    // A count of 0 decodes up to the end of the block or the first bytes that are no instruction.
    const std::size_t n = cs_disasm(h, code, size, address, 0, &insn);
    // Declared after closer and so destroyed before it: the instructions are freed while the
    // handle is still open.
    struct Freed {
        cs_insn* insn;
        std::size_t n;
        ~Freed() {
            if (insn != nullptr) cs_free(insn, n);
        }
    } freed{insn, n};
    int loaded = -1;  // the register the device value went to
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < n && mask == 0; ++i) {
        const cs_insn& in = insn[i];
        const cs_arm& arm = in.detail->arm;
        const auto op = [&](int k) -> const cs_arm_op& { return arm.operands[k]; };
        const bool is_load = in.id == ARM_INS_LDR || in.id == ARM_INS_LDRB || in.id == ARM_INS_LDRH;
        // A pc-relative load fetches a constant from the code, not a device value, so it does not
        // count. A later load through another base replaces the earlier one.
        if (is_load && arm.op_count >= 2 && op(0).type == ARM_OP_REG && op(1).type == ARM_OP_MEM &&
            op(1).mem.base != ARM_REG_PC) {
            loaded = op(0).reg;
            continue;
        }
        if (loaded < 0) continue;
        const auto reads_loaded = [&](int k) { return arm.op_count > k && op(k).type == ARM_OP_REG && op(k).reg == loaded; };
        const auto imm = [&](int k) -> std::optional<std::uint32_t> {
            if (arm.op_count > k && op(k).type == ARM_OP_IMM) return static_cast<std::uint32_t>(op(k).imm);
            return std::nullopt;
        };
        switch (in.id) {
            case ARM_INS_AND:
                // The mask is operand 2 in the three-operand form and operand 1 in the two-operand
                // form.
                if (reads_loaded(1) && imm(2)) mask = *imm(2);
                else if (arm.op_count == 2 && reads_loaded(0) && imm(1)) mask = *imm(1);
                break;
            case ARM_INS_TST:
                if (reads_loaded(0) && imm(1)) mask = *imm(1);
                break;
            case ARM_INS_UBFX:
                // Operand 2 is the lowest bit, operand 3 the width: ubfx with 4 and 2 gives ((1 <<
                // 2) - 1) << 4 = 0x30. A width of 32 is left out because that shift would be
                // undefined.
                if (reads_loaded(1) && imm(2) && imm(3) && *imm(3) < 32) mask = ((1u << *imm(3)) - 1u) << *imm(2);
                break;
            case ARM_INS_LSL:
                // Shifted into the sign flag: the bit that lands in bit 31.
                if (arm.update_flags && reads_loaded(1) && imm(2) && *imm(2) < 32) mask = 1u << (31 - *imm(2));
                break;
            case ARM_INS_LSR:
                // Shifted out into the carry flag.
                if (arm.update_flags && reads_loaded(1) && imm(2) && *imm(2) >= 1 && *imm(2) <= 32)
                    mask = 1u << (*imm(2) - 1);
                break;
            default:
                // Anything else that writes the loaded register ends the search.
                if (arm.op_count > 0 && op(0).type == ARM_OP_REG && op(0).reg == loaded && op(0).access & CS_AC_WRITE)
                    loaded = -1;
                break;
        }
    }
    return mask;
}

CoreReport report_core(Board& board, std::uint32_t pc) {
    CoreReport r;
    r.pc = pc;
    r.function = board.symbols().function_at(pc);
    r.location = board.symbols().line(pc);
    const Cpu::PollLoop& poll = board.cpu().last_poll();
    // An older loop is ignored, since the core has moved on from it; exactly kPollRecency
    // instructions ago still counts.
    if (poll.valid && board.cpu().instructions() - poll.instructions <= kPollRecency) {
        CoreReport::Poll p;
        p.address = poll.address;
        p.value = poll.value;
        const auto code = board.memory().code_at(poll.read_block, poll.read_block_size);
        // The block is decoded only if all its bytes could be had; otherwise the mask stays 0,
        // meaning unknown.
        if (code.size() == poll.read_block_size) p.mask = tested_bits(code.data(), code.size(), poll.read_block);
        if (const auto ref = platform_register_at(poll.address)) {
            // A register without a name is shown as its block and the offset from the block's
            // base.
            p.reg = ref->block + " " + (ref->reg ? std::string(ref->reg->name) : "+" + hex32(poll.address - ref->entry->base));
            if (ref->reg) p.bits = bit_names(ref->reg->bits, p.mask);
        }
        r.polling = p;
    }
    return r;
}

std::string CoreReport::text() const {
    std::string s = "pc " + hex32(pc);
    if (!function.empty()) s += " " + function;
    if (!location.empty()) s += " (" + location + ")";
    if (polling) {
        s += ", polling " + (polling->reg.empty() ? std::string() : polling->reg + " ") + "(" + hex32(polling->address) + ")";
        if (!polling->bits.empty()) {
            // bit_names() puts a '|' only between two names, so finding one means several bits.
            s += (polling->bits.find('|') == std::string::npos ? " bit " : " bits ") + polling->bits;
        } else if (polling->mask != 0) {
            s += " mask " + hex32(polling->mask);
        }
        s += ", reads " + hex32(polling->value);
    }
    return s;
}

nlohmann::json CoreReport::json() const {
    nlohmann::json j = {{"pc", hex32(pc)}, {"function", function}, {"location", location}};
    if (polling) {
        j["polling"] = {{"address", hex32(polling->address)},
                        {"register", polling->reg},
                        {"bits", polling->bits},
                        {"mask", hex32(polling->mask)},
                        {"value", hex32(polling->value)}};
    } else {
        // The key is present even without a loop, as null.
        j["polling"] = nullptr;
    }
    return j;
}

}  // namespace board
