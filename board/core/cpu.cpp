#include "core/cpu.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "core/cpu_detail.hpp"
#include "core/store_path.hpp"

namespace board {
using namespace cpu_detail;
namespace {

// " (no model of USB0 at 0x40050000)" for an address of a block the board
// does not model, else nothing.
std::string unmapped_note(const MemoryMap& mem, std::uint32_t address) {
    const std::string d = mem.describe_unmapped(address);
    return d.empty() ? std::string() : " (" + d + ")";
}

void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(e));
}

template <bool kFastForward>
void block_cb(uc_engine*, std::uint64_t address, std::uint32_t size, void* user);

// The common boundary's test of the attention bound for a block's `cost`,
// and with `kCharge` its charge when the bound is not reached. With
// fast-forward, the clock's bound in cycles, which every stable read drops
// (fast-forward looks at each); without, no read needs a look: the bound in
// time.
template <bool kFastForward, bool kCharge = true>
[[gnu::always_inline]] inline bool charge_common(Clock& clock, std::uint32_t cost) {
    if constexpr (kFastForward) {
        const std::uint64_t cycles = clock.cycles() + cost;
        if (cycles >= clock.cycle_bound()) return false;
        if constexpr (kCharge) clock.advance_cycles_to_count(cost, cycles);
    } else {
        if (clock.now() + clock.cycles_to_ps(cost) >= clock.attention()) return false;
        if constexpr (kCharge) clock.advance_cycles(cost);
    }
    return true;
}
void code_cb(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
    static_cast<Cpu*>(user)->on_instruction(static_cast<std::uint32_t>(address), size);
}
void intr_cb(uc_engine*, std::uint32_t intno, void* user) { static_cast<Cpu*>(user)->on_interrupt(intno); }
bool invalid_cb(uc_engine*, uc_mem_type type, std::uint64_t address, int, std::int64_t, void* user) {
    const bool write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    return static_cast<Cpu*>(user)->on_invalid(type, static_cast<std::uint32_t>(address), write);
}

}  // namespace

Cpu::Cpu(Clock& clock, MemoryMap& memory, Scs& scs, CpuConfig config)
    : clock_(clock), mem_(memory), scs_(scs), config_(std::move(config)) {
    (void)store_path();  // decided before the first store
    uc_engine* raw = nullptr;
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &raw), "open");
    uc_.reset(raw);
    check(uc_ctl_set_cpu_model(raw, UC_CPU_ARM_CORTEX_M4), "CPU model");
    mem_.install(raw);
    clock_.set_access_probe(&access_timing_);
    ram_stores_ = std::make_unique<RamStores>(raw, mem_.sram().data(), mem_.sram().size(), map::kSramBase);
    ram_stores_->set_device_access({&MemoryMap::direct_read, &MemoryMap::direct_write, &mem_});
    // The engine runs on these buffers (mapped above); the stack and the
    // data are in SRAM, so it is looked at first.
    ram_stores_->set_plain_windows({RamStores::PlainWindow{mem_.sram().data(), map::kSramBase, map::kSramSize},
                                    RamStores::PlainWindow{mem_.flash().data(), map::kFlashBase, map::kFlashSize},
                                    RamStores::PlainWindow{mem_.rom().data(), map::kRomBase, map::kRomSize}});
    mem_.set_late_fault_handler([this] {
        hook_event_ = HookEvent::LateFault;
        uc_emu_stop(uc_.get());
    });
    uc_hook h{};
    auto* const on_block_cb = config_.fast_forward ? block_cb<true> : block_cb<false>;
    check(uc_hook_add(raw, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block_cb), this, 1, 0), "block hook");
    hooks_.push_back(h);
    check(uc_hook_add(raw, &h, UC_HOOK_INTR, reinterpret_cast<void*>(intr_cb), this, 1, 0), "interrupt hook");
    hooks_.push_back(h);
    check(uc_hook_add(raw, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(invalid_cb), this, 1, 0), "fault hook");
    hooks_.push_back(h);
    flash_index_.assign(map::kFlashSize / 2, -1);
    quick_.assign(map::kFlashSize / 2, Quick{});
    rom_index_.assign(map::kRomSize / 2, -1);
    scs_.set_ipsr_source([this] { return reg(UC_ARM_REG_IPSR) & 0x1FF; });
    scs_.set_reset_request([this] {
        if (!stop_) stop_ = StopInfo{StopReason::ResetRequest, "the firmware requested a system reset", pc_};
        clock_.attend_now();
        uc_emu_stop(uc_.get());
    });
}

