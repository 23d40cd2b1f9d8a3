// The model kit: the pieces every device model of the board is built from.
//
// - Field<shift, width>: a named bit field of a register, with extract and
//   deposit, so that no model writes shifts and masks inline.
// - Register: a model's register table entry (offset, name, access, reset
//   value, writable and write-one-to-clear bits, the member that holds it and
//   callbacks for custom behaviour); the Device base (core/device.hpp) finds
//   registers by offset, applies the access rules and masks, resets the
//   registers, lists them in the state and reports misuse by name.
// - DownCounter: a counter that counts down from an anchor time, one step
//   per period, with an optional reload (SysTick, the timers).
// - DeviceLog: what a model reports (misuse, unhandled registers), with the
//   virtual time; kept for the summary and echoed to a sink (stderr).
// - Event: a member that schedules one callback on the Clock, reschedules
//   and cancels itself, and is never left dangling by its owner.
// - ClockSource / ClockInput: a clock rate a model takes from another one,
//   with a callback when it changes.
// - StateVisitor: each model lists every field of its state once, in
//   visit_state(); the same list saves, restores and compares it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/clock.hpp"

namespace board {

// ---- register fields -------------------------------------------------------------

template <unsigned Shift, unsigned Width>
struct Field {
    static_assert(Width >= 1 && Shift + Width <= 32, "a field lies within a 32-bit register");
    static constexpr unsigned shift = Shift;
    static constexpr unsigned width = Width;
    static constexpr std::uint32_t mask = (Width == 32 ? 0xFFFFFFFFu : ((1u << Width) - 1u)) << Shift;

    [[nodiscard]] static constexpr std::uint32_t extract(std::uint32_t reg) { return (reg & mask) >> Shift; }
    [[nodiscard]] static constexpr bool test(std::uint32_t reg) { return (reg & mask) != 0; }
    // reg with the field replaced by value (truncated to the field's width).
    [[nodiscard]] static constexpr std::uint32_t deposit(std::uint32_t reg, std::uint32_t value) {
        return (reg & ~mask) | ((value << Shift) & mask);
    }
    // The field alone, holding value.
    [[nodiscard]] static constexpr std::uint32_t make(std::uint32_t value) { return (value << Shift) & mask; }
};

template <unsigned N>
using Bit = Field<N, 1>;

// ---- register tables ----------------------------------------------------------------

enum class Access : std::uint8_t { ReadWrite, ReadOnly, WriteOnly };

// The access-size rule of a register. Registers are 32-bit words: a byte or
// halfword load returns its lanes of the word. A byte or halfword store
// - Merge: is merged into the register's current value (Device::peek_reg),
//   so the model sees a whole-word store (most registers);
// - Lanes: reaches the model as the stored lanes alone, with their mask (a
//   UART's DR, a GPIO port's DATA, write-one-to-clear status registers).
enum class Store : std::uint8_t { Merge, Lanes };

class Device;

// The behaviour of a declared register (see Register below), as plain
// function pointers so that a table stays constexpr and shared by every
// instance of a model. Made from member functions by reg_peek<&M::f>() etc.
// in core/device.hpp.
using RegField = std::uint32_t Device::*;
// The first of a register's words in a member array of the model.
using RegWords = const std::uint32_t* (*)(const Device&);
using RegPeek = std::uint32_t (*)(const Device&, std::uint32_t offset);
using RegRead = std::uint32_t (*)(Device&, std::uint32_t offset);
using RegWrite = void (*)(Device&, std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);
using RegThen = void (*)(Device&, std::uint32_t offset);

// One register (or a run of `count` consecutive words of the same kind, such
// as GPIO DATA's 256 masked addresses) of a model's block.
//
// A model that declares its registers (leaves read_reg/peek_reg/write_reg to
// the Device base) says everything about each one here, once:
// - field: the member that holds it (reg_field(&Model::ctrl_)); the base
//   resets it to `reset`, lists it in the state (visit_registers) and serves
//   loads and stores from it. Several registers may name one field (an ICR
//   that clears RIS): the first one in the table resets and lists it.
// - words: instead of a field, the words of a member array that hold the
//   register's `count` words (reg_words<&Model::comp_>(): the whole array
//   of an array register; reg_words<&Model::mask_, 2>(): its element 2 for
//   one register), served, reset and listed as a field is.
//   Without a field, words or callbacks a register reads `reset` (a
//   constant such as a peripheral-properties word), or word k of an array
//   its `resets[k]` (identification words, a table of entries).
// - reset: the value after reset (for a register served by a callback, the
//   value it reads after reset; the register contract test checks it).
//   resets: the same word by word for an array whose words differ (count
//   entries).
// - writable: the bits a store changes; the others keep their value.
//   writables: the same word by word (count entries).
// - w1c: write-one-to-clear bits: a 1 stored clears the bit, a 0 keeps it
//   (a byte or halfword store never clears the other lanes' bits).
// - stable: false for a register that changes by itself between events or
//   whose load changes state (Device::read_is_stable).
// - peek / read: a load served by the model (read may have side effects;
//   without peek the side-effect-free view is the field, or `reset`).
// - write: a store served by the model; it gets the value the register
//   takes under writable/w1c (the field's other bits kept) and stores it
//   itself, so it can look at the old state first.
// - then: called after the base stored a value into the field.
struct Register {
    std::uint32_t offset;
    std::string_view name;
    Access access = Access::ReadWrite;
    std::uint16_t count = 1;
    Store store = Store::Merge;
    // Names of bits 0..31 as read (32 entries, null for unnamed ones), for
    // messages such as "polling I2C1 MCS bit BUSY"; null if none are named.
    const char* const* bits = nullptr;
    std::uint32_t reset = 0;
    std::span<const std::uint32_t> resets{};
    std::uint32_t writable = 0xFFFFFFFFu;
    std::span<const std::uint32_t> writables{};
    std::uint32_t w1c = 0;
    bool stable = true;
    RegField field = nullptr;
    RegWords words = nullptr;
    RegPeek peek = nullptr;
    RegRead read = nullptr;
    RegWrite write = nullptr;
    RegThen then = nullptr;

