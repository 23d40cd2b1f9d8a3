/*
 * Turns pend, entry, first-instruction and return events into latency and run-time figures per
 * exception number, and adds up masked and skipped time. Entries go on a stack of active
 * exceptions, so nested handlers are matched with their returns, and the newest entry waits there
 * for its first instruction. Skipped time is kept as a total for the run and per virtual second in
 * a window of limited length. The busy shares need the end time that finish() sets, so it has to
 * come before to_json().
 */
#include "insight/irq_timing.hpp"

#include <algorithm>
#include <string>

namespace board::insight {

// An exception pended again while it waits keeps its first time: pended at 100 and at 150, it has
// waited since 100.
void IrqTiming::pended(unsigned number, Picos when) { pending_since_.try_emplace(number, when); }

void IrqTiming::entry(unsigned number, Picos when) {
    Picos since = when;  // a fault or a supervisor call is pending from its entry
    if (auto it = pending_since_.find(number); it != pending_since_.end()) {
        since = std::min(it->second, when);
        // Removed on entry, so that a pend during the handler starts a new wait.
        pending_since_.erase(it);
    }
    ++by_number_[number].count;
    active_.push_back(Active{number});
    // A nested entry takes over the wait. If the outer handler had not started by then, it stays
    // unstarted and adds to the count but not to the latency or run time.
    awaiting_first_ = static_cast<int>(active_.size() - 1);
    awaiting_since_ = since;
}

void IrqTiming::first_instruction(Picos when, std::uint64_t cycles, Picos cycle_ps) {
    if (awaiting_first_ < 0) return;
    Active& a = active_[static_cast<std::size_t>(awaiting_first_)];
    awaiting_first_ = -1;
    a.first = when;
    a.first_cycles = cycles;
    a.started = true;
    ExceptionTiming& t = by_number_[a.number];
    const Picos latency = when - awaiting_since_;
    t.latency.add(latency);
    // Rounds to the nearest cycle: 100000 ps at 8000 ps a cycle is 12.5 and gives 13. An unknown
    // cycle length of 0 gives 0.
    t.latency_cycles.add(cycle_ps ? (latency + cycle_ps / 2) / cycle_ps : 0);
}

// Searches from the innermost entry and drops the match with everything above it: with 5, 20 and
// 33 active, a return from 20 leaves 5. The entry is copied first because resize() destroys it. A
// number that is not active records nothing.
void IrqTiming::exception_return(unsigned number, Picos when, std::uint64_t cycles) {
    for (std::size_t i = active_.size(); i-- > 0;) {
        if (active_[i].number != number) continue;
        const Active a = active_[i];
        active_.resize(i);
        if (a.started) {
            ExceptionTiming& t = by_number_[number];
            t.run.add(when - a.first);
            t.run_cycles.add(cycles - a.first_cycles);
        }
        break;
    }
    awaiting_first_ = -1;
}

// Only changes count, so repeated reports of the same state are harmless. An open span reaches the
// total when it is unmasked, or through finish() or core_reset().
void IrqTiming::mask(bool masked, Picos when) {
    if (masked == masked_) return;
    masked_ = masked;
    if (masked) {
        masked_from_ = when;
        ++masked_spans_;
    } else {
        masked_total_ += when - masked_from_;
    }
}

void IrqTiming::skipped(Picos from, Picos to) {
    if (from < to) skipped_total_ += to - from;
    // Most skips lie in the second the last one ended in.
    if (from < to && from >= last_second_ && to <= last_second_ + kPicosPerSecond && skipped_from_ == last_from_ &&
        last_slot_ < skipped_.size()) {
        skipped_[last_slot_] += to - from;
        return;
    }
    // Splits the span at whole seconds: 1.5 s to 3.25 s adds 0.5 s to second 1, 1 s to second 2
    // and 0.25 s to second 3.
    while (from < to) {
        const std::uint64_t s = from / kPicosPerSecond;
        const Picos second_end = (static_cast<Picos>(s) + 1) * kPicosPerSecond;
        const Picos upto = std::min(to, second_end);
        if (s >= skipped_from_ + kKeptSeconds) {
            // Keep the most recent seconds only (the whole run's total is kept apart).
            const std::uint64_t first = s + 1 - kKeptSeconds;
            // With 3600 seconds kept from second 0, a skip in second 3600 makes second 1 the first
            // and drops one slot. After a long gap the window may move past everything stored, so
            // the count is limited to the slots there are.
            const std::uint64_t drop = std::min<std::uint64_t>(first - skipped_from_, skipped_.size());
            skipped_.erase(skipped_.begin(), skipped_.begin() + static_cast<std::ptrdiff_t>(drop));
            skipped_from_ = first;
        }
        // Time before the window is in the total already and has no slot.
        if (s >= skipped_from_) {
            const auto i = static_cast<std::size_t>(s - skipped_from_);
            // Seconds without a skip in between get slots of zero.
            if (skipped_.size() <= i) skipped_.resize(i + 1);
            skipped_[i] += upto - from;
            last_second_ = static_cast<Picos>(s) * kPicosPerSecond;
            last_from_ = skipped_from_;
            last_slot_ = i;
        }
        from = upto;
    }
}

// Gives 0 until finish() has set the end. The skipped time is capped at the run's length so that
// the share cannot go below 0.
double IrqTiming::busy_share() const {
    if (end_ == 0) return 0.0;
    return 1.0 - static_cast<double>(std::min(skipped_total_, end_)) / static_cast<double>(end_);
}

void IrqTiming::finish(Picos end) {
    end_ = end;
    if (masked_) {
        masked_total_ += end - masked_from_;
        // Moves the start of the open span to the end, so that the time just added is not counted
        // twice if the run goes on.
        masked_from_ = end;
    }
}

// Saves and loads with the same calls, so their order is the format. The maps go through vectors
// because their keys cannot be changed in place.
void IrqTiming::visit_state(StateVisitor& v) {
    auto spread = [&](Spread& s) {
        v("count", s.count);
        v("min", s.min);
        v("max", s.max);
        v("sum", s.sum);
    };
    std::uint64_t n = by_number_.size();
    v("by_number", n);
    std::vector<std::pair<unsigned, ExceptionTiming>> by(by_number_.begin(), by_number_.end());
    // The count comes from the saved state, so room_for() has to accept it before memory is taken
    // for it.
    if (v.loading()) by.resize(v.room_for(n) ? static_cast<std::size_t>(n) : 0);
    for (auto& [number, t] : by) {
        v("number", number);
        v("count", t.count);
        spread(t.latency);
        spread(t.latency_cycles);
        spread(t.run);
        spread(t.run_cycles);
    }
    n = pending_since_.size();
    v("pending_since", n);
    std::vector<std::pair<unsigned, Picos>> pending(pending_since_.begin(), pending_since_.end());
    if (v.loading()) pending.resize(v.room_for(n) ? static_cast<std::size_t>(n) : 0);
    for (auto& [number, when] : pending) {
        v("number", number);
        v("when", when);
    }
    n = active_.size();
    v("active", n);
    if (v.loading()) active_.resize(v.room_for(n) ? static_cast<std::size_t>(n) : 0);
    for (Active& a : active_) {
        v("number", a.number);
        v("first", a.first);
        v("first_cycles", a.first_cycles);
        v("started", a.started);
    }
    v("awaiting_first", awaiting_first_);
    v("awaiting_since", awaiting_since_);
    v("masked", masked_);
    v("masked_from", masked_from_);
    v("masked_total", masked_total_);
    v("masked_spans", masked_spans_);
    // The last_ fields need not be saved: the slot follows from the second and skipped_from_, and
    // skipped() checks both before it uses them.
    v("skipped", skipped_);
    v("skipped_from", skipped_from_);
    v("skipped_total", skipped_total_);
    v("end", end_);
    if (v.loading()) {
        by_number_ = {by.begin(), by.end()};
        pending_since_ = {pending.begin(), pending.end()};
        if (skipped_.size() > kKeptSeconds) {
            skipped_.clear();
            v.reject();
        }
        // first_instruction() uses this as an index without an upper check, so it has to be -1 or
        // point into the list just loaded.
        if (awaiting_first_ < -1 || awaiting_first_ >= static_cast<int>(active_.size())) {
            awaiting_first_ = -1;
            v.reject();
        }
    }
}

std::uint64_t IrqTiming::busy_from() const {
    // The kept window: the most recent seconds up to the end.
    const std::uint64_t last = end_ == 0 ? 0 : (end_ - 1) / kPicosPerSecond;
    // skipped_from_ moves only when a skip is recorded, so a run that ends with busy seconds needs
    // the window worked out from its end: 4000.5 s gives last = 4000 and a start of 401.
    return last >= skipped_from_ + kKeptSeconds ? last + 1 - kKeptSeconds : skipped_from_;
}

std::vector<double> IrqTiming::busy_per_second() const {
    std::vector<double> out;
    for (Picos s = busy_from(); s * kPicosPerSecond < end_; ++s) {
        const Picos len = std::min(end_, (s + 1) * kPicosPerSecond) - s * kPicosPerSecond;
        // A run ends a block or so past its time: no share for that sliver.
        if (s > 0 && len < kPicosPerSecond / 1000) break;
        // Cannot wrap, as busy_from() is at least skipped_from_. A second beyond the stored slots
        // had no skips and counts as fully busy.
        const std::uint64_t i = s - skipped_from_;
        const Picos idle = i < skipped_.size() ? skipped_[static_cast<std::size_t>(i)] : 0;
        out.push_back(len ? 1.0 - static_cast<double>(std::min(idle, len)) / static_cast<double>(len) : 0.0);
    }
    return out;
}

}  // namespace board::insight

