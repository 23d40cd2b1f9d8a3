// The interface every memory-mapped device model of the board implements,
// and the part of the model kit (core/kit.hpp) that the memory layer applies
// to every model alike.
//
// A model keeps its state in members (listed once in visit_state()), serves
// register reads and writes of whole words by offset from its base, returns
// to its reset state on reset(), and does its timing with Event members on
// the board's Clock. It declares its registers in a table (each once: name,
// offset, reset value, writable and write-one-to-clear bits, the member that
// holds it, callbacks for custom behaviour); the base class finds the
// register of an access, applies the access-size rule, the masks and the
// declared access, resets the registers and lists them in the state, and
// reports accesses to offsets the table does not name, loads of write-only
// and stores to read-only registers by name, with the virtual time, in the
// model's log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/kit.hpp"

namespace board {

class Device {
public:
    explicit Device(Clock& clock) : clock_(clock) {}
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    virtual ~Device() = default;

    [[nodiscard]] virtual std::string_view name() const = 0;
    virtual void reset() = 0;
    // A system reset of the chip (AIRCR, a watchdog, a wake): reset(), but
    // for a block with a supply of its own that keeps its state.
    virtual void system_reset() { reset(); }

    // ---- what a model provides ----
    // Every register of the block (offsets word-aligned).
    [[nodiscard]] virtual std::span<const Register> registers() const = 0;
    // A model that declares its registers (Register's field, reset, masks
    // and callbacks) leaves the next three to the base, which serves every
    // declared register itself; a model may instead serve its registers
    // in these (a register with nothing declared goes to them).
    // A load of the word at `offset` (aligned, a register of the table).
    virtual std::uint32_t read_reg(std::uint32_t offset) { return declared_read(*find_register(offset), offset); }
    // The word as a load would return it, without the load's side effects.
    [[nodiscard]] virtual std::uint32_t peek_reg(std::uint32_t offset) const {
        return declared_peek(*find_register(offset), offset);
    }
    // A store to the word at `offset` (aligned, a register of the table).
    // `lanes` masks the bytes the core stored; for a Store::Merge register
    // the other bytes of `value` hold the register's current value, for a
    // Store::Lanes register they are 0.
    virtual void write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
        declared_write(*find_register(offset), offset, value, lanes);
    }
    // Every field of the model's state, once (visit_registers() lists the
    // declared registers' fields).
    virtual void visit_state(StateVisitor& v) = 0;
    // True when a read of this offset has no side effect and its value cannot
    // change before the next scheduled event or the next write to the device.
    // The core's fast-forward over polling loops relies on it: a register that
    // changes by itself between events (a running counter) or whose read
    // changes state (a FIFO pop) must answer false. By default the
    // register's declared `stable`. The answer depends on the offset alone:
    // the bus keeps it per word for its loads of plain registers (see
    // plain_load()).
    [[nodiscard]] virtual bool read_is_stable(std::uint32_t offset) const {
        const Register* r = find_register(offset & ~3u);
        return r == nullptr || r->stable;
    }

