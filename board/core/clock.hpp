// Virtual time of the board: one clock in picoseconds, an event queue on it,
// and the period of the current system clock.
//
// Picoseconds keep every rate of the board exact: a 50 MHz system clock cycle
// is 20,000 ps, a 16 MHz one 62,500 ps, and a UART bit at 115200 baud from the
// 16 MHz oscillator (divisor 8 + 44/64) 8,687,500 ps.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <limits>
#include <algorithm>
#include <stdexcept>
#include <vector>

namespace board {

using Picos = std::uint64_t;
inline constexpr Picos kNever = std::numeric_limits<Picos>::max();
inline constexpr Picos kPicosPerSecond = 1'000'000'000'000ULL;

using EventId = std::uint64_t;

class StateVisitor;

// A time as every trace file of the board prints it: seconds with nine
// decimals (nanosecond resolution), e.g. "0.250000020".
inline std::string format_time(Picos t) {
    const Picos ns = t / 1000;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu.%09llu", static_cast<unsigned long long>(ns / 1'000'000'000ULL),
                  static_cast<unsigned long long>(ns % 1'000'000'000ULL));
    return buf;
}

class Clock {
public:
    Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    [[nodiscard]] Picos now() const { return now_; }
    // Total system-clock cycles the core has spent (its cost model).
    [[nodiscard]] std::uint64_t cycles() const { return cycles_; }
    // Period of one system-clock cycle; the system-control model sets it.
    [[nodiscard]] Picos cycle_ps() const { return cycle_ps_; }
    void set_cycle_ps(Picos p) {
        cycle_ps_ = p;
        cycle_bound_.store(0, std::memory_order_relaxed);
    }
    // Duration of n system-clock cycles at the current rate.
    [[nodiscard]] Picos cycles_to_ps(std::uint64_t n) const { return n * cycle_ps_; }

    // The time of the register access the core is making now. The core
    // charges a block's cycles at its end, so now() is the start of the
    // running block; the probe (the core's) gives the cycles of the
    // instructions before the accessing one. now() outside an access.
    class AccessProbe {
    public:
        virtual ~AccessProbe() = default;
        [[nodiscard]] virtual std::uint64_t cycles_before_access() = 0;
    };
    void set_access_probe(AccessProbe* probe) { probe_ = probe; }
    [[nodiscard]] Picos access_time() const {
        return probe_ != nullptr ? now_ + probe_->cycles_before_access() * cycle_ps_ : now_;
    }

    // The core advances time by the cycles it executes.
    void advance_cycles(std::uint64_t n) {
        cycles_ += n;
        now_ += n * cycle_ps_;
    }
    // The same, with `total` the cycle count n cycles on (cycles() + n).
    void advance_cycles_to_count(std::uint64_t n, std::uint64_t total) {
        cycles_ = total;
        now_ += n * cycle_ps_;
    }
    // Jump straight to a later time (an idle core waiting for an event).
    void advance_to(Picos t) {
        if (t > now_) {
            cycles_ += (t - now_) / cycle_ps_;
            now_ = t;
            cycle_bound_.store(0, std::memory_order_relaxed);
        }
    }

    // Schedules fn at absolute time `when` (not before now). Events at the same
    // time run in the order they were scheduled.
    EventId at(Picos when, std::function<void()> fn) {
        Slot& s = place(when, 0);
        s.fn = std::move(fn);
        return s.id;
    }
    // The same with a plain function and its argument (no function object
    // to build: the model kit's events).
    EventId at(Picos when, void (*call)(void*), void* arg) {
        Slot& s = place(when, 0);
        s.call = call;
        s.arg = arg;
        return s.id;
    }
    EventId after(Picos delay, std::function<void()> fn) { return at(now_ + delay, std::move(fn)); }
    // Schedules fn at `when` in the place `order` among the events due at
    // the same time (a restored event keeps the place it had: order is
    // order_of() its id when it was saved). Returns its new id.
    EventId at_in_order(Picos when, std::uint64_t order, std::function<void()> fn) {
        Slot& s = place(when, order);
        s.fn = std::move(fn);
        return s.id;
    }
    EventId at_in_order(Picos when, std::uint64_t order, void (*call)(void*), void* arg) {
        Slot& s = place(when, order);
        s.call = call;
        s.arg = arg;
        return s.id;
    }
    // An event's place among the events due at the same time.
    [[nodiscard]] static std::uint64_t order_of(EventId id) { return id >> kSlotBits; }
    void cancel(EventId id) {
        if (id == 0) return;
        const auto slot = static_cast<std::uint32_t>(id & kSlotMask);
        if (slot >= slots_.size() || slots_[slot].id != id || !slots_[slot].live) return;
        slots_[slot].fn = nullptr;
        // Out of the queue at once (it is short: the board's models keep
        // one pending event each at most).
        for (auto it = queue_.end(); it != queue_.begin();) {
            if ((--it)->slot == slot) {
                queue_.erase(it);
                break;
            }
        }
        release(slot);
        refresh_next();
    }

    // Time of the earliest pending event, kNever if none.
    [[nodiscard]] Picos next_event() const { return next_; }

    // The core's attention bound: the earliest virtual time at which a block
    // boundary needs more than charging the block before it (an event due,
    // the end of the run, anything the core watches). The core compares the
    // time with it before every block and sets it after each boundary it
    // looked at; scheduling an event lowers it to the event's time, and
    // anything that needs the core at its next boundary (a stop request, an
    // exception pending, a clock gate changed) lowers it to 0, from any
    // thread or a signal handler.
    [[nodiscard]] Picos attention() const { return attention_.load(std::memory_order_relaxed); }
    void attend_now() {
        attention_.store(0, std::memory_order_relaxed);
        cycle_bound_.store(0, std::memory_order_relaxed);
    }
    void attend_at(Picos t) {
        Picos a = attention_.load(std::memory_order_relaxed);
        while (t < a && !attention_.compare_exchange_weak(a, t, std::memory_order_relaxed)) {
        }
        if (t >= a) return;
        // The bound lowered to at most the cycle count that reaches t, by
        // the rate and the time the core raised it at (until a change of
        // either has dropped it).
        const std::uint64_t c = armed_cycles_ + (t > armed_at_ ? (t - armed_at_) / cycle_ps_ : 0);
        std::uint64_t b = cycle_bound_.load(std::memory_order_relaxed);
        while (c < b && !cycle_bound_.compare_exchange_weak(b, c, std::memory_order_relaxed)) {
        }
    }
    // The core only: a new bound (ordered before any check the core makes
    // after it of what lowers the bound from elsewhere).
    void set_attention(Picos t) {
        cycle_bound_.store(0, std::memory_order_relaxed);
        attention_.store(t, std::memory_order_seq_cst);
    }
    // The same bound in cycles, for the core's common boundary: at most the
    // first cycles() at which now() reaches attention() at the current rate,
    // so that "cycles() + n >= cycle_bound()" holds whenever charging n more
    // cycles would reach attention(). Whatever lowers attention() lowers it
    // to 0, as does what changes how time follows cycles (a new rate, a jump
    // in time), and so may anything that wants the core's next boundary to
    // look at it (drop_cycle_bound()). The core raises it again at a
    // boundary it looked at (arm_cycle_bound()), at most `limit` cycles on.
    [[nodiscard]] std::uint64_t cycle_bound() const { return cycle_bound_.load(std::memory_order_relaxed); }
    void drop_cycle_bound() { cycle_bound_.store(0, std::memory_order_relaxed); }
    void arm_cycle_bound(std::uint64_t limit) {
        const Picos a = attention();
        std::uint64_t b = 0;
        if (a > now_) b = cycles_ + std::min<std::uint64_t>(limit, (a - now_ - 1) / cycle_ps_ + 1);
        armed_cycles_ = cycles_;
        armed_at_ = now_;
        cycle_bound_.store(b, std::memory_order_seq_cst);
        // Lowered meanwhile from elsewhere (a signal, another thread).
        if (attention() != a) cycle_bound_.store(0, std::memory_order_relaxed);
    }

    // Runs every event due at or before now, in time order (events may
    // schedule further events). While an event runs, now() is its own time,
    // so that what it does and schedules is timed from when it was due, not
    // from when the core got round to it. Returns how many ran.
    unsigned run_due() {
        unsigned ran = 0;
        const Picos current = now_;
        while (!queue_.empty() && queue_.back().when <= current) {
            const Entry e = queue_.back();
            queue_.pop_back();
            Slot& s = slots_[e.slot];
            void (*call)(void*) = s.call;
            void* arg = s.arg;
            next_ = queue_.empty() ? kNever : queue_.back().when;
            now_ = e.when;
            if (call != nullptr) {
                // A plain function (every model's event): no function object to move.
                release(e.slot);
                call(arg);
            } else {
                std::function<void()> fn = std::move(s.fn);
                release(e.slot);
                fn();
            }
            ++ran;
        }
        now_ = current;
        events_run_ += ran;
        refresh_next();
        return ran;
    }
    [[nodiscard]] std::uint64_t events_run() const { return events_run_; }
    // Runs every event due at or before t (later than now), each at its own
    // time, without moving now: for events the core's fast-forward runs
    // ahead of the core because what they change is nothing it reads.
    unsigned run_due_until(Picos t) {
        const Picos saved = now_;
        now_ = t;
        const unsigned ran = run_due();
        now_ = saved;
        return ran;
    }

    // Events scheduled and neither run nor cancelled.
    [[nodiscard]] std::size_t live_events() const {
        return queue_.size();
    }
    // Bumped when a restore empties the queue: ids handed out before it
    // are void (their owners reschedule in their saved order).
    [[nodiscard]] std::uint64_t generation() const { return generation_; }
    // The order of the last event at() scheduled.
    [[nodiscard]] std::uint64_t last_issued() const { return issued_; }
    // Time, counts and the order sequence. Loading empties the queue without
    // running anything; every event's owner then reschedules its own.
    inline void visit_state(StateVisitor& v);
    // True from loading the clock's state until finish_restore(): events
    // loaded meanwhile take back their saved order.
    [[nodiscard]] bool restoring() const { return restoring_; }
    void finish_restore() {
        restoring_ = false;
        refresh_next();
        attend_now();
    }

    // Moves time to t, running every event up to and including t at its own
    // time (for models driven without a core, as their tests do).
    void run_until(Picos t) {
        while (next_event() <= t) {
            advance_to(next_event());
            run_due();
        }
        advance_to(t);
    }

private:
    // The queue: the pending events' (time, order, slot) entries sorted
    // latest first, so that the next one due is the last; each slot holds
    // its event's function while the event is pending. An event id is its
    // order and its slot; a cancelled event leaves the queue at once.
    static constexpr unsigned kSlotBits = 24;
    static constexpr std::uint64_t kSlotMask = (1u << kSlotBits) - 1;
    struct Entry {
        Picos when;
        std::uint64_t seq;
        std::uint32_t slot;
    };
    struct Slot {
        std::function<void()> fn;  // or call(arg)
        void (*call)(void*) = nullptr;
        void* arg = nullptr;
        EventId id = 0;
        bool live = false;
    };
    // A new pending slot at `when`: next in order, or in the place `order`.
    Slot& place(Picos when, std::uint64_t order) {
        if (when < now_) when = now_;
        const std::uint32_t slot = take_slot();
        std::uint64_t seq = order;
        if (order == 0) {
            seq = ++last_seq_;
            issued_ = seq;
        } else if (order > last_seq_) {
            last_seq_ = order;
        }
        Slot& s = slots_[slot];
        s.id = (seq << kSlotBits) | slot;
        s.live = true;
        const Entry e{when, seq, slot};
        // Past those due after it (a new event is mostly the latest); one
        // with the same time and order (a restored one) runs after those
        // already there.
        auto it = queue_.begin();
        while (it != queue_.end() && Later{}(*it, e)) ++it;
        queue_.insert(it, e);
        if (when < next_) next_ = when;
        attend_at(when);
        return s;
    }
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return a.when != b.when ? a.when > b.when : a.seq > b.seq;
        }
    };
    std::uint32_t take_slot() {
        std::uint32_t slot = 0;
        if (!free_.empty()) {
            slot = free_.back();
            free_.pop_back();
        } else {
            slot = static_cast<std::uint32_t>(slots_.size());
            if (slot > kSlotMask) throw std::length_error("clock: too many pending events");
            slots_.emplace_back();
        }
        return slot;
    }
    void release(std::uint32_t slot) {
        Slot& s = slots_[slot];
        s.live = false;
        s.id = 0;
        s.call = nullptr;
        free_.push_back(slot);
    }
    void refresh_next() { next_ = queue_.empty() ? kNever : queue_.back().when; }

    AccessProbe* probe_ = nullptr;
    Picos now_ = 0;
    std::uint64_t cycles_ = 0;
    Picos cycle_ps_ = 62'500;  // 16 MHz internal oscillator at reset
    Picos next_ = kNever;
    std::atomic<Picos> attention_{0};
    std::atomic<std::uint64_t> cycle_bound_{0};
    std::uint64_t armed_cycles_ = 0;  // cycles() and now() when the bound was raised
    Picos armed_at_ = 0;
    std::uint64_t last_seq_ = 0;
    std::uint64_t issued_ = 0;
    std::uint64_t events_run_ = 0;
    std::uint64_t generation_ = 0;
    bool restoring_ = false;
    std::vector<Entry> queue_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
};

}  // namespace board
