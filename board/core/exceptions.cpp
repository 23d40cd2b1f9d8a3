// The core's ARMv7-M exception model: priorities, entry with basic and
// extended frames, lazy floating-point state, return, fault escalation and
// lockup.
#include "core/cpu.hpp"

#include <algorithm>
#include <array>
#include "core/cpu_detail.hpp"

namespace board {

using namespace cpu_detail;

int Cpu::current_priority() {
    const bool primask = (reg(UC_ARM_REG_PRIMASK) & 1u) != 0;
    const bool faultmask = (reg(UC_ARM_REG_FAULTMASK) & 1u) != 0;
    return scs_.execution_priority(primask, reg(UC_ARM_REG_BASEPRI), faultmask);
}

bool Cpu::should_preempt() { return scs_.exception_to_take(current_priority()).has_value(); }

bool Cpu::wakes_from_sleep() {
    // PRIMASK does not keep the core asleep, only from taking the exception.
    const bool faultmask = (reg(UC_ARM_REG_FAULTMASK) & 1u) != 0;
    return scs_.exception_to_take(scs_.execution_priority(false, reg(UC_ARM_REG_BASEPRI), faultmask)).has_value();
}

std::uint32_t Cpu::faulting_instruction(std::uint32_t fault_address) {
    // The engine stops a faulting block where it began, with the instructions
    // before the faulting one already done: find that one among the block's
    // loads and stores from the registers as they stand.
    if (pc_ != prev_block_ || prev_size_ == 0) return pc_;
    const auto code = mem_.code_at(pc_, prev_size_);
    if (code.empty()) return pc_;
    const auto accesses = memory_accesses(code);
    if (accesses.size() == 1) return pc_ + accesses.front().offset;
    for (const auto& a : accesses) {
        if (a.base < 0) continue;
        auto core_reg = [](int n) { return n == 13 ? UC_ARM_REG_SP : n == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + n; };
        std::uint32_t addr = reg(core_reg(a.base)) + static_cast<std::uint32_t>(a.displacement);
        if (a.index >= 0) addr += reg(core_reg(a.index));
        if (fault_address >= addr && fault_address - addr < a.size) return pc_ + a.offset;
    }
    return pc_;
}

void Cpu::lazy_fp_save() {
    const std::uint32_t at = scs_.fpcar();
    std::array<std::uint32_t, 18> words{};
    for (int i = 0; i < 16; ++i) words[static_cast<std::size_t>(i)] = reg(UC_ARM_REG_S0 + i);
    words[16] = reg(UC_ARM_REG_FPSCR);
    if (mem_.is_sram(at, sizeof words)) {
        uc_mem_write(uc_.get(), at, words.data(), sizeof words);
        stack_low_ = std::min(stack_low_, at);
    }
    scs_.set_fpccr(scs_.fpccr() & ~kLspact);
}

bool Cpu::push_frame(std::uint32_t& sp, bool extended, std::uint32_t return_address) {
    const std::uint32_t size = extended ? 0x68 : 0x20;
    std::uint32_t frame = sp - size;
    bool pad = false;
    if (scs_.stack_align_8() && (frame & 4u)) {
        frame -= 4;
        pad = true;
    }
    if (!mem_.is_sram(frame, sp - frame)) return false;
    std::array<std::uint32_t, 26> w{};
    w[0] = reg(UC_ARM_REG_R0);
    w[1] = reg(UC_ARM_REG_R1);
    w[2] = reg(UC_ARM_REG_R2);
    w[3] = reg(UC_ARM_REG_R3);
    w[4] = reg(UC_ARM_REG_R12);
    w[5] = reg(UC_ARM_REG_LR);
    w[6] = return_address;
    w[7] = (reg(UC_ARM_REG_XPSR) & ~(1u << 9)) | (pad ? 1u << 9 : 0u);
    std::size_t words = 8;
    if (extended) {
        if (scs_.fpccr() & kLspen) {
            scs_.set_fpccr(scs_.fpccr() | kLspact);
            scs_.set_fpcar(frame + 0x20);
        } else {
            for (std::size_t i = 0; i < 16; ++i) w[8 + i] = reg(UC_ARM_REG_S0 + static_cast<int>(i));
            w[24] = reg(UC_ARM_REG_FPSCR);
            words = 26;
        }
    }
    uc_mem_write(uc_.get(), frame, w.data(), words * 4);
    sp = frame;
    stack_low_ = std::min(stack_low_, frame);
    return true;
}

bool Cpu::expected(unsigned n) const {
    return std::find(config_.expected_exceptions.begin(), config_.expected_exceptions.end(), n) !=
           config_.expected_exceptions.end();
}

void Cpu::take_exception(unsigned n, std::uint32_t return_address, const std::string& cause) {
    // Charge what ran before the exception.
    clock_.advance_cycles(pending_cycles_);
    instructions_ += pending_insns_;
    pending_cycles_ = pending_insns_ = prev_penalty_ = 0;
    observe_next_ = observe_masks_ = false;
    if (observer_ != nullptr) observer_->exception_entry(n, return_address);
    if (counter_ != nullptr) counter_->exception_entry(n, return_address);

    const std::uint32_t control = reg(UC_ARM_REG_CONTROL);
    const std::uint32_t ipsr = reg(UC_ARM_REG_IPSR) & 0x1FF;
    const bool from_handler = ipsr != 0;
    if (!from_handler && (control & 2u)) {
        lockup("the process stack is not supported by the board");
        return;
    }
    const bool extended = (control & 4u) && (scs_.fpccr() & kAspen);
    std::uint32_t sp = reg(UC_ARM_REG_SP);
    if (!push_frame(sp, extended, return_address)) {
        scs_.record_cfsr(fault::kStkErr);
        lockup("exception " + exception_name(n) + ": its frame below " + hex(sp) + " is outside SRAM (stack overflow)");
        return;
    }
    set_reg(UC_ARM_REG_SP, sp);
    std::uint32_t exc_return = from_handler ? 0xFFFFFFF1 : 0xFFFFFFF9;
    if (extended) exc_return &= ~0x10u;
    set_reg(UC_ARM_REG_LR, exc_return);
    set_reg(UC_ARM_REG_XPSR, (reg(UC_ARM_REG_XPSR) & 0xF80F0000u) | 0x01000000u | n);
    set_reg(UC_ARM_REG_CONTROL, control & ~4u);
    scs_.on_entry(n);

    std::uint32_t vector = 0;
    (void)mem_.peek(scs_.vtor() + 4 * n, &vector, 4);
    ++exception_count_;
    if (n < exception_counts_.size()) ++exception_counts_[n];
    ExceptionRecord rec{clock_.now(), n, extended, return_address, cause};
    if (exceptions_.size() < exception_log_limit_) exceptions_.push_back(rec);
    if (on_exception_) on_exception_(rec);
    if (!expected(n) && !fault_record_) record_fault(n, cause, sp);
    if (!expected(n)) {
        std::string msg = (cause.empty() ? "unexpected exception " + exception_name(n) : exception_name(n) + ": " + cause) +
                          " at " + where(return_address) + "; the firmware's handler spins";
        if (!first_fault_) first_fault_ = msg;
        if (config_.stop_on_fault && !debugger_ && !stop_) stop_ = StopInfo{StopReason::Fault, msg, return_address};
    }
    pc_ = vector & ~1u;
    pending_cycles_ = kEntryCycles;
    prev_end_ = pc_;
    if ((vector & 1u) == 0) {
        raise_fault(exc::kUsageFault, fault::kInvState, pc_,
                    "vector " + std::to_string(n) + " (" + hex(vector) + ") has no Thumb bit");
    }
}

void Cpu::exception_return(std::uint32_t exc_return) {
    clock_.advance_cycles(pending_cycles_);
    instructions_ += pending_insns_;
    pending_cycles_ = pending_insns_ = prev_penalty_ = 0;

    const unsigned active = reg(UC_ARM_REG_IPSR) & 0x1FF;
    observe_next_ = observe_masks_ = false;
    if (observer_ != nullptr) observer_->exception_return(active);
    const unsigned mode = exc_return & 0xF;
    if (mode != 0x1 && mode != 0x9) {
        lockup("exception return " + hex(exc_return) + " to the process stack is not supported by the board");
        return;
    }
    const bool extended = (exc_return & 0x10u) == 0;
    std::uint32_t sp = reg(UC_ARM_REG_SP);
    std::array<std::uint32_t, 26> w{};
    const std::size_t words = extended ? 26 : 8;
    if (!mem_.is_sram(sp, static_cast<std::uint32_t>(words * 4)) || !mem_.peek(sp, w.data(), words * 4)) {
        lockup("exception return with its frame at " + hex(sp) + " outside SRAM");
        return;
    }
    scs_.on_return(active);
    set_reg(UC_ARM_REG_R0, w[0]);
    set_reg(UC_ARM_REG_R1, w[1]);
    set_reg(UC_ARM_REG_R2, w[2]);
    set_reg(UC_ARM_REG_R3, w[3]);
    set_reg(UC_ARM_REG_R12, w[4]);
    set_reg(UC_ARM_REG_LR, w[5]);
    if (extended) {
        if (scs_.fpccr() & kLspact) {
            // The handler never used the FPU: the registers are still the thread's.
            scs_.set_fpccr(scs_.fpccr() & ~kLspact);
        } else {
            for (std::size_t i = 0; i < 16; ++i) set_reg(UC_ARM_REG_S0 + static_cast<int>(i), w[8 + i]);
            set_reg(UC_ARM_REG_FPSCR, w[24]);
        }
    }
    const std::uint32_t xpsr = w[7];
    sp += (extended ? 0x68u : 0x20u) + ((xpsr & (1u << 9)) ? 4u : 0u);
    set_reg(UC_ARM_REG_SP, sp);
    const std::uint32_t control = reg(UC_ARM_REG_CONTROL);
    set_reg(UC_ARM_REG_CONTROL, extended ? (control | 4u) : (control & ~4u));
    set_reg(UC_ARM_REG_XPSR, xpsr & ~(1u << 9));
    pc_ = w[6] & ~1u;
    pending_cycles_ = kReturnCycles;
    prev_end_ = pc_;
}

void Cpu::raise_fault(unsigned kind, std::uint32_t cfsr_bits, std::uint32_t return_address, std::string cause) {
    if (debugger_ && catch_fault(kind, cfsr_bits, return_address, cause)) return;
    scs_.record_cfsr(cfsr_bits);
    const int prio = current_priority();
    unsigned target = kind;
    if (kind != exc::kHardFault && (!scs_.fault_enabled(kind) || scs_.group_priority(kind) >= prio)) {
        target = exc::kHardFault;
        scs_.record_hfsr(fault::kHfsrForced);
        cause = "escalated " + exception_name(kind) + " (" + cause + ")";
    }
    if (target == exc::kHardFault && prio <= -1) {
        lockup(cause + " at " + where(return_address) + " while the core could not take a hard fault");
        return;
    }
    take_exception(target, return_address, cause);
}

void Cpu::lockup(const std::string& why) {
    const std::string msg = "lockup: " + why;
    if (!first_fault_) first_fault_ = msg;
    stop_ = StopInfo{StopReason::Lockup, msg, pc_};
}

std::string Cpu::exception_name(unsigned n) const {
    switch (n) {
    case exc::kNmi: return "NMI";
    case exc::kHardFault: return "hard fault";
    case exc::kMemManage: return "memory-management fault";
    case exc::kBusFault: return "bus fault";
    case exc::kUsageFault: return "usage fault";
    case exc::kSvCall: return "supervisor call";
    case exc::kDebugMonitor: return "debug monitor";
    case exc::kPendSv: return "PendSV";
    case exc::kSysTick: return "SysTick";
    default: return "interrupt " + std::to_string(n) + " (device interrupt " + std::to_string(n - exc::kFirstDevice) + ")";
    }
}

}  // namespace board