    // ---- the bus side (the memory layer and tests) ----
    // size is 1, 2 or 4 bytes; offset is from the block's base.
    std::uint32_t read(std::uint32_t offset, unsigned size);
    void write(std::uint32_t offset, std::uint32_t value, unsigned size);
    // The register at offset, nullptr if the table names none.
    [[nodiscard]] const Register* find_register(std::uint32_t offset) const {
        if (index_.empty()) build_index();
        const std::uint32_t word = offset / 4;
        if (word >= index_.size() || index_[word] < 0) return nullptr;
        return &table_[static_cast<std::size_t>(index_[word])];
    }
    // A load of a plain register: one the table declares whose load has no
    // side effect and reports nothing (no read callback, readable). Its
    // word is the member word (or constant) `word` points at, or what its
    // `peek` returns for the word's offset; `stable` is read_is_stable()
    // for the word. Neither is set for any other offset, whose loads take
    // read(). The bus serves plain loads from this.
    struct PlainLoad {
        const std::uint32_t* word = nullptr;
        RegPeek peek = nullptr;
        bool stable = false;
        [[nodiscard]] bool plain() const { return word != nullptr || peek != nullptr; }
    };
    [[nodiscard]] const PlainLoad& plain_load(std::uint32_t offset) const {
        if (!plain_built_) build_plain();
        static constexpr PlainLoad kNone{};
        const std::uint32_t w = offset / 4;
        return w < plain_.size() ? plain_[w] : kNone;
    }
    // The whole word of a plain load (p from plain_load(offset)).
    [[nodiscard]] std::uint32_t plain_word(const PlainLoad& p, std::uint32_t offset) const {
        return p.word != nullptr ? *p.word : p.peek(*this, offset & ~3u);
    }
    // "UARTDR"-style name of the register at offset, or "offset 0x123".
    [[nodiscard]] std::string register_name(std::uint32_t offset) const;
    // The member word that holds word k of a declared register of this
    // model's table (its field, or its words), nullptr for one that no
    // member holds (the bus's plain loads, tests and diagnostics).
    [[nodiscard]] const std::uint32_t* register_field(const Register& r, std::uint32_t k = 0) const {
        return r.field != nullptr ? &(this->*r.field) : r.words != nullptr ? r.words(*this) + k : nullptr;
    }
    [[nodiscard]] std::uint32_t* register_field(const Register& r, std::uint32_t k = 0) {
        return const_cast<std::uint32_t*>(std::as_const(*this).register_field(r, k));
    }
    // Whether the table declares any register (field, callbacks).
    [[nodiscard]] bool declares_registers() const {
        for (const Register& r : registers())
            if (r.declared()) return true;
        return false;
    }

    // What the model reported, in order.
    [[nodiscard]] const DeviceLog& log() const { return log_; }
    [[nodiscard]] DeviceLog& log() { return log_; }
    // "<seconds> <text>" for each report.
    [[nodiscard]] std::vector<std::string> violations() const { return log_.strings(); }
    [[nodiscard]] const std::vector<Violation>& violation_log() const { return log_.entries(); }

protected:
    // Records a misuse the model detected, at the current virtual time.
    void report(std::string what) { log_.add(clock_.now(), std::move(what)); }
    [[nodiscard]] Clock& device_clock() const { return clock_; }
    // Sets every declared register's field to its reset value (call it from
    // reset()).
    void reset_registers();
    // Lists every declared register's field in the state, in table order, each
    // field once, under the register's name (call it from visit_state()).
    void visit_registers(StateVisitor& v);

private:
    void build_index() const;
    // Built at the first plain_load() (never while the model is being
    // constructed, so that read_is_stable() is the model's own).
    void build_plain() const;
    // The words of a register declared with `words` (members of this model).
    [[nodiscard]] std::uint32_t* words_of(const Register& r) { return const_cast<std::uint32_t*>(r.words(*this)); }
    // A declared register's load, side-effect-free view and store.
    std::uint32_t declared_read(const Register& r, std::uint32_t offset) {
        if (r.read != nullptr) return r.read(*this, offset);
        return declared_peek(r, offset);
    }
    [[nodiscard]] std::uint32_t declared_peek(const Register& r, std::uint32_t offset) const {
        if (r.peek != nullptr) return r.peek(*this, offset);
        if (r.field != nullptr) return this->*r.field;
        const std::uint32_t k = (offset - r.offset) / 4;
        if (r.words != nullptr) return r.words(*this)[k];
        return r.reset_of(k);
    }
    void declared_write(const Register& r, std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
        const std::uint32_t k = (offset - r.offset) / 4;
        std::uint32_t* const word = register_field(r, k);
        const std::uint32_t old = word != nullptr ? *word : 0;
        const std::uint32_t writable = r.writable_of(k);
        const std::uint32_t next = ((old & ~writable) | (value & writable)) & ~(value & r.w1c);
        if (r.write != nullptr) {
            r.write(*this, offset, next, lanes);
            return;
        }
        if (word == nullptr) return;  // a constant: the store is dropped
        *word = next;
        if (r.then != nullptr) r.then(*this, offset);
    }