    // Whether the model declared the register's behaviour here (any of
    // field, words, per-word resets, peek, read, write, then).
    [[nodiscard]] constexpr bool declared() const {
        return field != nullptr || words != nullptr || !resets.empty() || peek != nullptr || read != nullptr ||
               write != nullptr || then != nullptr;
    }
    // Whether a member holds it (field or words).
    [[nodiscard]] constexpr bool stored() const { return field != nullptr || words != nullptr; }
    // Word k's value after reset and its writable bits.
    [[nodiscard]] constexpr const std::uint32_t* reset_word(std::uint32_t k) const { return resets.empty() ? &reset : &resets[k]; }
    [[nodiscard]] constexpr std::uint32_t reset_of(std::uint32_t k) const { return *reset_word(k); }
    [[nodiscard]] constexpr std::uint32_t writable_of(std::uint32_t k) const {
        return writables.empty() ? writable : writables[k];
    }
};

// Byte lanes of a 1-, 2- or 4-byte access at `offset` within its word.
[[nodiscard]] constexpr std::uint32_t lane_mask(std::uint32_t offset, unsigned size) {
    const unsigned shift = (offset & 3u) * 8;
    const std::uint32_t m = size >= 4 ? 0xFFFFFFFFu : size == 2 ? 0xFFFFu : 0xFFu;
    return m << shift;
}

// ---- reports ------------------------------------------------------------------------

// One thing the firmware did that the real hardware would punish, leave
// undefined or ignore, and that the model carries on through.
struct Violation {
    Picos when;
    std::string what;
    // Who made the access when it was not the firmware ("debugger"); such
    // a report is echoed, not kept among the firmware's.
    std::string_view by{};
};

class DeviceLog {
public:
    // The log keeps this many entries and counts the rest.
    static constexpr std::size_t kKept = 1000;
    using Echo = std::function<void(const Violation&)>;

