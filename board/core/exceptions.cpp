// The core's ARMv7-M exception model: priorities, entry with basic and
// extended frames, lazy floating-point state, return, fault escalation and
// lockup.
#include "core/cpu.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/cpu_detail.hpp"
#include "core/store_path.hpp"

namespace board {

using namespace cpu_detail;

namespace {

// Reads or writes registers in one call to the engine, in the order given.
template <std::size_t N>
void read_regs(uc_engine* uc, const std::array<int, N>& ids, std::array<std::uint32_t, N>& values) {
    std::array<int, N> regs = ids;
    std::array<void*, N> ptrs;
    for (std::size_t i = 0; i < N; ++i) ptrs[i] = &values[i];
    uc_reg_read_batch(uc, regs.data(), ptrs.data(), static_cast<int>(N));
}
template <std::size_t N>
void write_regs(uc_engine* uc, const std::array<int, N>& ids, std::array<std::uint32_t, N>& values) {
    std::array<int, N> regs = ids;
    std::array<void*, N> ptrs;
    for (std::size_t i = 0; i < N; ++i) ptrs[i] = &values[i];
    uc_reg_write_batch(uc, regs.data(), ptrs.data(), static_cast<int>(N));
}

}  // namespace

int Cpu::current_priority() {
    if (const RamStores::SystemWords* const w = system_words()) {
        // As the register calls read them: 0 for unprivileged thread code.
        if (*w->exception == 0 && (*w->control & 1u) != 0) return scs_.execution_priority(false, 0, false);
        return scs_.execution_priority((*w->primask & 1u) != 0, *w->basepri, (*w->faultmask & 1u) != 0);
    }
    std::array<std::uint32_t, 3> m{};
    read_regs(uc_.get(), std::array<int, 3>{UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK, UC_ARM_REG_BASEPRI}, m);
    return scs_.execution_priority((m[0] & 1u) != 0, m[2], (m[1] & 1u) != 0);
}

void Cpu::write_sram(std::uint32_t address, const void* data, std::size_t size) {
    // Straight into the SRAM the engine runs on while no code was translated
    // from it (nothing to drop); else through the engine.
    if (ram_stores_->available() && !ram_stores_->code_in_ram()) {
        std::memcpy(mem_.sram().data() + (address - map::kSramBase), data, size);
    } else {
        uc_mem_write(uc_.get(), address, data, size);
    }
}

bool Cpu::in_engine_ok() const {
    // Only on the plain path: no debugger business and no per-instruction
    // observer (those go through run_until()'s loop as they always did).
    return !dbg_.attached && !dbg_.stepping && !dbg_.block_check && !dbg_.split_active && !dbg_.code_all && !code_hook_;
}

bool Cpu::resume_in_engine(bool from_interrupt) {
    // What run_until()'s loop looks at before it starts the engine again;
    // when any of it applies the loop takes over from pc_.
    if (stop_ || stop_requested_.load(std::memory_order_relaxed) || clock_.now() >= end_ ||
        (scs_.any_pending() && clock_.now() >= ff_.hold_until)) {
        hook_event_ = HookEvent::Stop;
        block_stop_ = pc_;
        uc_emu_stop(uc_.get());
        return true;
    }
    // Else the engine goes on at pc_ as if started there: the block after
    // is a first boundary.
    hook_event_ = HookEvent::None;
    clock_.attend_now();
    // From the interrupt hook the engine looks the next block up by its pc
    // once the hook returns: a store to the register file is all it takes
    // (in Thumb state, which the register call would also set). From the
    // block hook the block must not run: the register call stops it.
    if (std::uint32_t* const core = core_registers(); from_interrupt && core != nullptr && thumb_after_return_) {
        core[kPcIndex] = pc_;
        return true;
    }
    set_reg(UC_ARM_REG_PC, pc_ | 1u);
    return true;
}

bool Cpu::enter_in_engine(unsigned n, std::uint32_t address) {
    // At a block boundary where run_until()'s loop would take exception n
    // (the boundary checked all that the loop checks before it): taken
    // here, without leaving the engine, the same way.
    if (!in_engine_ok()) return false;
    pc_ = address;
    executing_ = false;
    take_exception(n, address, "");
    executing_ = true;
    return resume_in_engine(false);
}

bool Cpu::return_in_engine() {
    // An exception return, as run_until()'s loop makes it after the engine
    // stops for it.
    if (!in_engine_ok()) return false;
    const std::uint32_t* const core = core_registers();
    const std::uint32_t pc = core != nullptr ? core[kPcIndex] : reg(UC_ARM_REG_PC);
    pc_ = pc & ~1u;
    executing_ = false;
    exception_return(pc | 1u);
    executing_ = true;
    return resume_in_engine(true);
}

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

std::uint32_t* Cpu::core_registers() {
    if (core_regs_ == nullptr && config_.engine_register_file) core_regs_ = ram_stores_->core_registers();
    return core_regs_;
}

const RamStores::SystemWords* Cpu::system_words() {
    if (system_words_ == nullptr && config_.engine_register_file) system_words_ = ram_stores_->system_words();
    return system_words_;
}

std::uint32_t Cpu::control_now() {
    if (const RamStores::SystemWords* const w = system_words()) return *w->control | (*w->control_fp & 4u);
    return reg(UC_ARM_REG_CONTROL);
}

bool Cpu::push_frame(std::uint32_t& sp, bool extended, std::uint32_t return_address, std::uint32_t xpsr) {
    const std::uint32_t size = extended ? 0x68 : 0x20;
    std::uint32_t frame = sp - size;
    bool pad = false;
    if (scs_.stack_align_8() && (frame & 4u)) {
        frame -= 4;
        pad = true;
    }
    if (!mem_.is_sram(frame, sp - frame)) return false;
    std::array<std::uint32_t, 26> w{};
    if (const std::uint32_t* const core = core_registers()) {
        std::copy(core, core + 4, w.begin());
        w[4] = core[12];
        w[5] = core[kLrIndex];
    } else {
        std::array<std::uint32_t, 6> r{};
        read_regs(uc_.get(),
                  std::array<int, 6>{UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12,
                                     UC_ARM_REG_LR},
                  r);
        std::copy(r.begin(), r.end(), w.begin());
    }
    w[6] = return_address;
    w[7] = (xpsr & ~(1u << 9)) | (pad ? 1u << 9 : 0u);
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
    write_sram(frame, w.data(), words * 4);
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

    // xPSR holds IPSR (its exception number field).
    const std::uint32_t control = control_now();
    const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
    const bool from_handler = (xpsr & 0x1FF) != 0;
    if (!from_handler && (control & 2u)) {
        lockup("the process stack is not supported by the board");
        return;
    }
    const bool extended = (control & 4u) && (scs_.fpccr() & kAspen);
    std::uint32_t* const core = core_registers();
    std::uint32_t sp = core != nullptr ? core[kSpIndex] : reg(UC_ARM_REG_SP);
    if (!push_frame(sp, extended, return_address, xpsr)) {
        scs_.record_cfsr(fault::kStkErr);
        lockup("exception " + exception_name(n) + ": its frame below " + hex(sp) + " is outside SRAM (stack overflow)");
        return;
    }
    std::uint32_t exc_return = from_handler ? 0xFFFFFFF1 : 0xFFFFFFF9;
    if (extended) exc_return &= ~0x10u;
    // The stacking leaves the registers as they were (the lazy save only
    // sets FPCCR and FPCAR): the program status read above is current.
    // In this order: SP and LR, then the program status (into handler
    // mode), then CONTROL (written only if it changes: FPCA cleared).
    if (core != nullptr) {
        core[kSpIndex] = sp;
        core[kLrIndex] = exc_return;
    } else {
        std::array<std::uint32_t, 2> set{sp, exc_return};
        write_regs(uc_.get(), std::array<int, 2>{UC_ARM_REG_SP, UC_ARM_REG_LR}, set);
    }
    set_reg(UC_ARM_REG_XPSR, (xpsr & 0xF80F0000u) | 0x01000000u | n);
    if ((control & 4u) != 0) set_reg(UC_ARM_REG_CONTROL, control & ~4u);
    scs_.on_entry(n);

    std::uint32_t vector = 0;
    (void)mem_.peek(scs_.vtor() + 4 * n, &vector, 4);
    ++exception_count_;
    if (n < exception_counts_.size()) ++exception_counts_[n];
    ExceptionRecord rec{clock_.now(), n, extended, return_address, cause};
    if (exceptions_.size() < exception_log_limit_) exceptions_.push_back(rec);
    if (on_exception_) on_exception_(rec);
    const bool expected_here = expected(n);
    if (!expected_here && !fault_record_) record_fault(n, cause, sp);
    if (!expected_here) {
        std::string msg = (cause.empty() ? "unexpected exception " + exception_name(n) : exception_name(n) + ": " + cause) +
                          " at " + where(return_address) + "; the firmware's handler spins";
        if (!first_fault_) first_fault_ = msg;
        if (config_.stop_on_fault && !dbg_.attached && !stop_) stop_ = StopInfo{StopReason::Fault, msg, return_address};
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

    const RamStores::SystemWords* const sys = system_words();
    const unsigned active =
        sys != nullptr ? static_cast<unsigned>(*sys->exception) & 0x1FF : reg(UC_ARM_REG_IPSR) & 0x1FF;
    const std::uint32_t control = control_now();
    std::uint32_t* const core = core_registers();
    observe_next_ = observe_masks_ = false;
    if (observer_ != nullptr) observer_->exception_return(active);
    const unsigned mode = exc_return & 0xF;
    if (mode != 0x1 && mode != 0x9) {
        lockup("exception return " + hex(exc_return) + " to the process stack is not supported by the board");
        return;
    }
    const bool extended = (exc_return & 0x10u) == 0;
    std::uint32_t sp = core != nullptr ? core[kSpIndex] : reg(UC_ARM_REG_SP);
    std::array<std::uint32_t, 26> w{};
    const std::size_t words = extended ? 26 : 8;
    if (!mem_.is_sram(sp, static_cast<std::uint32_t>(words * 4)) || !mem_.peek(sp, w.data(), words * 4)) {
        lockup("exception return with its frame at " + hex(sp) + " outside SRAM");
        return;
    }
    scs_.on_return(active);
    if (core != nullptr) {
        std::copy(w.begin(), w.begin() + 4, core);
        core[12] = w[4];
        core[kLrIndex] = w[5];
    } else {
        std::array<std::uint32_t, 6> stacked{w[0], w[1], w[2], w[3], w[4], w[5]};
        write_regs(uc_.get(),
                   std::array<int, 6>{UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12,
                                      UC_ARM_REG_LR},
                   stacked);
    }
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
    // CONTROL as read above: the writes before change nothing of it. In
    // this order: SP, CONTROL (written only if FPCA changes), the program
    // status (out of handler mode, or to the exception returned to).
    const std::uint32_t new_control = extended ? (control | 4u) : (control & ~4u);
    if (core != nullptr) core[kSpIndex] = sp;
    else set_reg(UC_ARM_REG_SP, sp);
    if (new_control != control) set_reg(UC_ARM_REG_CONTROL, new_control);
    set_reg(UC_ARM_REG_XPSR, xpsr & ~(1u << 9));
    thumb_after_return_ = (xpsr & (1u << 24)) != 0;
    pc_ = w[6] & ~1u;
    pending_cycles_ = kReturnCycles;
    prev_end_ = pc_;
}

void Cpu::raise_fault(unsigned kind, std::uint32_t cfsr_bits, std::uint32_t return_address, std::string cause) {
    if (dbg_.attached && catch_fault(kind, cfsr_bits, return_address, cause)) return;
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