    Clock& clock_;
    DeviceLog log_;
    mutable std::vector<std::int16_t> index_;  // word offset -> register table entry, -1 none
    mutable std::span<const Register> table_;  // registers(), once the index is built
    mutable std::vector<std::uint16_t> fields_;  // table entries that own their member (first to name it)
    mutable std::vector<PlainLoad> plain_;  // word offset -> its plain load, if it is one
    mutable bool plain_built_ = false;
};

// ---- declaring registers ----------------------------------------------------------
//
// In a model's register_table() (a member, so it may name private members):
//
//   static constexpr Register kRegisters[] = {
//       {.offset = kCtrl, .name = "STCTRL", .bits = kCtrlBits.data(), .writable = Enable::mask | TickInt::mask,
//        .stable = false, .field = reg_field(&SysTick::ctrl_), .read = reg_read<&SysTick::load_ctrl>(),
//        .write = reg_write<&SysTick::store_ctrl>()},
//       {.offset = kCalib, .name = "STCALIB", .access = Access::ReadOnly},   // reads 0
//       {.offset = kComp0, .name = "FP_COMP", .count = 8, .writables = kCompWritable,
//        .words = reg_words<&Fpb::comp_>()},                                // 8 words in a member array
//       {.offset = 0xFD0, .name = "ID", .access = Access::ReadOnly, .count = 12,
//        .resets = kIdWords},                                              // 12 constants
//   };
//
// Callbacks are member functions of the model; the offset argument is
// optional: peek `std::uint32_t f([offset]) const`, read `std::uint32_t
// f([offset])`, write `void f(value)` or `void f(offset, value, lanes)`,
// then `void f([offset])`.

template <class M>
[[nodiscard]] constexpr RegField reg_field(std::uint32_t M::* field) {
    static_assert(std::is_base_of_v<Device, M>, "a register's field is a member of a device model");
    return static_cast<RegField>(field);
}

namespace detail {
template <class T>
struct ArrayMember;
template <class C, std::size_t N>
struct ArrayMember<std::array<std::uint32_t, N> C::*> {
    using type = C;
    static constexpr std::size_t size = N;
};
template <class T>
struct MemberOf;
template <class R, class C, class... A>
struct MemberOf<R (C::*)(A...)> {
    using type = C;
};
template <class R, class C, class... A>
struct MemberOf<R (C::*)(A...) const> {
    using type = C;
};
template <auto F>
using ModelOf = typename MemberOf<decltype(F)>::type;
}  // namespace detail

// The words of a member array from element `First` on: reg_words<&Fpb::comp_>()
// for an array register, reg_words<&Dwt::mask_, 2>() for the register that is
// its element 2.
template <auto A, std::size_t First = 0>
[[nodiscard]] constexpr RegWords reg_words() {
    using M = typename detail::ArrayMember<decltype(A)>::type;
    static_assert(std::is_base_of_v<Device, M>, "a register's words are a member of a device model");
    static_assert(First < detail::ArrayMember<decltype(A)>::size, "the register's first word lies in the array");
    return [](const Device& d) -> const std::uint32_t* { return (static_cast<const M&>(d).*A).data() + First; };
}

template <auto F>
[[nodiscard]] constexpr RegPeek reg_peek() {
    using M = detail::ModelOf<F>;
    return [](const Device& d, std::uint32_t offset) -> std::uint32_t {
        const M& m = static_cast<const M&>(d);
        if constexpr (std::is_invocable_v<decltype(F), const M&, std::uint32_t>) {
            return (m.*F)(offset);
        } else {
            (void)offset;
            return (m.*F)();
        }
    };
}