namespace board::insight {
namespace {

// From picoseconds to nanoseconds.
nlohmann::json spread_ns(const Spread& s) {
    return {{"min", static_cast<double>(s.min) / 1000.0},
            {"mean", s.mean() / 1000.0},
            {"max", static_cast<double>(s.max) / 1000.0}};
}
nlohmann::json spread_cycles(const Spread& s) { return {{"min", s.min}, {"mean", s.mean()}, {"max", s.max}}; }

}  // namespace

nlohmann::json IrqTiming::to_json() const {
    using nlohmann::json;
    json by = json::object();
    for (const auto& [n, t] : by_number_) {
        by[std::to_string(n)] = {
            {"count", t.count},
            {"latency_cycles", spread_cycles(t.latency_cycles)},
            {"latency_ns", spread_ns(t.latency)},
            {"run_cycles", spread_cycles(t.run_cycles)},
            {"run_ns", spread_ns(t.run)},
        };
    }
    json busy = json::array();
    for (double b : busy_per_second()) busy.push_back(b);
    return {{"by_number", by},
            {"masked_seconds", static_cast<double>(masked_total_) / static_cast<double>(kPicosPerSecond)},
            {"masked_spans", masked_spans_},
            {"cpu_busy_per_second", busy},
            {"cpu_busy_per_second_from", busy_from()},
            {"cpu_busy_share", busy_share()}};
}

}  // namespace board::insight

namespace board::insight {

// Ends an open masked span at the reset. Handlers cut off by it keep their count but add no run
// time, and awaiting_first_ has to go along with the list it points into.
void IrqTiming::core_reset(Picos when) {
    if (masked_) {
        masked_total_ += when - masked_from_;
        masked_ = false;
    }
    active_.clear();
    pending_since_.clear();
    awaiting_first_ = -1;
}

}  // namespace board::insight
