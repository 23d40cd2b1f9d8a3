#include "core/cpu.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace board {
namespace {

constexpr std::uint32_t kRomTrapBase = 0x01008000;
constexpr std::uint32_t kRomTrapSize = 5 * 0x100;
constexpr std::uint32_t kUntil = 0xFFFFFFFF;
constexpr std::uint32_t kAspen = 1u << 31, kLspen = 1u << 30, kLspact = 1u;
constexpr std::uint32_t kEntryCycles = 12, kReturnCycles = 10;
constexpr std::uint8_t kStackPaint = 0xA5;

// Registers compared between loop iterations: r0-r12, sp, lr, xpsr.
constexpr std::array<int, 16> kSnapshotRegs = {
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR};

void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(e));
}

void block_cb(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
    static_cast<Cpu*>(user)->on_block(static_cast<std::uint32_t>(address), size);
}
void intr_cb(uc_engine*, std::uint32_t intno, void* user) { static_cast<Cpu*>(user)->on_interrupt(intno); }
bool invalid_cb(uc_engine*, uc_mem_type type, std::uint64_t address, int, std::int64_t, void* user) {
    const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    return static_cast<Cpu*>(user)->on_invalid(type, static_cast<std::uint32_t>(address), write);
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

}  // namespace

Cpu::Cpu(Clock& clock, MemoryMap& memory, Scs& scs, CpuConfig config)
    : clock_(clock), mem_(memory), scs_(scs), config_(std::move(config)) {
    uc_engine* raw = nullptr;
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &raw), "open");
    uc_.reset(raw);
    check(uc_ctl_set_cpu_model(raw, UC_CPU_ARM_CORTEX_M4), "CPU model");
    mem_.install(raw);
    mem_.set_late_fault_handler([this] {
        hook_event_ = HookEvent::LateFault;
        uc_emu_stop(uc_.get());
    });
    uc_hook h{};
    check(uc_hook_add(raw, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(block_cb), this, 1, 0), "block hook");
    hooks_.push_back(h);
    check(uc_hook_add(raw, &h, UC_HOOK_INTR, reinterpret_cast<void*>(intr_cb), this, 1, 0), "interrupt hook");
    hooks_.push_back(h);
    check(uc_hook_add(raw, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(invalid_cb), this, 1, 0), "fault hook");
    hooks_.push_back(h);
    flash_index_.assign(map::kFlashSize / 2, -1);
    rom_index_.assign(map::kRomSize / 2, -1);
    scs_.set_ipsr_source([this] { return reg(UC_ARM_REG_IPSR) & 0x1FF; });
    scs_.set_reset_request([this] {
        if (!stop_) stop_ = StopInfo{StopReason::ResetRequest, "the firmware requested a system reset", pc_};
        uc_emu_stop(uc_.get());
    });
}

Cpu::~Cpu() = default;

std::uint32_t Cpu::reg(int r) const {
    std::uint32_t v = 0;
    uc_reg_read(uc_.get(), r, &v);
    return v;
}

void Cpu::set_reg(int r, std::uint32_t v) { uc_reg_write(uc_.get(), r, &v); }

void Cpu::reset() {
    std::uint32_t sp = 0, pc = 0;
    (void)mem_.peek(0, &sp, 4);
    (void)mem_.peek(4, &pc, 4);
    set_reg(UC_ARM_REG_SP, sp);
    set_reg(UC_ARM_REG_XPSR, 0x01000000);
    set_reg(UC_ARM_REG_CONTROL, 0);
    set_reg(UC_ARM_REG_PRIMASK, 0);
    set_reg(UC_ARM_REG_LR, 0xFFFFFFFF);
    pc_ = pc & ~1u;
    pending_cycles_ = pending_insns_ = prev_penalty_ = 0;
    prev_end_ = pc_;
    stack_low_ = sp;
    stack_top_ = sp;
    // Paint the stack with a pattern, as a debugger does to find the stack's
    // low-water mark later, without a hook on every store.
    if (mem_.is_sram(map::kSramBase, sp - map::kSramBase) && sp > map::kSramBase) {
        std::fill(mem_.sram().begin(), mem_.sram().begin() + (sp - map::kSramBase), kStackPaint);
    }
    if ((pc & 1u) == 0) {
        raise_fault(exc::kUsageFault, fault::kInvState, pc_, "reset vector without the Thumb bit");
    }
}