template <auto F>
[[nodiscard]] constexpr RegRead reg_read() {
    using M = detail::ModelOf<F>;
    return [](Device& d, std::uint32_t offset) -> std::uint32_t {
        M& m = static_cast<M&>(d);
        if constexpr (std::is_invocable_v<decltype(F), M&, std::uint32_t>) {
            return (m.*F)(offset);
        } else {
            (void)offset;
            return (m.*F)();
        }
    };
}

template <auto F>
[[nodiscard]] constexpr RegWrite reg_write() {
    using M = detail::ModelOf<F>;
    return [](Device& d, std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
        M& m = static_cast<M&>(d);
        if constexpr (std::is_invocable_v<decltype(F), M&, std::uint32_t, std::uint32_t, std::uint32_t>) {
            (m.*F)(offset, value, lanes);
        } else {
            (void)offset;
            (void)lanes;
            (m.*F)(value);
        }
    };
}

template <auto F>
[[nodiscard]] constexpr RegThen reg_then() {
    using M = detail::ModelOf<F>;
    return [](Device& d, std::uint32_t offset) {
        M& m = static_cast<M&>(d);
        if constexpr (std::is_invocable_v<decltype(F), M&, std::uint32_t>) {
            (m.*F)(offset);
        } else {
            (void)offset;
            (m.*F)();
        }
    };
}

// A device interrupt line into the interrupt controller (level-sensitive).
class IrqSink {
public:
    virtual ~IrqSink() = default;
    virtual void set_irq_level(unsigned device_irq, bool high) = 0;
};

}  // namespace board

namespace board {

// The clock gate of a peripheral: its bit in the run-mode clock-gating
// register at 0x400FE600 + rcgc_offset (the same offset and bit name its
// presence bit at 0x400FE300 + offset and ready bit at 0x400FEA00 + offset).
struct Gate {
    std::uint32_t rcgc_offset;
    unsigned bit;
    // For a block with two bus apertures (a GPIO port): which one this is.
    enum Aperture : std::uint8_t { Any, Apb, Ahb } aperture = Any;
};

// Answers whether a gated peripheral's registers respond (ready bit set).
class ClockGates {
public:
    virtual ~ClockGates() = default;
    [[nodiscard]] virtual bool peripheral_ready(Gate gate) const = 0;
    // A counter that changes whenever any peripheral's readiness changes
    // (the memory map watches it before every block).
    [[nodiscard]] virtual const std::uint64_t& gate_generation() const = 0;
};

// Pin multiplexing of one GPIO port, as a peripheral sees it.
class PinMux {
public:
    virtual ~PinMux() = default;
    // The peripheral function number that drives `pin` (its PCTL field) when
    // the pin is given to its peripheral (AFSEL = 1) and digitally enabled
    // (DEN = 1); 0 when the pin is not routed to any peripheral.
    [[nodiscard]] virtual unsigned pin_function(unsigned pin) const = 0;
};

// A sink for bit-level waveforms (the VCD writer). Producers may report
// changes up to a frame or a byte ahead of the current time, and in any
// order across wires; changes at or before `flush_until(t)` are final.
class WaveSink {
public:
    // One change of a row reported at once.
    struct Edge {
        Picos when;
        int wire;
        bool level;
    };
    virtual ~WaveSink() = default;
    // Declares a one-bit wire; called before the first change. Returns its id.
    virtual int add_wire(std::string_view name, bool initial_level) = 0;
    virtual void change(int wire, bool level, Picos when) = 0;
    // As change() for each edge in turn: a frame's or a byte's drawing in
    // one call.
    virtual void changes(std::span<const Edge> edges) {
        for (const Edge& e : edges) change(e.wire, e.level, e.when);
    }
};

}  // namespace board