    void add(Picos when, std::string what) {
        if (!by_.empty()) {
            ++by_others_;
            if (echo_) echo_(Violation{when, std::move(what), by_});
            return;
        }
        Violation v{when, std::move(what)};
        if (echo_) echo_(v);
        if (entries_.size() < kKept) {
            entries_.push_back(std::move(v));
        } else {
            ++dropped_;
        }
    }
    void clear() {
        entries_.clear();
        dropped_ = 0;
    }
    // While one lives, what the log is told comes from an access `by` made
    // (a debugger's), not the firmware's: echoed with its maker, counted
    // in others(), kept out of entries() and total().
    class Attribution {
    public:
        Attribution(DeviceLog& log, std::string_view by) : log_(log), before_(log.by_) { log.by_ = by; }
        Attribution(const Attribution&) = delete;
        Attribution& operator=(const Attribution&) = delete;
        ~Attribution() { log_.by_ = before_; }

    private:
        DeviceLog& log_;
        std::string_view before_;
    };
    [[nodiscard]] std::uint64_t others() const { return by_others_; }
    // Called with every new entry as it is added.
    void set_echo(Echo echo) { echo_ = std::move(echo); }
    [[nodiscard]] const std::vector<Violation>& entries() const { return entries_; }
    [[nodiscard]] std::uint64_t dropped() const { return dropped_; }
    [[nodiscard]] std::uint64_t total() const { return entries_.size() + dropped_; }
    // "<seconds> <text>" per entry, e.g. "0.000012345 BYPASS cleared ...".
    inline void visit_state(StateVisitor& v);
    [[nodiscard]] std::vector<std::string> strings() const {
        std::vector<std::string> out;
        out.reserve(entries_.size());
        for (const auto& v : entries_) out.push_back(format_time(v.when) + " " + v.what);
        return out;
    }

private:
    std::vector<Violation> entries_;
    std::uint64_t dropped_ = 0, by_others_ = 0;
    std::string_view by_;
    Echo echo_;
};

// ---- state ---------------------------------------------------------------------------

class Event;

// Walks the fields of a model's state. A model's visit_state() names each
// field once: v("ibrd", ibrd_); the visitor saves it, loads it or compares
// it. Trivially copyable values (integers, bools, enums, arrays and plain
// structs of them) go through bytes(); containers and events are broken down
// into those.
class StateVisitor {
public:
    virtual ~StateVisitor() = default;
    // True while the visitor writes into the model (a restore).
    [[nodiscard]] virtual bool loading() const = 0;
    virtual void bytes(std::string_view name, void* data, std::size_t size) = 0;