void Cpu::add_breakpoint(std::uint32_t address, std::function<bool()> fn) {
    breakpoints_[address & ~1u] = std::move(fn);
}

std::uint32_t Cpu::stack_low_water() const {
    std::uint32_t low = stack_low_;
    if (stack_top_ > map::kSramBase && mem_.is_sram(map::kSramBase, stack_top_ - map::kSramBase)) {
        const auto sram = mem_.sram();
        for (std::uint32_t a = map::kSramBase; a < stack_top_ && a < low; ++a) {
            if (sram[a - map::kSramBase] != kStackPaint) {
                low = a & ~3u;
                break;
            }
        }
    }
    return low;
}

const BlockInfo& Cpu::block_info(std::uint32_t address, std::uint32_t size) {
    std::vector<std::int32_t>* index = nullptr;
    std::uint32_t slot = 0;
    if (address < map::kFlashSize) {
        index = &flash_index_;
        slot = address / 2;
    } else if (address >= map::kRomBase && address - map::kRomBase < map::kRomSize) {
        index = &rom_index_;
        slot = (address - map::kRomBase) / 2;
    }
    if (index != nullptr) {
        const std::int32_t i = (*index)[slot];
        if (i >= 0 && infos_[static_cast<std::size_t>(i)].size == size) return infos_[static_cast<std::size_t>(i)];
        const BlockInfo bi = analyse_block(address, mem_.code_at(address, size));
        if (i >= 0) {
            infos_[static_cast<std::size_t>(i)] = bi;
            return infos_[static_cast<std::size_t>(i)];
        }
        (*index)[slot] = static_cast<std::int32_t>(infos_.size());
        infos_.push_back(bi);
        return infos_.back();
    }
    // Code outside flash and ROM may change: analyse it every time.
    std::vector<std::uint8_t> bytes(size);
    uc_mem_read(uc_.get(), address, bytes.data(), size);
    scratch_ = analyse_block(address, bytes);
    return scratch_;
}

void Cpu::stop_here(HookEvent ev) {
    hook_event_ = ev;
    uc_emu_stop(uc_.get());
}

int Cpu::current_priority() {
    const bool primask = (reg(UC_ARM_REG_PRIMASK) & 1u) != 0;
    const bool faultmask = (reg(UC_ARM_REG_FAULTMASK) & 1u) != 0;
    return scs_.execution_priority(primask, reg(UC_ARM_REG_BASEPRI), faultmask);
}

bool Cpu::should_preempt() { return scs_.exception_to_take(current_priority()).has_value(); }

