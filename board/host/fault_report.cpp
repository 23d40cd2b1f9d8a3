/*
 * Gathers what is known about a fault or lockup: the exception, the fault status registers, the
 * faulting code's registers and a backtrace. fault_report() starts from the CPU's fault record if
 * there is one and from the live registers if not, then resolves addresses through the symbolizer
 * and unwinds the stack. The report is self-contained afterwards; text() and json() only format
 * it, and json() embeds the text.
 */
#include "host/fault_report.hpp"

#include <cstdio>

#include "board.hpp"
#include "core/hex.hpp"
#include "elf/symbolizer.hpp"
#include "elf/unwind.hpp"

namespace board {
namespace {

// In the order the core stacks them on exception entry, so index 5 is lr, 6 is pc and 7 is xpsr,
// as fault_report() relies on.
constexpr const char* kStackedNames[] = {"r0", "r1", "r2", "r3", "r12", "lr", "pc", "xpsr"};

std::string where(const Symbolizer::Location& at) {
    if (at.function.empty()) return "(outside the image's functions)";
    char off[16];
    std::snprintf(off, sizeof off, "+0x%x", at.offset);
    std::string s = at.function + off;
    if (!at.file.empty()) s += " (" + at.file + ":" + std::to_string(at.line) + ")";
    return s;
}

// Unknown functions and files become null rather than empty strings.
nlohmann::json place(std::uint32_t address, const Symbolizer::Location& at) {
    return {{"address", hex32(address)},
            {"function", at.function.empty() ? nlohmann::json(nullptr) : nlohmann::json(at.function)},
            {"offset", at.offset},
            {"location", at.file.empty() ? nlohmann::json(nullptr) : nlohmann::json(at.file + ":" + std::to_string(at.line))}};
}

nlohmann::json bits(const std::vector<std::string>& names) {
    // Made an array explicitly so that no names gives [] and not null.
    nlohmann::json a = nlohmann::json::array();
    for (const auto& n : names) a.push_back(n);
    return a;
}

}  // namespace

std::optional<FaultReport> fault_report(Board& board, const StopInfo& end, const Symbolizer& symbols) {
    const Cpu& cpu = board.cpu();
    const auto& record = cpu.fault_record();
    const bool locked = end.reason == StopReason::Lockup;
    // A lockup is reported even without a record; a run with neither has no report.
    if (!record && !locked) return std::nullopt;
    FaultReport r;
    if (locked) r.lockup = end.message;
    if (record) {
        r.exception = cpu.name_of_exception(record->exception);
        r.cause = record->cause;
        r.status = {record->cfsr, record->hfsr, record->mmfar, record->bfar};
        r.stacked_valid = true;
        r.stacked = record->stacked;
        r.pc = record->stacked[6];
        r.lr = record->stacked[5];
    } else {
        // Locked up without taking an exception: the registers as they are.
        r.exception = "lockup";
        r.status = FaultStatus::of(board.scs());
        r.pc = end.pc;
        r.lr = cpu.reg(UC_ARM_REG_LR);
        static constexpr int kRegs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                        UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR};
        for (std::size_t i = 0; i < 8; ++i) r.stacked[i] = cpu.reg(kRegs[i]);
        // The table must show the pc the run stopped at, the same as r.pc.
        r.stacked[6] = end.pc;
    }
    // After a lockup the present status registers replace those in the record, which were taken at
    // the earlier exception.
    if (locked) r.status = FaultStatus::of(board.scs());
    r.pc_at = symbols.locate(r.pc);
    r.lr_at = symbols.locate(r.lr);