Cpu::~Cpu() { clock_.set_access_probe(nullptr); }

void Cpu::request_reset(std::string why) {
    if (!stop_) stop_ = StopInfo{StopReason::ResetRequest, std::move(why), pc_};
    clock_.attend_now();
    if (uc_) uc_emu_stop(uc_.get());
}

void Cpu::set_observer(CpuObserver* observer, bool per_instruction) {
    observer_ = observer;
    observe_blocks_ = observer != nullptr && observer->every_block();
    watching_ = observe_blocks_ && observer->watches_blocks();
    watch_ = BlockWatch{};
    update_quick();
    observe_next_ = observe_masks_ = false;
    clock_.attend_now();
    const bool want_code = observer != nullptr && per_instruction;
    if (want_code && !code_hook_) {
        uc_hook h{};
        check(uc_hook_add(uc_.get(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(code_cb), this, 1, 0), "code hook");
        code_hook_ = h;
    } else if (!want_code && code_hook_) {
        uc_hook_del(uc_.get(), *code_hook_);
        code_hook_.reset();
    }
}

void Cpu::on_instruction(std::uint32_t address, std::uint32_t size) {
    // After a stop in the block hook the block does not run.
    if (observer_ != nullptr && hook_event_ == HookEvent::None) observer_->instruction(address, size);
}

void Cpu::UcClose::operator()(uc_engine* uc) const {
    engine_mappings_changed();
    uc_close(uc);
    engine_mappings_changed();
}

namespace {

// Where register call id `r` lies in the engine's register file (r0-r12,
// sp, lr, pc), or -1.
constexpr int core_index(int r) {
    if (r >= UC_ARM_REG_R0 && r <= UC_ARM_REG_R12) return r - UC_ARM_REG_R0;
    if (r == UC_ARM_REG_SP) return 13;
    if (r == UC_ARM_REG_LR) return 14;
    if (r == UC_ARM_REG_PC) return 15;
    return -1;
}

}  // namespace

std::uint32_t Cpu::reg(int r) const {
    // Straight from the register file once it was found (the register call
    // reads the same word).
    if (core_regs_ != nullptr) {
        if (const int i = core_index(r); i >= 0) return core_regs_[i];
    }
    std::uint32_t v = 0;
    uc_reg_read(uc_.get(), r, &v);
    return v;
}

void Cpu::set_reg(int r, std::uint32_t v) { uc_reg_write(uc_.get(), r, &v); }

void Cpu::reset() { start(true); }
void Cpu::reboot() { start(false); }

void Cpu::start(bool paint) {
    std::uint32_t sp = 0, pc = 0;
    (void)mem_.peek(0, &sp, 4);
    (void)mem_.peek(4, &pc, 4);
    // Thread mode on the main stack, every mask clear, the general registers
    // 0 (as at power-on; a system reset comes here with the core anywhere).
    set_reg(UC_ARM_REG_XPSR, 0x01000000);
    set_reg(UC_ARM_REG_CONTROL, 0);
    set_reg(UC_ARM_REG_PRIMASK, 0);
    set_reg(UC_ARM_REG_BASEPRI, 0);
    set_reg(UC_ARM_REG_FAULTMASK, 0);
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) set_reg(r, 0);
    set_reg(UC_ARM_REG_SP, sp);
    set_reg(UC_ARM_REG_LR, 0xFFFFFFFF);
    pc_ = pc & ~1u;
    pending_cycles_ = pending_insns_ = prev_penalty_ = 0;
    asleep_ = prev_wfi_ = false;
    prev_end_ = pc_;
    if (paint) {
        stack_low_ = sp;
        stack_top_ = sp;
    }
    // Paint the stack (from its floor up to the initial stack pointer, not the
    // statics below it) with a pattern, as a debugger does to find the
    // stack's low-water mark later, without a hook on every store. A system
    // reset keeps SRAM as it is.
    if (stack_floor_ < map::kSramBase || stack_floor_ > sp) stack_floor_ = map::kSramBase;
    if (paint && mem_.is_sram(map::kSramBase, sp - std::uint64_t{map::kSramBase}) && sp > stack_floor_) {
        std::fill(mem_.sram().begin() + (stack_floor_ - map::kSramBase), mem_.sram().begin() + (sp - map::kSramBase),
                  kStackPaint);
    }
    if ((pc & 1u) == 0) {
        raise_fault(exc::kUsageFault, fault::kInvState, pc_, "reset vector without the Thumb bit");
    }
}