void Cpu::on_block(std::uint32_t address, std::uint32_t size) {
    // Charge the block that just ran, with its branch penalty if it branched.
    std::uint32_t cost = pending_cycles_;
    if (prev_penalty_ != 0 && address != prev_end_) cost += prev_penalty_;
    clock_.advance_cycles(cost);
    instructions_ += pending_insns_;
    pending_cycles_ = pending_insns_ = prev_penalty_ = 0;
    prev_end_ = address;

    bool events_ran = false;
    if (clock_.next_event() <= clock_.now()) events_ran = clock_.run_due() != 0;
    // A clock gate changes by an event (ready) or by a store (gate off).
    mem_.refresh_gates();
    auto stop_before = [&](HookEvent ev) {
        hook_event_ = ev;
        uc_emu_stop(uc_.get());
    };
    if (stop_ || clock_.now() >= end_ || stop_requested_.load(std::memory_order_relaxed)) {
        stop_before(HookEvent::Stop);
        return;
    }
    if (scs_.any_pending() && should_preempt()) {
        stop_before(HookEvent::Stop);
        return;
    }
    if (address - kRomTrapBase < kRomTrapSize) {
        hook_address_ = address;
        stop_before(HookEvent::RomTrap);
        return;
    }
    if (!breakpoints_.empty()) {
        auto it = breakpoints_.find(address);
        if (it != breakpoints_.end() && resume_at_ != address) {
            if (!it->second()) {
                resume_at_ = address;
                stop_ = StopInfo{StopReason::Breakpoint, "breakpoint at " + where(address), address};
                stop_before(HookEvent::Stop);
                return;
            }
        }
        resume_at_ = 0xFFFFFFFF;
    }

    const BlockInfo& bi = block_info(address, size);
    if (bi.has_fp) {
        if (!scs_.fp_access()) {
            stop_before(HookEvent::NoCp);
            return;
        }
        if (scs_.fpccr() & kLspact) lazy_fp_save();
        ++store_epoch_;
    }
    if (config_.fast_forward) {
        if (bi.countdown_reg >= 0) {
            skip_countdown(bi);
        } else if (bi.idle_loop && address == prev_block_) {
            skip_iterations(clock_.cycles_to_ps(bi.cycles + bi.taken_penalty), bi.cycles + bi.taken_penalty,
                            bi.instructions);
        } else if (mem_.stable_reads() != seen_stable_reads_) {
            seen_stable_reads_ = mem_.stable_reads();
            // An event that ran just now, after the read, may have changed
            // what the next turn reads: no verdict on this turn.
            if (events_ran) {
            } else if (bi.pure_poll && address == prev_block_ && mem_.io_epoch() == prev_io_epoch_) {
                // One turn of a pure polling loop has just run on a value that
                // holds until the next event: every turn until then is the same.
                const std::uint64_t turn = bi.cycles + bi.taken_penalty;
                skip_iterations(clock_.cycles_to_ps(turn), turn, bi.instructions);
            } else {
                fast_forward_check(address, bi);
            }
        }
    }
    if (bi.has_store) ++store_epoch_;
    pending_cycles_ = bi.cycles;
    pending_insns_ = bi.instructions;
    prev_penalty_ = bi.taken_penalty;
    prev_end_ = address + size;
    prev_block_ = address;
    prev_size_ = size;
    prev_io_epoch_ = mem_.io_epoch();
}

void Cpu::fast_forward_check(std::uint32_t address, const BlockInfo&) {
    // A loop turn is a fixed point when, one turn later, the core is at the
    // same place with the same registers after reading the same value from
    // the same device register, and nothing was written in between (no store,
    // no device write, no unstable read, no exception). The device promises
    // that value until its next event, so every turn until then is the same.
    // Events in between do not matter: the value read after them is compared.
    // Registers are read only once the cheap part of the key has matched.
    // Just after a skip the loop is one turn short of the next event: nothing
    // to gain until that event has run.
    if (clock_.now() < ff_quiet_until_) return;
    const std::uint64_t epoch = mem_.io_epoch() + store_epoch_ + exception_count_;
    const std::uint32_t read_address = mem_.last_read_address();
    const std::uint32_t read_value = mem_.last_read_value();
    Snapshot* match = nullptr;
    for (auto& prev : ring_) {
        if (prev.valid && prev.pc == address && prev.epoch == epoch && prev.read_address == read_address &&
            prev.read_value == read_value && clock_.now() > prev.time) {
            match = &prev;
            break;
        }
    }
    if (match == nullptr) {
        Snapshot& s = ring_[ring_next_];
        ring_next_ = (ring_next_ + 1) % ring_.size();
        s = Snapshot{};
        s.valid = true;
        s.pc = address;
        s.read_address = read_address;
        s.read_value = read_value;
        s.epoch = epoch;
        s.cycles = clock_.cycles();
        s.instructions = instructions_;
        s.time = clock_.now();
        return;
    }
    std::array<std::uint32_t, 16> regs{};
    std::array<void*, kSnapshotRegs.size()> ptrs{};
    for (std::size_t i = 0; i < ptrs.size(); ++i) ptrs[i] = &regs[i];
    std::array<int, kSnapshotRegs.size()> ids = kSnapshotRegs;
    uc_reg_read_batch(uc_.get(), ids.data(), ptrs.data(), static_cast<int>(ids.size()));
    if (match->has_regs && match->regs == regs) {
        const Picos period = clock_.now() - match->time;
        const std::uint64_t cycles = clock_.cycles() - match->cycles;
        const std::uint64_t insns = instructions_ - match->instructions;
        skip_iterations(period, cycles, insns);
        ff_quiet_until_ = std::min(clock_.next_event(), end_);
        // The state now is the snapshot's: it measures the next turn.
        match->time = clock_.now();
        match->cycles = clock_.cycles();
        match->instructions = instructions_;
        return;
    }
    match->regs = regs;
    match->has_regs = true;
    match->cycles = clock_.cycles();
    match->instructions = instructions_;
    match->time = clock_.now();
}