    template <class T>
        requires std::is_trivially_copyable_v<T>
    void operator()(std::string_view name, T& value) {
        bytes(name, &value, sizeof value);
    }
    // A bool travels as one byte, 0 or 1; any other value fails a load.
    void operator()(std::string_view name, bool& b) {
        std::uint8_t x = b ? 1 : 0;
        bytes(name, &x, 1);
        if (loading()) {
            if (x > 1) reject();
            b = x == 1;
        }
    }
    template <class T>
    void operator()(std::string_view name, std::deque<T>& q) {
        sequence(name, q);
    }
    template <class T>
    void operator()(std::string_view name, std::vector<T>& q) {
        sequence(name, q);
    }
    void operator()(std::string_view name, std::string& s) {
        std::uint64_t n = s.size();
        (*this)(name, n);
        if (loading() && !can_hold(n)) n = 0;
        if (loading()) s.resize(static_cast<std::size_t>(n));
        bytes(name, s.data(), s.size());
    }
    inline void operator()(std::string_view name, Event& e);
    // While loading: whether `count` elements (a byte at least each) can
    // still follow; false marks the load as failed. Always true when saving.
    [[nodiscard]] bool room_for(std::uint64_t count) { return !loading() || can_hold(count); }
    // While loading: marks the load as failed (a value no state holds).
    void reject() {
        if (loading()) (void)can_hold(~std::uint64_t{0});
    }

protected:
    // While loading: whether `count` more elements (of a byte at least
    // each) can follow; false marks the load as failed.
    [[nodiscard]] virtual bool can_hold(std::uint64_t /*count*/) { return true; }

private:
    template <class C>
    void sequence(std::string_view name, C& c) {
        std::uint64_t n = c.size();
        (*this)(name, n);
        if (loading() && !can_hold(n)) n = 0;
        if (loading()) c.resize(static_cast<std::size_t>(n));
        using T = typename C::value_type;
        if constexpr (std::is_same_v<C, std::vector<T>> && std::is_trivially_copyable_v<T> && !std::is_same_v<T, bool>) {
            // The same bytes as element by element, in one call (a memory
            // array's state is one field, not one a byte).
            bytes(name, c.data(), c.size() * sizeof(T));
        } else {
            for (auto& x : c) (*this)(name, x);
        }
    }
};

// Saves a model's state as bytes, in visiting order.
class StateSaver final : public StateVisitor {
public:
    [[nodiscard]] bool loading() const override { return false; }
    void bytes(std::string_view, void* data, std::size_t size) override {
        const auto* p = static_cast<const std::uint8_t*>(data);
        out_.insert(out_.end(), p, p + size);
    }
    [[nodiscard]] const std::vector<std::uint8_t>& data() const { return out_; }

private:
    std::vector<std::uint8_t> out_;
};

// Loads what a StateSaver saved; ok() is false if the bytes ran short.
class StateLoader final : public StateVisitor {
public:
    explicit StateLoader(const std::vector<std::uint8_t>& in) : in_(in) {}
    [[nodiscard]] bool loading() const override { return true; }
    void bytes(std::string_view, void* data, std::size_t size) override {
        if (pos_ + size > in_.size()) {
            ok_ = false;
            return;
        }
        if (size == 0) return;  // an empty field (its pointer may be null)
        std::memcpy(data, in_.data() + pos_, size);
        pos_ += size;
    }
    [[nodiscard]] bool ok() const { return ok_ && pos_ == in_.size(); }

protected:
    bool can_hold(std::uint64_t count) override {
        if (count <= in_.size() - pos_) return true;
        ok_ = false;
        return false;
    }

private:
    const std::vector<std::uint8_t>& in_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// ---- events -------------------------------------------------------------------------

// One pending callback of a model on the Clock. Scheduling again replaces the
// pending one; the destructor cancels it. The callback is fixed at
// construction (a member function of the owner), so a restored state can
// reschedule it.
class Event {
public:
    Event(Clock& clock, std::function<void()> fn) : clock_(clock), fn_(std::move(fn)) {}
    // The same with a plain function and its argument, called straight
    // from the clock (no function object between: an event that fires
    // often, as a UART's frame end).
    Event(Clock& clock, void (*call)(void*), void* arg) : clock_(clock), call_(call), arg_(arg) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() { cancel(); }

    void at(Picos when) {
        cancel();
        when_ = when < clock_.now() ? clock_.now() : when;
        generation_ = clock_.generation();
        id_ = clock_.at(when_, &Event::fire, this);
    }
    void after(Picos delay) { at(clock_.now() + delay); }
    void cancel() {
        if (pending()) clock_.cancel(id_);
        id_ = 0;
        when_ = kNever;
    }
    [[nodiscard]] bool pending() const { return id_ != 0 && generation_ == clock_.generation(); }
    // Its time while pending, else kNever.
    [[nodiscard]] Picos when() const { return pending() ? when_ : kNever; }