void Cpu::add_breakpoint(std::uint32_t address, std::function<bool()> fn) {
    breakpoints_[address & ~1u] = std::move(fn);
    clock_.attend_now();
}

std::uint32_t Cpu::stack_low_water() const {
    std::uint32_t low = stack_low_;
    if (stack_top_ > stack_floor_ && stack_floor_ >= map::kSramBase &&
        mem_.is_sram(map::kSramBase, stack_top_ - map::kSramBase)) {
        const auto sram = mem_.sram();
        for (std::uint32_t a = stack_floor_; a < stack_top_ && a < low; ++a) {
            if (sram[a - map::kSramBase] != kStackPaint) {
                low = a & ~3u;
                break;
            }
        }
    }
    return low;
}

BlockInfo& Cpu::new_block_info(std::uint32_t address, std::uint32_t size) {
    std::vector<std::int32_t>* index = nullptr;
    std::uint32_t slot = 0;
    if (address < map::kFlashSize) {
        index = &flash_index_;
        slot = address / 2;
    } else if (address >= map::kRomBase && address - map::kRomBase < map::kRomSize) {
        index = &rom_index_;
        slot = (address - map::kRomBase) / 2;
    }
    auto analysed = [&](std::span<const std::uint8_t> code) {
        BlockInfo bi = analyse_block(address, code);
        bi.special = bi.has_fp || bi.masks || bi.countdown_reg >= 0 || bi.idle_loop ||
                     address - kRomTrapBase < kRomTrapSize;
        return bi;
    };
    if (index != nullptr) {
        const std::int32_t i = (*index)[slot];
        if (i >= 0 && infos_[static_cast<std::size_t>(i)].size == size) return infos_[static_cast<std::size_t>(i)];
        const BlockInfo bi = analysed(mem_.code_at(address, size));
        if (index == &flash_index_) note_quick(address, bi);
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
    scratch_ = analysed(bytes);
    return scratch_;
}

void Cpu::stop_here(HookEvent ev) {
    hook_event_ = ev;
    uc_emu_stop(uc_.get());
}

void Cpu::stop_before(HookEvent ev, std::uint32_t address) {
    // The engine's PC is not reliable after a stop from the block hook
    // while instruction hooks exist (a debugger's): keep the address.
    hook_event_ = ev;
    block_stop_ = address;
    uc_emu_stop(uc_.get());
}

void Cpu::update_attention() {
    // The next time a block boundary needs boundary(): the next event, the
    // end of the run, the end of a hold; at once while an exception is
    // pending (it may become takeable by an instruction the board does not
    // see, as a write to PRIMASK), while a stop is pending, while an
    // observer waits for a boundary and while a breakpoint callback wants
    // every block (an observer of every block is called before this).
    Picos a = std::min(clock_.next_event(), end_);
    if (ff_.hold_until != 0) a = std::min(a, ff_.hold_until);
    if (stop_ || scs_.any_pending() || observe_next_ || !breakpoints_.empty() || prev_wfi_ || asleep_)
        a = 0;
    clock_.set_attention(a);
    if (stop_requested_.load(std::memory_order_relaxed)) clock_.attend_now();
}

bool Cpu::boundary(std::uint32_t address, std::uint32_t /*size*/, std::uint32_t prev_end) {
    if (prev_wfi_ && address == prev_end) asleep_ = true;
    prev_wfi_ = false;
    if (observer_ != nullptr && observe_next_) [[unlikely]] {
        const bool masks = observe_masks_;
        observe_next_ = observe_masks_ = false;
        observer_->attended(masks);
    }
    return settle(address);
}

bool Cpu::settle(std::uint32_t address) {
    if (clock_.next_event() <= clock_.now() && clock_.run_due() != 0) ff_.event_mark = mem_.stable_reads();
    const bool held = ff_.hold_until > clock_.now();
    if (ff_.hold_until != 0 && !held) {
        // The core has reached the event fast-forward ran ahead of it: from
        // here on it sees what the event did, as if it had just run.
        ff_.hold_until = 0;
        ff_.event_mark = mem_.stable_reads();
    }
    if (asleep_) sleep();
    // A clock gate changes by an event (ready) or by a store (gate off).
    if (!held) mem_.refresh_gates();
    if (stop_ || clock_.now() >= end_ || stop_requested_.load(std::memory_order_relaxed)) {
        stop_before(HookEvent::Stop, address);
        return false;
    }
    if (scs_.any_pending() && !held) {
        if (const auto e = scs_.exception_to_take(current_priority())) {
            if (!enter_in_engine(*e, address)) stop_before(HookEvent::Stop, address);
            return false;
        }
    }
    if (address - kRomTrapBase < kRomTrapSize) {
        hook_address_ = address;
        stop_before(HookEvent::RomTrap, address);
        return false;
    }
    if (!breakpoints_.empty()) {
        auto it = breakpoints_.find(address);
        if (it != breakpoints_.end() && resume_at_ != address) {
            if (!it->second()) {
                resume_at_ = address;
                stop_ = StopInfo{StopReason::Breakpoint, "breakpoint at " + where(address), address};
                stop_before(HookEvent::Stop, address);
                return false;
            }
        }
        resume_at_ = 0xFFFFFFFF;
    }
    update_attention();
    return true;
}

bool Cpu::special_block(std::uint32_t address, BlockInfo& bi) {
    if (bi.masks && observer_ != nullptr && (!observe_blocks_ || watching_)) attend_observer(true);
    if (address - kRomTrapBase < kRomTrapSize) {
        hook_address_ = address;
        stop_before(HookEvent::RomTrap, address);
        return false;
    }
    if (bi.has_fp) {
        if (!scs_.fp_access()) {
            stop_before(HookEvent::NoCp, address);
            return false;
        }
        if (scs_.fpccr() & kLspact) lazy_fp_save();
        ++ff_.store_epoch;
    }
    if (config_.fast_forward) {
        if (bi.countdown_reg >= 0) {
            skip_countdown(address, bi);
        } else if (bi.idle_loop && address == prev_block_) {
            skip_iterations(clock_.cycles_to_ps(bi.cycles + bi.taken_penalty), bi.cycles + bi.taken_penalty,
                            bi.instructions);
        } else {
            return true;
        }
        // The boundary the skip arrived at, with whatever the events it ran
        // at it changed (a clock gate, an exception).
        return settle(address);
    }
    return true;
}

bool Cpu::poll_check(std::uint32_t address, const BlockInfo& bi, std::uint32_t last_cost) {
    ff_.seen_stable_reads = mem_.stable_reads();
    // An event that ran after the block's read (here, or at a stop on
    // this same boundary) may have changed what the next turn reads:
    // no verdict on this turn.
    if (ff_.event_mark > ff_.block_reads) return true;
    if (poll_visit(address, bi, last_cost) == Skip::None) return true;
    // The boundary the skip arrived at, with whatever the events it ran at
    // it changed (a clock gate, an exception).
    return settle(address);
}

// The block hook (see quick_block() for the common case).
void Cpu::on_block(std::uint32_t address, std::uint32_t size) {
    // A debugger's business here: a step or watchpoint halting at this
    // boundary, or the block it halted in going on.
    if (dbg_.block_check) [[unlikely]] {
        if (debug_block(address, size)) return;
    }
    // Charge the block that just ran, with its branch penalty if it branched.
    const std::uint32_t prev_end = prev_end_;
    std::uint32_t cost = pending_cycles_;
    if (prev_penalty_ != 0 && address != prev_end) cost += prev_penalty_;
    clock_.advance_cycles(cost);
    instructions_ += pending_insns_;
    pending_cycles_ = pending_insns_ = prev_penalty_ = 0;
    prev_end_ = address;
    // An observer of every block hears of it first, without the boundary's
    // slow path below (what it does there does not depend on the observer),
    // unless it watches for others and the boundary is not one the core
    // may stop at.
    if (observe_blocks_ && (!watching_ || address - watch_.lo >= watch_.len || clock_.now() >= clock_.attention()))
        [[unlikely]] observer_->block(address, size);
    // Everything else a boundary may need (events, the end of the run,
    // stops, exceptions, clock gates, observers) behind one comparison.
    if (clock_.now() >= clock_.attention()) [[unlikely]] {
        if (!boundary(address, size, prev_end)) return;
    }
    BlockInfo& bi = block_info(address, size);
    // Usage faults the engine does not raise: checks armed on first need
    // (one branch for every block without such instructions or with them armed).
    if ((bi.checks & ~bi.armed) != 0) [[unlikely]] {
        if ((bi.checks & ~bi.armed & ((scs_.ccr() & 0x18u) | usage_check::kAligned)) != 0 &&
            arm_checks(address, size, bi)) {
            stop_before(HookEvent::Stop, address);
            return;
        }
    }
    if (bi.special) [[unlikely]] {
        if (!special_block(address, bi)) return;
    }
    if (config_.fast_forward && mem_.stable_reads() != ff_.seen_stable_reads) {
        if (!poll_check(address, bi, cost)) return;
    }
    ff_.store_epoch += bi.has_store ? 1u : 0u;
    ++blocks_run_;
    if (counter_ != nullptr) [[unlikely]] counter_->ran(address, size);
    stores_run_ += bi.stores;
    pending_cycles_ = bi.cycles;
    pending_insns_ = bi.instructions;
    prev_penalty_ = bi.taken_penalty;
    prev_end_ = address + size;
    prev_block_ = address;
    prev_size_ = size;
    ff_.block_reads = mem_.stable_reads();
    if (bi.ends_wfi) [[unlikely]] {
        prev_wfi_ = true;
        clock_.attend_now();
    }
    if (config_.fast_forward) ff_.trace(Traced{address, bi.poll_ok, bi.poll_inputs, bi.poll_writes});
    if (bi.ends_in_call && watching_) [[unlikely]] watch_.len = 0;
    if (config_.fast_forward) arm_quick();  // the bound in cycles is fast-forward's
}

[[gnu::always_inline]] inline bool Cpu::quick_checks(const Quick& q, std::uint32_t size) const {
    if (q.flight.prev_size_ != size) return false;  // not analysed, or not a common block
    if ((q.unarmed & ((scs_.ccr() & 0x18u) | usage_check::kAligned)) != 0) return false;
    return (q.flags & Quick::kFp) == 0 || (scs_.fp_access() && (scs_.fpccr() & kLspact) == 0);
}

// The common boundary, in line in the engine's callback below: a block of
// flash code already analysed, with nothing due before the clock passes the
// attention bound and nothing else to look at (the same work on_block() does
// for it, without its checks one by one). The bound is the clock's in cycles
// (Clock::cycle_bound()); a stable read since the last boundary has dropped
// it, so that fast-forward's check of the read is on_block()'s. Every other
// boundary returns false, for leave_common(), before it changes anything.
// `kFastForward` is the configuration's (fixed for the core's life).
template <bool kFastForward>
[[gnu::always_inline]] inline bool Cpu::quick_block(std::uint64_t address, std::uint32_t size) {
    if (address >= quick_limit_) return false;
    // Thumb code is at even addresses: the entry of `address / 2` found by one shift.
    if ((address & 1u) != 0) __builtin_unreachable();
    const Quick& q = *reinterpret_cast<const Quick*>(reinterpret_cast<const char*>(quick_.data()) +
                                                     address * (sizeof(Quick) / 2));
    // Not analysed, not a common block, or a check to make.
    if (q.key != size) [[unlikely]] {
        if (!quick_checks(q, size)) return false;
    }
    const auto a = static_cast<std::uint32_t>(address);
    const std::uint32_t cost = pending_cycles_ + (a != prev_end_ ? prev_penalty_ : 0u);
    if (!charge_common<kFastForward>(clock_, cost)) return false;
    instructions_ += pending_insns_;
    quick_done<kFastForward>(q);
    return true;
}

template <bool kFastForward>
[[gnu::always_inline]] inline void Cpu::quick_done(const Quick& q) {
    if constexpr (kFastForward) {
        // No stable read since the last boundary: ff_.block_reads holds.
        common_traced_[lanes_[kLaneBlocks] % kTraced] = &q;
        lanes_ += q.counts;
    } else {
        ff_.block_reads = mem_.stable_reads();
        ff_.store_epoch += q.counts[kLaneEpoch];
        ++blocks_run_;
        stores_run_ += q.counts[kLaneStores];
    }
    static_cast<BlockInFlight&>(*this) = q.flight;
}

void Cpu::fold_lanes() {
    // The trace entries of the last kTraced blocks counted, each where
    // fast-forward's own trace keeps it by its place in the order.
    static_assert(kTraced == 4, "the copies below are the ring's four entries");
    const std::uint32_t n = lanes_[kLaneBlocks];
    const auto at = static_cast<std::uint32_t>(ff_.traced_count);  // only its place in the ring matters
    switch (std::min<std::uint32_t>(n, kTraced)) {
    case 4: ff_.traced[(at + n - 4) % kTraced] = common_traced_[(n - 4) % kTraced]->traced; [[fallthrough]];
    case 3: ff_.traced[(at + n - 3) % kTraced] = common_traced_[(n - 3) % kTraced]->traced; [[fallthrough]];
    case 2: ff_.traced[(at + n - 2) % kTraced] = common_traced_[(n - 2) % kTraced]->traced; [[fallthrough]];
    default: ff_.traced[(at + n - 1) % kTraced] = common_traced_[(n - 1) % kTraced]->traced;
    }
    ff_.traced_count += n;
    blocks_run_ += n;
    stores_run_ += lanes_[kLaneStores];
    ff_.store_epoch += lanes_[kLaneEpoch];
    lanes_ = Lanes{};
}

template <bool kFastForward>
void Cpu::leave_common(std::uint32_t address, std::uint32_t size) {
    if (address >= quick_limit_) return other_block<kFastForward>(address, size);
    full_block(address, size);
}

void Cpu::full_block(std::uint32_t address, std::uint32_t size) {
    fold_common();
    on_block(address, size);
}

template <bool kFastForward>
void Cpu::other_block(std::uint32_t address, std::uint32_t size) {
    // The common boundary still with a watching observer; on_block() otherwise.
    if (!watched_quick_ || address >= map::kFlashSize) return full_block(address, size);
    const Quick& q = quick_[address / 2];
    if (q.key != size && !quick_checks(q, size)) return full_block(address, size);
    common_block<kFastForward>(q, address, size);
}

template <bool kFastForward>
void Cpu::common_block(const Quick& q, std::uint32_t address, std::uint32_t size) {
    const std::uint32_t cost = pending_cycles_ + (address != prev_end_ ? prev_penalty_ : 0u);
    if (!charge_common<kFastForward, false>(clock_, cost)) return full_block(address, size);
    if (watching_) {
        if (address - watch_.lo >= watch_.len) return watched_block(address, size);
        // The observer hears of every block after a call.
        if ((q.flags & Quick::kCall) != 0) watch_.len = 0;
    }
    clock_.advance_cycles(cost);
    instructions_ += pending_insns_;
    quick_done<kFastForward>(q);
}

void Cpu::watched_block(std::uint32_t address, std::uint32_t size) {
    // What other_block() found still holds.
    const Quick& q = quick_[address / 2];
    clock_.advance_cycles(pending_cycles_ + (address != prev_end_ ? prev_penalty_ : 0u));
    instructions_ += pending_insns_;
    observer_->block(address, size);
    if ((q.flags & Quick::kCall) != 0) watch_.len = 0;
    if (config_.fast_forward) quick_done<true>(q);
    else quick_done<false>(q);
}

void Cpu::note_quick(std::uint32_t address, const BlockInfo& bi) {
    if (address >= map::kFlashSize) return;
    Quick& q = quick_[address / 2];
    q = Quick{};
    // A block that needs more than charging and the common bookkeeping at
    // its boundary (a delay or idle loop, a mask change, a ROM trap, a WFI),
    // or whose figures do not fit, always takes on_block(); so does one of
    // no cycles or many stores, so that no lane of lanes_ can wrap within
    // the kCommonWindow cycles between folds.
    const bool fp_only = bi.has_fp && !bi.masks && bi.countdown_reg < 0 && !bi.idle_loop &&
                         address - kRomTrapBase >= kRomTrapSize;
    if ((bi.special && !fp_only) || bi.ends_wfi || bi.size > 0xFFFF || bi.cycles > 0xFFFF || bi.instructions > 0xFFFF ||
        bi.cycles == 0 || bi.stores > 0xFFF || bi.taken_penalty > 0xFF)
        return;
    q.traced = Traced{address, bi.poll_ok, bi.poll_inputs, bi.poll_writes};
    q.flight.pending_cycles_ = bi.cycles;
    q.flight.pending_insns_ = bi.instructions;
    q.flight.prev_penalty_ = bi.taken_penalty;
    q.flight.prev_end_ = address + bi.size;
    q.flight.prev_block_ = address;
    q.flight.prev_size_ = bi.size;
    // special_block() counts a floating-point block as a store.
    q.counts = Lanes{1, bi.stores, (bi.has_store ? 1u : 0u) + (bi.has_fp ? 1u : 0u), 0};
    q.unarmed = static_cast<std::uint8_t>(bi.checks & ~bi.armed);
    q.flags = static_cast<std::uint8_t>((bi.has_fp ? Quick::kFp : 0) | (bi.ends_in_call ? Quick::kCall : 0));
    q.key = bi.size | std::uint32_t{static_cast<std::uint8_t>(q.unarmed | (q.flags & Quick::kFp))} << 16;
}

namespace {
// Every boundary but the common one, out of line: the callback's arguments
// where they came (the engine's own left out), so that the callback jumps
// here without moving them.
template <bool kFastForward>
[[gnu::noinline, gnu::noclone]] void other_cb(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
    static_cast<Cpu*>(user)->leave_common<kFastForward>(static_cast<std::uint32_t>(address), size);
}

template <bool kFastForward>
void block_cb(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
    if (!static_cast<Cpu*>(user)->quick_block<kFastForward>(address, size))
        other_cb<kFastForward>(nullptr, address, size, user);
}
}  // namespace

void Cpu::sleep() {
    // After WFI the core's clock stops until an exception that could preempt
    // (were PRIMASK clear) is pending, the run ends or a stop is requested; it
    // wakes on the first clock edge at or after the event that woke it. Time
    // runs from event to event, the same with fast-forward or without.
    const std::uint64_t from = clock_.cycles();
    struct Report {
        Cpu& cpu;
        std::uint64_t from;
        ~Report() {
            if (cpu.observer_ != nullptr && cpu.clock_.cycles() != from) cpu.observer_->slept(cpu.clock_.cycles() - from);
        }
    } report{*this, from};
    while (!(scs_.any_pending() && wakes_from_sleep())) {
        if (stop_ || stop_requested_.load(std::memory_order_relaxed) || clock_.now() >= end_) return;
        Picos next = std::min(clock_.next_event(), end_);
        if (next == kNever) next = clock_.now() + kPicosPerSecond;
        clock_.advance_cycles((next - clock_.now() + clock_.cycle_ps() - 1) / clock_.cycle_ps());
        if (clock_.next_event() <= clock_.now() && clock_.run_due() != 0) ff_.event_mark = mem_.stable_reads();
        mem_.refresh_gates();
    }
    asleep_ = false;
}

bool Cpu::on_invalid(uc_mem_type type, std::uint32_t address, bool write) {
    // A gated block that became ready earlier in the running block (its gate
    // set a few cycles before, in straight-line code): mapped, the access made.
    if ((type == UC_MEM_READ_UNMAPPED || type == UC_MEM_WRITE_UNMAPPED) && mem_.map_if_ready(address, write))
        return true;
    hook_event_ = HookEvent::MemoryFault;
    hook_address_ = address;
    hook_write_ = write;
    hook_fetch_ = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    return false;
}

void Cpu::on_interrupt(std::uint32_t intno) {
    switch (intno) {
    case 8:
        if (!return_in_engine()) stop_here(HookEvent::ExceptionReturn);
        break;
    case 2: stop_here(HookEvent::Svc); break;
    case 1: stop_here(HookEvent::Undefined); break;
    case 7: stop_here(HookEvent::Breakpoint); break;
    case 18: stop_here(HookEvent::InvalidState); break;
    case 22: stop_here(HookEvent::Unaligned); break;
    case 17: stop_here(HookEvent::NoCp); break;
    case 3:  // the engine's prefetch abort: a fetch from a region it cannot execute
        hook_address_ = reg(UC_ARM_REG_PC) & ~1u;
        hook_cfsr_ = fault::kIaccViol;
        hook_cause_ = "instruction fetch from " + hex(hook_address_) + " (execute-never region)";
        stop_here(HookEvent::Trap);
        break;
    case 4:  // the engine's alignment fault (an unaligned exclusive access)
        hook_address_ = reg(UC_ARM_REG_PC) & ~1u;
        hook_cfsr_ = fault::kUnaligned;
        hook_cause_ = "unaligned exclusive access";
        stop_here(HookEvent::Trap);
        break;
    default:
        hook_address_ = intno;
        stop_here(HookEvent::Unknown);
        break;
    }
}

StopInfo Cpu::run_until(Picos end, Picos skip_end) {
    end_ = end;
    skip_end_ = std::max(end, skip_end);
    if (dbg_.caught && deliver_caught_fault() && dbg_.stepping) return step_done();
    for (;;) {
        if (stop_) {
            StopInfo s = *stop_;
            stop_.reset();
            return s;
        }
        if (stop_requested_.exchange(false)) return StopInfo{StopReason::Interrupted, "interrupted", pc_};
        if (clock_.now() >= end_) return StopInfo{StopReason::EndOfTime, "", pc_};
        if (scs_.any_pending() && clock_.now() >= ff_.hold_until && !(dbg_.split_active && pc_ == dbg_.split_pc)) {
            if (auto e = scs_.exception_to_take(current_priority())) {
                take_exception(*e, pc_, "");
                if (dbg_.stepping) return step_done();
                continue;
            }
        }
        hook_event_ = HookEvent::None;
        clock_.attend_now();  // the first boundary looks at everything
        const uc_err err = [&] {
            const RamStores::Running running(*ram_stores_);
            executing_ = true;
            const uc_err e = uc_emu_start(uc_.get(), pc_ | 1u, kUntil, 0, 0);
            executing_ = false;
            return e;
        }();
        const HookEvent ev = hook_event_;
        const std::uint32_t pc = (ev == HookEvent::Stop || ev == HookEvent::RomTrap) ? block_stop_ | 1u : reg(UC_ARM_REG_PC);
        pc_ = pc & ~1u;
        hook_event_ = HookEvent::None;
        if (err != UC_ERR_OK && ev != HookEvent::MemoryFault) {
            if (err == UC_ERR_INSN_INVALID) {
                // The engine stops at an instruction it cannot run: with the
                // Thumb bit clear (a BX or BLX to an even address, a call
                // through a null pointer) that is an invalid state,
                // otherwise an undefined instruction (UDF among them).
                if ((reg(UC_ARM_REG_XPSR) & (1u << 24)) == 0) {
                    raise_fault(exc::kUsageFault, fault::kInvState, pc_,
                                "execution in ARM state (a branch to " + hex(pc_) + " without the Thumb bit)");
                } else {
                    raise_fault(exc::kUsageFault, fault::kUndefInstr, pc_, "undefined instruction");
                }
                continue;
            }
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
        case HookEvent::DebugHalt:
            if (dbg_.halt_in_block_hook) pc_ = block_stop_;
            settle_halt();
            if (dbg_.stepping) {
                dbg_.stepping = false;
                update_debug_check();
            }
            return StopInfo{StopReason::Halted, "halted at " + where(pc_), pc_};
        case HookEvent::Breakpoint:
            if (break_instruction()) break;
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
            if (hook_fetch_ && map::execute_never(hook_address_)) {
                pc_ = hook_address_;
                raise_fault(exc::kMemManage, fault::kIaccViol, pc_,
                            "instruction fetch from " + hex(hook_address_) + " (execute-never region)");
            } else if (hook_fetch_) {
                raise_fault(exc::kBusFault, fault::kIbusErr, pc_,
                            "instruction fetch from " + hex(hook_address_) + unmapped_note(mem_, hook_address_));
            } else {
                scs_.set_bfar(hook_address_);
                raise_fault(exc::kBusFault, fault::kPreciseErr | fault::kBfarValid, faulting_instruction(hook_address_),
                            std::string(hook_write_ ? "store to " : "load from ") + hex(hook_address_) +
                                (hook_write_ && hook_address_ < map::kSramBase ? " (read-only memory)" : "") +
                                unmapped_note(mem_, hook_address_));
            }
            break;
        case HookEvent::LateFault: {
            const auto f = mem_.take_late_fault();
            raise_fault(exc::kBusFault, fault::kImpreciseErr, pc_,
                        std::string("bit-band ") + (f && f->write ? "store to " : "load from ") +
                            hex(f ? f->address : 0) + " (block not clocked)");
            break;
        }
        case HookEvent::Trap:
            pc_ = hook_address_;
            // Memory-management status bits name a memory-management fault.
            raise_fault((hook_cfsr_ & 0xFFu) ? exc::kMemManage : exc::kUsageFault, hook_cfsr_, hook_address_, hook_cause_);
            break;
        case HookEvent::RomTrap: {
            const std::uint32_t off = hook_address_ - kRomTrapBase;
            const std::uint32_t lr = reg(UC_ARM_REG_LR) & ~1u;
            return StopInfo{StopReason::RomTrap,
                            "unexpected ROM call: " + std::string(kRomTraps.tables[off / 0x100]) + " table slot " +
                                std::to_string((off % 0x100) / 4) + ", called from " + where(lr),
                            pc_};
        }
        case HookEvent::Unknown:
            lockup("the core raised an exception the board does not model (" + std::to_string(hook_address_) + ") at " +
                   where(pc_));
            break;
        }
        if (dbg_.stepping && dbg_.step_executed && !stop_) [[unlikely]] {
            // The instruction ran; an exception due at the boundary it ended
            // on is entered as the core would.
            if (ev == HookEvent::Stop && scs_.any_pending() && !(dbg_.split_active && pc_ == dbg_.split_pc)) {
                if (auto e = scs_.exception_to_take(current_priority())) take_exception(*e, pc_, "");
            }
            return step_done();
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

}  // namespace board
