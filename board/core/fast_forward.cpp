// Exact fast-forward over polling loops and delay loops: whole turns are
// skipped up to the next event, charged as if they had run.
#include "core/cpu.hpp"

#include <algorithm>
#include <array>
#include "core/cpu_detail.hpp"

namespace board {

using namespace cpu_detail;

void Cpu::fast_forward_check(std::uint32_t address, const BlockInfo&) {
    // A loop turn is a fixed point when, one turn later, the core is at the
    // same place with the same registers after reading the same value from
    // the same device register, and nothing was written in between (no store,
    // no device write, no unstable read, no exception). The device promises
    // that value until its next event, so every turn until then is the same.
    // An event in the turn before its first device read does not matter (the
    // turn read the state the event left); one after a read does, and makes
    // this turn no template: the next turn is measured instead.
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
        s.reads = mem_.stable_reads();
        return;
    }
    std::array<std::uint32_t, 16> regs{};
    std::array<void*, kSnapshotRegs.size()> ptrs{};
    for (std::size_t i = 0; i < ptrs.size(); ++i) ptrs[i] = &regs[i];
    std::array<int, kSnapshotRegs.size()> ids = kSnapshotRegs;
    uc_reg_read_batch(uc_.get(), ids.data(), ptrs.data(), static_cast<int>(ids.size()));
    // Every read of the turn since the snapshot came after every event.
    const bool template_turn = event_mark_ <= match->reads;
    if (template_turn && match->has_regs && match->regs == regs) {
        const std::uint64_t cycles = clock_.cycles() - match->cycles;
        const Picos period = clock_.cycles_to_ps(cycles);
        const std::uint64_t insns = instructions_ - match->instructions;
        skip_iterations(period, cycles, insns);
        note_poll(address);
        ff_quiet_until_ = std::min(clock_.next_event(), end_);
        // The state now is the snapshot's: it measures the next turn.
        match->time = clock_.now();
        match->cycles = clock_.cycles();
        match->instructions = instructions_;
        match->reads = mem_.stable_reads();
        return;
    }
    match->regs = regs;
    match->has_regs = true;
    match->cycles = clock_.cycles();
    match->instructions = instructions_;
    match->time = clock_.now();
    match->reads = mem_.stable_reads();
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
    if (observer_ != nullptr) observer_->skipped_turns(k, period_cycles);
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
    if (observer_ != nullptr) observer_->skipped_block(k, bi.cycles + bi.taken_penalty);
}

}  // namespace board