    // Its time and its order among events due at the same time.
    void visit_state(StateVisitor& v) {
        bool p = pending();
        Picos w = when();
        std::uint64_t order = p ? Clock::order_of(id_) : 0;
        v("pending", p);
        v("when", w);
        v("order", order);
        if (v.loading()) {
            cancel();
            if (p) {
                when_ = w < clock_.now() ? clock_.now() : w;
                generation_ = clock_.generation();
                // Its saved order among events due at the same time: taken
                // back in a restore of the whole clock, or when the clock
                // has not handed it out yet.
                if (order != 0 && (clock_.restoring() || order > clock_.last_issued())) {
                    id_ = clock_.at_in_order(when_, order, &Event::fire, this);
                } else {
                    id_ = clock_.at(when_, &Event::fire, this);
                }
            }
        }
    }

private:
    static void fire(void* self) {
        auto* e = static_cast<Event*>(self);
        e->id_ = 0;
        e->when_ = kNever;
        if (e->call_ != nullptr) {
            e->call_(e->arg_);
        } else {
            e->fn_();
        }
    }

    Clock& clock_;
    std::function<void()> fn_;
    void (*call_)(void*) = nullptr;
    void* arg_ = nullptr;
    EventId id_ = 0;
    Picos when_ = kNever;
    std::uint64_t generation_ = 0;
};

inline void Clock::visit_state(StateVisitor& v) {
    v("now", now_);
    v("cycles", cycles_);
    v("cycle_ps", cycle_ps_);
    v("last_order", last_seq_);
    v("issued", issued_);
    v("events_run", events_run_);
    if (v.loading()) {
        queue_.clear();
        slots_.clear();
        free_.clear();
        next_ = kNever;
        ++generation_;
        restoring_ = true;
        attend_now();
    }
}

inline void StateVisitor::operator()(std::string_view, Event& e) { e.visit_state(*this); }

// A part of a state that one side may have and the other not (what a run
// watches of itself): saved as a length-prefixed block, empty when absent.
// Loading: a block the loading side has no part for is skipped; a part with
// no block is left as it is. fn visits the part.
template <class Fn>
void visit_optional_part(StateVisitor& v, std::string_view name, bool present, Fn&& fn) {
    bool saved = present;
    std::vector<std::uint8_t> block;
    if (!v.loading() && present) {
        StateSaver inner;
        fn(static_cast<StateVisitor&>(inner));
        block = inner.data();
    }
    v(name, saved);
    std::uint64_t n = block.size();
    v(name, n);
    if (v.loading()) block.resize(v.room_for(n) ? static_cast<std::size_t>(n) : 0);
    v.bytes(name, block.data(), block.size());
    if (v.loading() && present && saved) {
        StateLoader inner(block);
        fn(static_cast<StateVisitor&>(inner));
        if (!inner.ok()) v.reject();
    }
}

inline void DeviceLog::visit_state(StateVisitor& v) {
    std::uint64_t n = entries_.size();
    v("log", n);
    if (v.loading()) entries_.resize(n <= kKept ? static_cast<std::size_t>(n) : 0);
    for (auto& e : entries_) {
        v("when", e.when);
        v("what", e.what);
    }
    v("dropped", dropped_);
}

// ---- counters -----------------------------------------------------------------------

// A counter that goes down by one every `period` ps from the value it had at
// an anchor time, computed from the time (reading it costs no event). From 0
// the next step loads the reload value, so a period with reload R is R + 1
// steps; with reload 0 it stays at 0. While held (period 0) it keeps its
// value. The reload value is the model's (a register), passed in.
//
//   DownCounter c;
//   c.start(now, period, value);       // counting from value at now
//   c.value(now, reload);              // the count now
//   c.next_zero(reload);               // when it next reaches 0 (kNever: never)
//   c.hold(c.value(now, reload));      // stopped, keeping its count
//   c.start(now, new_period, c.value(now, reload));  // re-timed at a rate change
class DownCounter {
public:
    // Stops the counter holding `value`.
    void hold(std::uint32_t value) {
        period_ = 0;
        held_ = value;
    }
    // Counts from `value` at `now`, one step per `period` ps; period 0 holds
    // `value`.
    void start(Picos now, Picos period, std::uint32_t value) {
        period_ = period;
        anchor_ = now;
        start_ = value;
        if (period == 0) held_ = value;
    }
    [[nodiscard]] bool counting() const { return period_ != 0; }
    [[nodiscard]] Picos period() const { return period_; }
    [[nodiscard]] Picos anchor() const { return anchor_; }
    // The count at the anchor.
    [[nodiscard]] std::uint32_t start_value() const { return start_; }
    // Whole steps from the anchor to `now` (0 while held).
    [[nodiscard]] std::uint64_t steps(Picos now) const { return period_ == 0 ? 0 : (now - anchor_) / period_; }
    // The time `n` steps after the anchor.
    [[nodiscard]] Picos after_steps(std::uint64_t n) const { return anchor_ + static_cast<Picos>(n) * period_; }
    [[nodiscard]] std::uint32_t value(Picos now, std::uint32_t reload) const {
        if (period_ == 0) return held_;
        const std::uint64_t k = (now - anchor_) / period_;
        if (k <= start_) return static_cast<std::uint32_t>(start_ - k);
        if (reload == 0) return 0;
        const std::uint64_t after = (k - start_ - 1) % (static_cast<std::uint64_t>(reload) + 1);
        return static_cast<std::uint32_t>(reload - after);
    }
    // When the count next reaches 0 after the anchor (from 0, after a whole
    // reload period); kNever while held or with nothing to reload.
    [[nodiscard]] Picos next_zero(std::uint32_t reload) const {
        if (period_ == 0) return kNever;
        if (start_ > 0) return after_steps(start_);
        if (reload > 0) return after_steps(static_cast<std::uint64_t>(reload) + 1);
        return kNever;
    }
    void visit_state(StateVisitor& v) {
        v("anchor", anchor_);
        v("period", period_);
        v("anchor_count", start_);
        v("held", held_);
    }

private:
    Picos anchor_ = 0, period_ = 0;
    std::uint32_t start_ = 0, held_ = 0;
};

// ---- clocks -------------------------------------------------------------------------

// A clock signal of the board (the system clock, an oscillator): its rate in
// Hz (0 when stopped) and whether it runs.
class ClockSource {
public:
    ClockSource(std::string name, std::uint64_t hz) : name_(std::move(name)), hz_(hz) {}
    ClockSource(const ClockSource&) = delete;
    ClockSource& operator=(const ClockSource&) = delete;

    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] std::uint64_t hz() const { return hz_; }
    [[nodiscard]] bool running() const { return running_; }
    // Changes the rate and calls every listener if it changed.
    void set_hz(std::uint64_t hz) {
        if (hz == hz_) return;
        hz_ = hz;
        for (const auto& l : listeners_) l();
    }
    // A restore: the rate as saved, the listeners not told (the models
    // that follow it restore what they derived from it themselves).
    void restore_hz(std::uint64_t hz) { hz_ = hz; }
    // The oscillator is switched off (its rate still names what it would be).
    void set_running(bool on) { running_ = on; }
    void subscribe(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

private:
    std::string name_;
    std::uint64_t hz_;
    bool running_ = true;
    std::vector<std::function<void()>> listeners_;
};

// A model's clock input: connected to a source by the board, read when the
// model needs the rate, with an optional callback on every change.
class ClockInput {
public:
    ClockInput() = default;
    explicit ClockInput(std::uint64_t fixed_hz) : fixed_hz_(fixed_hz) {}
    ClockInput(const ClockInput&) = delete;
    ClockInput& operator=(const ClockInput&) = delete;

    void connect(ClockSource& source) {
        source_ = &source;
        source.subscribe([this] {
            if (on_change_) on_change_();
        });
    }
    void on_change(std::function<void()> f) { on_change_ = std::move(f); }
    [[nodiscard]] bool connected() const { return source_ != nullptr; }
    [[nodiscard]] std::uint64_t hz() const { return source_ ? source_->hz() : fixed_hz_; }
    [[nodiscard]] bool running() const { return source_ ? source_->running() : fixed_hz_ != 0; }

private:
    ClockSource* source_ = nullptr;  // not owned; the board's sources outlive its models
    std::uint64_t fixed_hz_ = 0;
    std::function<void()> on_change_;
};

}  // namespace board