    // The registers of the faulting code: those the entry stacked, the
    // others as the entry found them, and the stack above the frame.
    Unwinder::Registers regs;
    if (record) {
        // The frame's first seven words go to these register numbers; the eighth, xpsr, is needed
        // only for the stack pointer below.
        static constexpr unsigned kStackedRegs[] = {0, 1, 2, 3, 12, 14, 15};
        for (unsigned i = 0; i < 7; ++i) regs.r[kStackedRegs[i]] = record->stacked[i];
        for (unsigned i = 0; i < 8; ++i) regs.r[4 + i] = record->callee[i];
        // Bit 4 of EXC_RETURN set means a basic frame of 8 words (0x20 bytes); clear means one
        // with floating-point state, 26 words (0x68).
        const std::uint32_t size = (record->exc_return & 0x10u) != 0 ? 0x20 : 0x68;
        // The stack pointer before the exception lies just above the frame. Bit 9 of the stacked
        // xpsr tells that entry added 4 bytes to align the stack: a basic frame at 0x20000F00 with
        // that bit set gives 0x20000F24.
        regs.r[13] = record->frame + size + ((record->stacked[7] & (1u << 9)) != 0 ? 4u : 0u);
    } else {
        // Unicorn numbers only r0 to r12 in a row, so the values this loop puts in 13 and 14 are
        // placeholders that the next lines must overwrite.
        for (unsigned i = 0; i < 15; ++i) regs.r[i] = cpu.reg(UC_ARM_REG_R0 + static_cast<int>(i));
        regs.r[13] = cpu.reg(UC_ARM_REG_SP);
        regs.r[14] = cpu.reg(UC_ARM_REG_LR);
        regs.r[15] = end.pc;
    }
    regs.known.fill(true);
    const Unwinder unwinder(board.image().path());
    MemoryMap& memory = board.memory();
    // The unwinder gets stack words from SRAM only; for an address elsewhere the read reports
    // failure.
    const auto frames = unwinder.unwind(regs, [&memory](std::uint32_t a, std::uint32_t& w) {
        return MemoryMap::is_sram(a, 4) && memory.peek(a, &w, 4);
    });
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        FaultReport::Frame frame{f.pc, symbols.locate(f.pc), f.interrupted};
        // A caller's pc is a return address: its line is the call's.
        if (i > 0 && !f.interrupted && f.pc > 0) {
            // When a call is the last code of its line, the return address already belongs to the
            // next line; one byte back is still inside the call. Only file and line are taken from
            // there, so function and offset go on describing the return address. Frame 0 and
            // interrupted frames hold the pc itself and need no such step.
            const auto call = symbols.locate(f.pc - 1);
            frame.at.file = call.file;
            frame.at.line = call.line;
        }
        r.backtrace.push_back(std::move(frame));
    }
    return r;
}

std::string FaultReport::text() const {
    std::string s = "fault report: " + exception + (cause.empty() ? "" : ": " + cause) + "\n";
    if (!lockup.empty()) s += "  then " + lockup + "\n";
    std::string status_lines = describe(status);
    for (std::size_t at = 0; at < status_lines.size();) {
        const auto nl = status_lines.find('\n', at);
        s += "  " + status_lines.substr(at, nl - at) + "\n";
        at = nl + 1;
    }
    // The heading tells whether the values come from an exception frame or were read from the
    // locked core.
    s += stacked_valid ? "  stacked:" : "  registers:";
    for (std::size_t i = 0; i < 8; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, " %s=0x%08X", kStackedNames[i], stacked[i]);
        s += buf;
    }
    s += "\n  pc " + hex32(pc) + " " + where(pc_at) + "\n";
    s += "  lr " + hex32(lr) + " " + where(lr_at) + "\n";
    if (!backtrace.empty()) s += "  backtrace:\n";
    for (std::size_t i = 0; i < backtrace.size(); ++i) {
        // Marks that the frame below was interrupted by an exception and did not make a call.
        if (backtrace[i].interrupted) s += "    <exception frame>\n";
        s += "    #" + std::to_string(i) + " " + hex32(backtrace[i].pc) + " " + where(backtrace[i].at) + "\n";
    }
    return s;
}

nlohmann::json FaultReport::json() const {
    nlohmann::json regs = nlohmann::json::object();
    for (std::size_t i = 0; i < 8; ++i) regs[kStackedNames[i]] = hex32(stacked[i]);
    nlohmann::json trace = nlohmann::json::array();
    for (const auto& f : backtrace) {
        nlohmann::json frame = place(f.pc, f.at);
        frame["exception_frame"] = f.interrupted;
        trace.push_back(std::move(frame));
    }
    // The two address registers mean something only while their valid bits in CFSR are set, bit 7
    // for mmfar and bit 15 for bfar, so those are given as flags beside them. The register table's
    // key changes with its source, as the heading does in text().
    return {
        {"exception", exception},
        {"cause", cause},
        {"lockup", lockup.empty() ? nlohmann::json(nullptr) : nlohmann::json(lockup)},
        {"cfsr", hex32(status.cfsr)},
        {"cfsr_bits", bits(cfsr_bits(status.cfsr))},
        {"hfsr", hex32(status.hfsr)},
        {"hfsr_bits", bits(hfsr_bits(status.hfsr))},
        {"mmfar", hex32(status.mmfar)},
        {"mmfar_valid", (status.cfsr & (1u << 7)) != 0},
        {"bfar", hex32(status.bfar)},
        {"bfar_valid", (status.cfsr & (1u << 15)) != 0},
        {stacked_valid ? "stacked" : "registers", regs},
        {"pc", place(pc, pc_at)},
        {"lr", place(lr, lr_at)},
        {"backtrace", trace},
        {"text", text()},
    };
}

}  // namespace board
