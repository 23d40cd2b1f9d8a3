// Exact fast-forward over polling loops and delay loops: whole turns are
// skipped up to the next event, charged as if they had run.
#include "core/cpu.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include "core/cpu_detail.hpp"

namespace board {

using namespace cpu_detail;

static_assert(kSnapshotRegs[13] == UC_ARM_REG_SP && kSnapshotRegs[14] == UC_ARM_REG_LR &&
              kSnapshotRegs[15] == UC_ARM_REG_XPSR);

Cpu::Skip Cpu::poll_visit(std::uint32_t address, const BlockInfo& bi, std::uint32_t last_cycles) {
    // The check after a turn that read devices, at the block that follows
    // the read. Each place checked keeps a record of the state the last
    // check there found; the turn since then is a fixed point in one of two
    // ways.
    //
    // A pure cycle: the blocks since the last check here, if it was at most
    // kTraced blocks ago, are one turn of a cycle. If every instruction in it
    // only loads, tests, moves or branches, the next turn starts from the
    // same registers as this one when every register or flag the turn reads
    // before writing it holds what it held when the turn began: for those
    // the turn does not write, that is certain; for those it does (the value
    // the turn reads and tests, say), the values at the two checks are
    // compared (those of this block's own inputs are kept at each check).
    // If besides nothing was written (no device write, no unstable read, no
    // exception) and every read came after every event, the turn reads the
    // same values again: every turn is the same until an event changes what
    // it reads.
    //
    // Any loop: one turn later the core is at the same place with the same
    // registers after reading the same value from the same device register,
    // and nothing was written in between (no store, no device write, no
    // unstable read, no exception). The device promises that value until its
    // next event, so every turn until then is the same. An event in the turn
    // before its first device read does not matter (the turn read the state
    // the event left); one after a read does, and makes this turn no
    // template: the next turn is measured instead. The registers are read
    // only once the place has come round with nothing written (most places
    // checked here are no loop at all); just after such a skip that stopped
    // one turn short of the next event, there is nothing to gain until that
    // event has run.
    //
    // A polling loop on itself that only loads and tests (BlockInfo::
    // pure_poll) is a pure cycle of one block: when the turn that has just
    // ended started at this same place (the block ran from its own start,
    // nothing between), and each of its loads was a stable device read made
    // after every event, the turn is the template of the next ones at once,
    // with no record of its start needed: it wrote nothing (no store, no
    // device write, no unstable read), took no exception, and no register
    // or flag it reads is one it writes.
    if (bi.pure_poll && bi.poll_loads != 0 && prev_block_ == address && prev_size_ == bi.size &&
        last_cycles == bi.cycles + bi.taken_penalty && mem_.stable_reads() - ff_.block_reads == bi.poll_loads &&
        ff_.event_mark <= ff_.block_reads) {
        skip_across(last_cycles, bi.instructions, bi.poll_loads, last_cycles);
        note_poll(address);
        return Skip::Skipped;
    }
    Visit* v = ff_.visit_of(address);
    // This block's own inputs as they stand (a few registers at most; none
    // for a loop on itself that tests what it loads, where none is needed).
    std::uint32_t kept_mask = 0;
    std::array<std::uint32_t, Visit::kKept> kept{};
    if (bi.poll_ok && !bi.pure_poll && bi.poll_inputs != 0 && (bi.poll_inputs & (1u << 15)) == 0) {
        (void)core_registers();  // reg() reads from it once found
        unsigned n = 0;
        for (std::uint32_t m = bi.poll_inputs; m != 0 && n < Visit::kKept; m &= m - 1) {
            const auto r = static_cast<unsigned>(std::countr_zero(m));
            std::uint32_t value = reg(r == 16 ? UC_ARM_REG_XPSR : kSnapshotRegs[r]);
            if (r == 16) value &= 0xF8000000u;  // N, Z, C, V, Q
            kept[n++] = value;
            if ((m & (m - 1)) == 0) kept_mask = bi.poll_inputs;  // all of them kept
        }
    }
    const std::uint64_t epoch = mem_.io_epoch() + ff_.store_epoch + exception_count_;
    const std::uint32_t read_address = mem_.last_read_address();
    const std::uint32_t read_value = mem_.last_read_value();
    auto record = [&](Visit& r, bool with_regs) {
        r.address = address;
        r.count = ff_.traced_count;
        r.cycles = clock_.cycles();
        r.instructions = instructions_;
        r.reads = mem_.stable_reads();
        r.io_epoch = mem_.io_epoch();
        r.exceptions = exception_count_;
        r.epoch = epoch;
        r.time = clock_.now();
        r.read_address = read_address;
        r.read_value = read_value;
        r.kept_mask = kept_mask;
        r.kept = kept;
        r.has_regs = with_regs;
    };
    if (v == nullptr) {
        v = &ff_.new_visit();
        record(*v, false);
        return Skip::None;
    }

    // A pure cycle.
    const std::uint64_t len = ff_.traced_count - v->count;
    if (len != 0 && len <= kTraced && ff_.traced[v->count % kTraced].address == address &&
        v->io_epoch == mem_.io_epoch() && v->exceptions == exception_count_ && ff_.event_mark <= v->reads) {
        std::uint32_t inputs = 0, written = 0;
        bool ok = true;
        for (std::uint64_t i = v->count; i < ff_.traced_count && ok; ++i) {
            const Traced& t = ff_.traced[i % kTraced];
            ok = t.poll_ok;
            inputs |= t.inputs & ~written;
            written |= t.writes;
        }
        const std::uint32_t changed = inputs & written;
        if (ok && changed != 0) {
            // Each must be one of those kept at both checks, with the same value.
            ok = (changed & ~v->kept_mask) == 0 && v->kept_mask == kept_mask;
            unsigned n = 0;
            for (std::uint32_t m = kept_mask; m != 0 && ok; m &= m - 1, ++n) {
                ok = (changed & m & (~m + 1)) == 0 || v->kept[n] == kept[n];
            }
        }
        if (ok) {
            skip_across(clock_.cycles() - v->cycles, instructions_ - v->instructions, mem_.stable_reads() - v->reads,
                        last_cycles);
            note_poll(address);
            // The state now is the turn start of the next check.
            record(*v, false);
            return Skip::Skipped;
        }
    }

    // Any loop, by its registers.
    if (clock_.now() < ff_.quiet_until || v->epoch != epoch || v->read_address != read_address ||
        v->read_value != read_value || clock_.now() <= v->time) {
        record(*v, false);
        return Skip::None;
    }
    std::array<std::uint32_t, 16> regs;  // filled by the engine
    if (const std::uint32_t* const core = core_registers()) {
        // r0-r12, sp and lr lie in the register file in that order; the
        // program status is put together by the register call.
        std::copy(core, core + kPcIndex, regs.begin());
        regs[kPcIndex] = reg(UC_ARM_REG_XPSR);
    } else {
        std::array<void*, kSnapshotRegs.size()> ptrs;
        for (std::size_t i = 0; i < ptrs.size(); ++i) ptrs[i] = &regs[i];
        std::array<int, kSnapshotRegs.size()> ids = kSnapshotRegs;
        uc_reg_read_batch(uc_.get(), ids.data(), ptrs.data(), static_cast<int>(ids.size()));
    }
    // Every read of the turn since the last check came after every event.
    if (v->has_regs && ff_.event_mark <= v->reads && v->regs == regs) {
        const bool short_of = skip_across(clock_.cycles() - v->cycles, instructions_ - v->instructions,
                                          mem_.stable_reads() - v->reads, last_cycles);
        note_poll(address);
        ff_.quiet_until = 0;
        if (short_of) {
            ff_.quiet_until = std::min(clock_.next_event(), skip_end_);
            if (ff_.hold_until > clock_.now()) ff_.quiet_until = std::min(ff_.quiet_until, ff_.hold_until);
        }
        // The state now is the last check's: it measures the next turn.
        record(*v, true);
        return Skip::Skipped;
    }
    record(*v, true);
    v->regs = regs;
    return Skip::None;
}

bool Cpu::skip_across(std::uint64_t turn_cycles, std::uint64_t turn_insns, std::uint64_t turn_reads,
                      std::uint64_t last_cycles) {
    // Whole turns up to the next event: every block boundary of the turns
    // skipped but the one they end on comes before it, so that where the
    // core arrives is either a boundary before the event or the first one
    // at or after it, where the core takes it (the start of the turn's last
    // block is its last boundary before its end). At the event's boundary
    // the events due run as the boundary would run them; if they changed
    // nothing the loop reads (its registers read the same, no exception
    // pending, no clock gate changed), the skip goes on past them. An event
    // that falls inside the next turn, before its last block, runs ahead of
    // the core, at its own time, which is the same for everything it does,
    // and the skip goes on if it changed nothing the loop reads; if it did,
    // what it changed is held back until the core reaches the event's time,
    // where the core would have run it. True when the core stopped short of
    // what bounded the skip (one turn or less before it).
    if (turn_cycles == 0) return false;
    const std::uint64_t turn_end = clock_.cycles();
    const Picos period = clock_.cycles_to_ps(turn_cycles);
    const Picos last_start = clock_.cycles_to_ps(turn_cycles - std::min(turn_cycles, last_cycles));
    for (;;) {
        const Picos now = clock_.now();
        const Picos event = clock_.next_event();
        Picos bound = std::min(event, skip_end_);
        if (ff_.hold_until > now) bound = std::min(bound, ff_.hold_until);
        if (bound == kNever) bound = now + kPicosPerSecond;  // nothing will ever change: idle in big steps
        if (bound <= now + last_start) return bound > now;
        const std::uint64_t k = (bound - now - last_start - 1) / period + 1;
        clock_.advance_cycles(k * turn_cycles);
        instructions_ += k * turn_insns;
        ff_.skipped += k * period;
        if (observer_ != nullptr) observer_->skipped_turns(k, turn_cycles);
        if (counter_ != nullptr) counter_->skipped_turns(k, turn_cycles, turn_end);
        if (bound != event || event >= skip_end_ || turn_reads == 0 || turn_reads > MemoryMap::kRecentReads ||
            ff_.hold_until > clock_.now() || stop_ || stop_requested_.load(std::memory_order_relaxed)) {
            return clock_.now() < bound;
        }
        if (clock_.now() >= event) {
            // The event's own boundary.
            clock_.run_due();
            ff_.event_mark = mem_.stable_reads();
            if (!mem_.recent_reads_unchanged(turn_reads) || scs_.any_pending() || mem_.gates_changed()) return false;
            continue;
        }
        clock_.run_due_until(event);
        ff_.event_mark = mem_.stable_reads();
        const bool unchanged = mem_.recent_reads_unchanged(turn_reads);
        if (!unchanged) mem_.hold_recent_reads(turn_reads, event);
        if (!unchanged || scs_.any_pending() || mem_.gates_changed()) {
            ff_.hold_until = event;
            return true;
        }
    }
}

void Cpu::skip_iterations(Picos period_ps, std::uint64_t period_cycles, std::uint64_t period_insns) {
    if (period_ps == 0) return;
    Picos next = std::min(clock_.next_event(), skip_end_);
    if (ff_.hold_until > clock_.now()) next = std::min(next, ff_.hold_until);
    const Picos now = clock_.now();
    if (next == kNever) next = now + kPicosPerSecond;  // nothing will ever change: idle in big steps
    if (next <= now) return;
    // Skipped turn i starts at now + i·P and the turn resumed after them at
    // now + k·P, the first of those boundaries at or after `next`: the
    // event is taken at the boundary where it would have been.
    const std::uint64_t k = (next - now - 1) / period_ps + 1;
    const std::uint64_t turn_end = clock_.cycles();
    clock_.advance_cycles(k * period_cycles);
    instructions_ += k * period_insns;
    ff_.skipped += k * period_ps;
    if (observer_ != nullptr) observer_->skipped_turns(k, period_cycles);
    if (counter_ != nullptr) counter_->skipped_turns(k, period_cycles, turn_end);
}

void Cpu::skip_countdown(std::uint32_t address, const BlockInfo& bi) {
    // "subs rN, #1; bne <self>" entered with rN = n runs n turns of three
    // cycles (the last one two): skip whole turns up to the next event (the
    // boundary after them the first at or after it), but never the last.
    const int r = UC_ARM_REG_R0 + bi.countdown_reg;
    const std::uint32_t n = reg(r);
    if (n < 2) return;
    const Picos turn = clock_.cycles_to_ps(bi.cycles + bi.taken_penalty);
    Picos next = std::min(clock_.next_event(), skip_end_);
    if (ff_.hold_until > clock_.now()) next = std::min(next, ff_.hold_until);
    const Picos now = clock_.now();
    std::uint64_t k = n - 1;
    if (next != kNever) k = std::min<std::uint64_t>(k, next > now ? (next - now - 1) / turn + 1 : 0);
    if (k == 0) return;
    const auto left = static_cast<std::uint32_t>(n - k);
    set_reg(r, left);
    // The flags as the last skipped subtraction left them (no borrow, not zero).
    std::uint32_t xpsr = reg(UC_ARM_REG_XPSR) & 0x0FFFFFFFu;
    xpsr |= (left & 0x80000000u) | (1u << 29) | (left == 0x7FFFFFFFu ? 1u << 28 : 0u);
    set_reg(UC_ARM_REG_XPSR, xpsr);
    clock_.advance_cycles(k * (bi.cycles + bi.taken_penalty));
    instructions_ += k * bi.instructions;
    ff_.skipped += k * turn;
    if (observer_ != nullptr) observer_->skipped_block(k, bi.cycles + bi.taken_penalty);
    if (counter_ != nullptr) counter_->skipped_block(address, bi.size, k);
}

}  // namespace board