void Cpu::skip_iterations(Picos period_ps, std::uint64_t period_cycles, std::uint64_t period_insns) {
    if (period_ps == 0) return;
    Picos next = std::min(clock_.next_event(), end_);
    const Picos now = clock_.now();
    if (next == kNever) next = now + kPicosPerSecond;  // nothing will ever change: idle in big steps
    if (next <= now) return;
    // Skipped turn i starts at now + i·P and the turn resumed after them at
    // now + k·P; every one of their block boundaries must come before `next`,
    // so that the event is taken at the boundary where it would have been.
    const std::uint64_t k = (next - now - 1) / period_ps;
    if (k == 0) return;
    clock_.advance_cycles(k * period_cycles);
    instructions_ += k * period_insns;
    ff_skipped_ += k * period_ps;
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

void Cpu::skip_countdown(const BlockInfo& bi) {
    // "subs rN, #1; bne <self>" entered with rN = n runs n turns of three
    // cycles (the last one two): skip whole turns up to the next event.
    const int r = UC_ARM_REG_R0 + bi.countdown_reg;
    const std::uint32_t n = reg(r);
    if (n < 2) return;
    const Picos turn = clock_.cycles_to_ps(bi.cycles + bi.taken_penalty);
    const Picos next = std::min(clock_.next_event(), end_);
    const Picos now = clock_.now();
    std::uint64_t k = n - 1;
    if (next != kNever) k = std::min<std::uint64_t>(k, next > now ? (next - now - 1) / turn : 0);
    if (k == 0) return;
    const auto left = static_cast<std::uint32_t>(n - k);
    set_reg(r, left);
    // The flags as the last skipped subtraction left them (no borrow, not zero).
    std::uint32_t xpsr = reg(UC_ARM_REG_XPSR) & 0x0FFFFFFFu;
    xpsr |= (left & 0x80000000u) | (1u << 29) | (left == 0x7FFFFFFFu ? 1u << 28 : 0u);
    set_reg(UC_ARM_REG_XPSR, xpsr);
    clock_.advance_cycles(k * (bi.cycles + bi.taken_penalty));
    instructions_ += k * bi.instructions;
    ff_skipped_ += k * turn;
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
    ExceptionRecord rec{clock_.now(), n, extended, return_address, cause};
    if (exceptions_.size() < exception_log_limit_) exceptions_.push_back(rec);
    if (on_exception_) on_exception_(rec);
    if (!expected(n)) {
        std::string msg = (cause.empty() ? "unexpected exception " + exception_name(n) : exception_name(n) + ": " + cause) +
                          " at " + where(return_address) + "; the firmware's handler spins";
        if (!first_fault_) first_fault_ = msg;
        if (config_.stop_on_fault && !stop_) stop_ = StopInfo{StopReason::Fault, msg, return_address};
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

bool Cpu::on_invalid(uc_mem_type type, std::uint32_t address, bool write) {
    hook_event_ = HookEvent::MemoryFault;
    hook_address_ = address;
    hook_write_ = write;
    hook_fetch_ = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    return false;
}

void Cpu::on_interrupt(std::uint32_t intno) {
    switch (intno) {
    case 8: stop_here(HookEvent::ExceptionReturn); break;
    case 2: stop_here(HookEvent::Svc); break;
    case 1: stop_here(HookEvent::Undefined); break;
    case 7: stop_here(HookEvent::Breakpoint); break;
    case 18: stop_here(HookEvent::InvalidState); break;
    case 22: stop_here(HookEvent::Unaligned); break;
    case 17: stop_here(HookEvent::NoCp); break;
    default:
        hook_address_ = intno;
        stop_here(HookEvent::Unknown);
        break;
    }
}

StopInfo Cpu::run_until(Picos end) {
    end_ = end;
    for (;;) {
        if (stop_) {
            StopInfo s = *stop_;
            stop_.reset();
            return s;
        }
        if (stop_requested_.exchange(false)) return StopInfo{StopReason::Interrupted, "interrupted", pc_};
        if (clock_.now() >= end_) return StopInfo{StopReason::EndOfTime, "", pc_};
        if (scs_.any_pending()) {
            if (auto e = scs_.exception_to_take(current_priority())) {
                take_exception(*e, pc_, "");
                continue;
            }
        }
        hook_event_ = HookEvent::None;
        const uc_err err = uc_emu_start(uc_.get(), pc_ | 1u, kUntil, 0, 0);
        const std::uint32_t pc = reg(UC_ARM_REG_PC);
        pc_ = pc & ~1u;
        const HookEvent ev = hook_event_;
        hook_event_ = HookEvent::None;
        if (err != UC_ERR_OK && ev != HookEvent::MemoryFault) {
            lockup(std::string("the core stopped: ") + uc_strerror(err) + " at " + where(pc_));
            continue;
        }
        switch (ev) {
        case HookEvent::None:
        case HookEvent::Stop: break;
        case HookEvent::ExceptionReturn: exception_return(pc | 1u); break;
        case HookEvent::Svc: {
            const int prio = current_priority();
            if (scs_.group_priority(exc::kSvCall) < prio) {
                take_exception(exc::kSvCall, pc_, "");
            } else {
                raise_fault(exc::kHardFault, 0, pc_, "supervisor call at a priority that cannot take it");
            }
            break;
        }
        case HookEvent::Undefined:
            raise_fault(exc::kUsageFault, fault::kUndefInstr, pc_, "undefined instruction");
            break;
        case HookEvent::Breakpoint:
            scs_.record_hfsr(1u << 31);  // DEBUGEVT: no debugger attached
            raise_fault(exc::kHardFault, 0, pc_, "breakpoint instruction with no debugger");
            break;
        case HookEvent::InvalidState:
            raise_fault(exc::kUsageFault, fault::kInvState, pc_, "branch to an address without the Thumb bit");
            break;
        case HookEvent::Unaligned:
            raise_fault(exc::kUsageFault, fault::kUnaligned, pc_, "unaligned access");
            break;
        case HookEvent::NoCp:
            raise_fault(exc::kUsageFault, fault::kNoCp, pc_, "floating-point instruction without coprocessor access");
            break;
        case HookEvent::MemoryFault:
            if (hook_fetch_) {
                raise_fault(exc::kBusFault, fault::kIbusErr, pc_, "instruction fetch from " + hex(hook_address_));
            } else {
                scs_.set_bfar(hook_address_);
                raise_fault(exc::kBusFault, fault::kPreciseErr | fault::kBfarValid, faulting_instruction(hook_address_),
                            std::string(hook_write_ ? "store to " : "load from ") + hex(hook_address_) +
                                (hook_write_ && hook_address_ < map::kSramBase ? " (read-only memory)" : ""));
            }
            break;
        case HookEvent::LateFault: {
            const auto f = mem_.take_late_fault();
            raise_fault(exc::kBusFault, fault::kImpreciseErr, pc_,
                        std::string("bit-band ") + (f && f->write ? "store to " : "load from ") +
                            hex(f ? f->address : 0) + " (block not clocked)");
            break;
        }
        case HookEvent::RomTrap: {
            static constexpr const char* kTables[] = {"GPIO", "timer", "system control", "interrupt controller", "FPU"};
            const std::uint32_t off = hook_address_ - kRomTrapBase;
            const std::uint32_t lr = reg(UC_ARM_REG_LR) & ~1u;
            return StopInfo{StopReason::RomTrap,
                            std::string("unexpected ROM call: ") + kTables[off / 0x100] + " table slot " +
                                std::to_string((off % 0x100) / 4) + ", called from " + where(lr),
                            pc_};
        }
        case HookEvent::Unknown:
            lockup("the core raised an exception the board does not model (" + std::to_string(hook_address_) + ") at " +
                   where(pc_));
            break;
        }
    }
}

std::string Cpu::where(std::uint32_t pc) const {
    std::string s = hex(pc);
    if (symbolize_) {
        const std::string name = symbolize_(pc);
        if (!name.empty()) s += " (" + name + ")";
    }
    return s;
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
