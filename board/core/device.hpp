// The interface every memory-mapped device model of the board implements.
//
// A model keeps its state in members, serves register reads and writes by
// offset from its base, returns to its reset state on reset(), and does its
// timing by scheduling events on the board's Clock.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/clock.hpp"

namespace board {

class Device {
public:
    Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    virtual ~Device() = default;

    [[nodiscard]] virtual std::string_view name() const = 0;
    virtual void reset() = 0;
    // size is 1, 2 or 4 bytes; offset is from the block's base.
    virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
    virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;
    // True when a read of this offset has no side effect and its value cannot
    // change before the next scheduled event or the next write to the device.
    // The core's fast-forward over polling loops relies on it: a register that
    // changes by itself between events (a running counter) or whose read
    // changes state (a FIFO pop) must answer false.
    [[nodiscard]] virtual bool read_is_stable(std::uint32_t /*offset*/) const { return true; }
};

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
    virtual ~WaveSink() = default;
    // Declares a one-bit wire; called before the first change. Returns its id.
    virtual int add_wire(std::string_view name, bool initial_level) = 0;
    virtual void change(int wire, bool level, Picos when) = 0;
};

}  // namespace board
