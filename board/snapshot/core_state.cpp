// The state of the core and of the memory map: what a snapshot of the board
// holds for them.
//
// The core's registers are read from and written to the engine one by one
// (every register the engine keeps for an M-profile core with its FPU);
// the cost accounting and the fast-forward bookkeeping that carry from one
// block to the next are saved as they are, so that a restored core charges
// and skips exactly as the uninterrupted one. The block analysis caches are
// derived from the code alone and kept, unless the code itself changed.
#include <array>
#include <cstring>

#include <unicorn/unicorn.h>

#include "core/cpu.hpp"
#include "core/kit.hpp"
#include "core/memory.hpp"

namespace board {
namespace {

// CONTROL first (it selects the stack pointer), then both stack pointers,
// then the rest; the banked SP itself follows from those.
constexpr std::array<int, 27> kCoreRegs = {
    UC_ARM_REG_CONTROL, UC_ARM_REG_MSP, UC_ARM_REG_PSP, UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,
    UC_ARM_REG_R3,      UC_ARM_REG_R4,  UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,
    UC_ARM_REG_R9,      UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_LR,  UC_ARM_REG_PC,
    UC_ARM_REG_XPSR,    UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_FPSCR,
    UC_ARM_REG_FPEXC,   UC_ARM_REG_SP,  UC_ARM_REG_APSR, UC_ARM_REG_IPSR};

}  // namespace

void Cpu::visit_state(StateVisitor& v) {
    fold_common();
    uc_engine* uc = uc_.get();
    std::array<std::uint32_t, kCoreRegs.size()> regs{};
    std::array<std::uint32_t, 32> fp{};
    if (!v.loading()) {
        for (std::size_t i = 0; i < kCoreRegs.size(); ++i) uc_reg_read(uc, kCoreRegs[i], &regs[i]);
        for (int i = 0; i < 32; ++i) uc_reg_read(uc, UC_ARM_REG_S0 + i, &fp[static_cast<std::size_t>(i)]);
    }
    v("registers", regs);
    v("fp", fp);
    if (v.loading()) {
        // SP, APSR and IPSR are views of what the others hold: written once
        // more at the end they settle any order the engine applies.
        for (std::size_t i = 0; i < kCoreRegs.size(); ++i) {
            if (kCoreRegs[i] == UC_ARM_REG_SP || kCoreRegs[i] == UC_ARM_REG_APSR || kCoreRegs[i] == UC_ARM_REG_IPSR)
                continue;
            uc_reg_write(uc, kCoreRegs[i], &regs[i]);
        }
        for (int i = 0; i < 32; ++i) uc_reg_write(uc, UC_ARM_REG_S0 + i, &fp[static_cast<std::size_t>(i)]);
        uc_reg_write(uc, UC_ARM_REG_CONTROL, &regs[0]);
        uc_reg_write(uc, UC_ARM_REG_XPSR, &regs[18]);
    }
    v("pc", pc_);
    v("resume_at", resume_at_);
    v("pending_cycles", pending_cycles_);
    v("pending_insns", pending_insns_);
    v("prev_penalty", prev_penalty_);
    v("prev_end", prev_end_);
    v("instructions", instructions_);
    v("seen_stable_reads", ff_.seen_stable_reads);
    v("store_epoch", ff_.store_epoch);
    // Field by field: the padding of a struct is not state.
    v("prev_block", prev_block_);
    v("prev_size", prev_size_);
    v("ff_skipped", ff_.skipped);
    v("ff_quiet_until", ff_.quiet_until);
    v("poll_valid", ff_.last_poll.valid);
    v("poll_pc", ff_.last_poll.pc);
    v("poll_read_block", ff_.last_poll.read_block);
    v("poll_read_block_size", ff_.last_poll.read_block_size);
    v("poll_address", ff_.last_poll.address);
    v("poll_value", ff_.last_poll.value);
    v("poll_instructions", ff_.last_poll.instructions);
    v("event_mark", ff_.event_mark);
    v("block_reads", ff_.block_reads);
    for (Traced& t : ff_.traced) {
        v("traced_address", t.address);
        v("traced_poll_ok", t.poll_ok);
        v("traced_inputs", t.inputs);
        v("traced_writes", t.writes);
    }
    v("traced_count", ff_.traced_count);
    for (Visit& x : ff_.visits) {
        v("visit_address", x.address);
        v("visit_count", x.count);
        v("visit_cycles", x.cycles);
        v("visit_instructions", x.instructions);
        v("visit_reads", x.reads);
        v("visit_io_epoch", x.io_epoch);
        v("visit_exceptions", x.exceptions);
        v("visit_epoch", x.epoch);
        v("visit_time", x.time);
        v("visit_read_address", x.read_address);
        v("visit_read_value", x.read_value);
        v("visit_kept_mask", x.kept_mask);
        v("visit_kept", x.kept);
        v("visit_has_regs", x.has_regs);
        v("visit_regs", x.regs);
    }
    v("next_visit", ff_.next_visit);
    if (v.loading()) ff_.next_visit %= ff_.visits.size();
    v("hold_until", ff_.hold_until);
    v("blocks_run", blocks_run_);
    v("stores_run", stores_run_);
    v("prev_wfi", prev_wfi_);
    v("asleep", asleep_);
    v("stack_low", stack_low_);
    v("stack_top", stack_top_);
    std::uint64_t n = exceptions_.size();
    v("exceptions", n);
    if (v.loading()) exceptions_.resize(n <= exception_log_limit_ ? static_cast<std::size_t>(n) : 0);
    for (auto& e : exceptions_) {
        v("when", e.when);
        v("number", e.number);
        v("extended_frame", e.extended_frame);
        v("return_address", e.return_address);
        v("cause", e.cause);
    }
    v("exception_count", exception_count_);
    v("exception_counts", exception_counts_);
    bool faulted = first_fault_.has_value();
    std::string fault = first_fault_.value_or("");
    v("faulted", faulted);
    v("first_fault", fault);
    // A halt of the debugger's, inside a block or before one, and a fault
    // caught to be taken on resuming: where the core goes on from.
    v("halt_kind", dbg_.halt.kind);
    v("halt_address", dbg_.halt.address);
    v("halt_watch", dbg_.halt.watch);
    v("halt_exception", dbg_.halt.exception);
    v("halt_cfsr", dbg_.halt.cfsr_bits);
    v("split_active", dbg_.split_active);
    v("halt_in_block_hook", dbg_.halt_in_block_hook);
    v("block_stop", block_stop_);
    v("split_pc", dbg_.split_pc);
    v("cont_block", dbg_.cont_block);
    v("cont_carry_cycles", dbg_.cont_carry_cycles);
    v("cont_carry_insns", dbg_.cont_carry_insns);
    v("cont_epoch", dbg_.cont_epoch);
    v("last_code", dbg_.last_code);
    v("step_executed", dbg_.step_executed);
    bool caught = dbg_.caught.has_value();
    CaughtFault c = dbg_.caught.value_or(CaughtFault{0, 0, ""});
    v("caught", caught);
    v("caught_kind", c.kind);
    v("caught_return", c.return_address);
    v("caught_cause", c.cause);
    // The first unexpected exception as taken, for the fault report.
    bool recorded = fault_record_.has_value();
    FaultRecord record = fault_record_.value_or(FaultRecord{});
    v("fault_recorded", recorded);
    v("fault_exception", record.exception);
    v("fault_cause", record.cause);
    v("fault_stacked", record.stacked);
    v("fault_cfsr", record.cfsr);
    v("fault_hfsr", record.hfsr);
    v("fault_mmfar", record.mmfar);
    v("fault_bfar", record.bfar);
    if (v.loading()) {
        dbg_.caught.reset();
        if (caught) dbg_.caught = c;
        fault_record_.reset();
        if (recorded) fault_record_ = record;
        update_debug_check();
        first_fault_.reset();
        if (faulted) first_fault_ = fault;
        stop_.reset();
        hook_event_ = HookEvent::None;
    }
}

void MemoryMap::visit_state(StateVisitor& v) {
    v.bytes("sram", sram_.data(), sram_.size());
    v("stable_reads", stable_reads_);
    v("io_epoch", io_epoch_);
    v("last_read_address", last_read_address_);
    v("last_read_value", last_read_value_);
    bool late = late_fault_.has_value();
    LateFault f = late_fault_.value_or(LateFault{0, false});
    v("late_fault", late);
    v("late_fault_address", f.address);
    v("late_fault_write", f.write);
    // What fast-forward keeps of the last stable reads, and the reads it
    // holds at their old values until the core reaches an event it ran
    // ahead of; a block by its place in the map.
    auto visit_reads = [&](const char* name, std::array<RecentRead, kRecentReads>& reads) {
        for (RecentRead& r : reads) {
            std::int32_t block = -1;
            for (std::size_t i = 0; i < blocks_.size() && !v.loading(); ++i)
                if (blocks_[i].get() == r.block) block = static_cast<std::int32_t>(i);
            v(name, block);
            v("offset", r.offset);
            v("value", r.value);
            v("size", r.size);
            if (v.loading()) {
                r.block = block >= 0 && static_cast<std::size_t>(block) < blocks_.size()
                              ? blocks_[static_cast<std::size_t>(block)].get()
                              : nullptr;
                if (block >= 0 && r.block == nullptr) v.reject();  // no such block
            }
        }
    };
    visit_reads("recent_reads", recent_);
    visit_reads("held_reads", held_);
    v("held_count", held_count_);
    if (v.loading() && held_count_ > kRecentReads) {
        held_count_ = 0;
        v.reject();
    }
    v("hold_until", hold_until_);
    // Which gated blocks are mapped, and whether a gate change is still to
    // be applied (the core holds it back while fast-forward runs ahead).
    bool gates_stale = *generation_ != seen_generation_;
    v("gates_stale", gates_stale);
    std::vector<std::uint8_t> mapped;
    for (auto& b : blocks_) mapped.push_back(b->mapped ? 1 : 0);
    v.bytes("mapped", mapped.data(), mapped.size());
    for (std::uint8_t m : mapped)
        if (v.loading() && m > 1) v.reject();
    if (v.loading()) {
        late_fault_.reset();
        if (late) late_fault_ = f;
        for (std::size_t i = 0; i < blocks_.size(); ++i) {
            Block& b = *blocks_[i];
            if (!b.gate || b.is_window) continue;
            const bool want = mapped[i] == 1;
            if (want && !b.mapped) {
                map_block(b);
            } else if (!want && b.mapped) {
                unmap_block(b);
            }
        }
        // The clock control's gates count on from its own restore.
        seen_generation_ = gates_stale ? *generation_ - 1 : *generation_;
    }
}

}  // namespace board
