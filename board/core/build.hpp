// The model kit's build contract: what a device model is built from and
// what it may ask of the board it is built into.
//
// - PinRef: a pin of a GPIO port and the function that gives it to a block.
// - BlockEntry: one block of a platform table (name, base, size, clock gate,
//   device interrupt, instance, pins, the model that serves it); a model's
//   constructor gets its own line.
// - ModelInfo / DeviceFactory: how a table line builds its model, and the
//   model's register table.
// - BuildContext: the board as a model's factory sees it (the clock, the
//   interrupt lines, the blocks built before it, the buses, the scenario).
// - kRomTraps: where the ROM's trap stubs lie (the core stops on them).
//
// The platform table (platform.hpp) and the board are built on this; the
// models include this header, never the table.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/device.hpp"

namespace board {

class GpioPort;
class I2cBus;
class Scs;
class SysCtl;
struct Scenario;

// A pin of a GPIO port and the PCTL function that gives it to a peripheral.
struct PinRef {
    char port = 0;  // 'A'..'F'; 0 when unused
    unsigned pin = 0;
    unsigned function = 0;
};

struct BlockEntry;

// What a model's factory may ask of the board it is built into. Blocks are
// built in table order, so a factory finds every block listed before its own.
class BuildContext {
public:
    virtual ~BuildContext() = default;
    virtual Clock& clock() = 0;
    // The interrupt controller's device interrupt lines.
    virtual IrqSink& irq() = 0;
    // The core's system control space (to pend system exceptions).
    virtual Scs& scs() = 0;
    virtual SysCtl& sysctl() = 0;
    virtual GpioPort& gpio(char port) = 0;
    // The I2C bus behind controller `instance` (created on first use).
    virtual I2cBus& i2c_bus(unsigned instance) = 0;
    // A block built before the one being built, by its platform name;
    // throws std::out_of_range.
    virtual Device& block(std::string_view name) = 0;
    // Asks for a system reset (a watchdog's): the core stops and the board
    // reboots with `cause` added to the reset cause register.
    virtual void request_system_reset(std::uint32_t cause, std::string why) = 0;
    // A block built before the caller's, by its name; throws std::out_of_range.
    virtual Device& device(std::string_view name) = 0;
    // What the board's surroundings do over time (analog inputs, die temperature).
    virtual const Scenario& scenario() = 0;
    // Every block of the platform being built, in build order (system
    // control derives the gates it answers for from them).
    virtual std::span<const BlockEntry> blocks() = 0;
};

using DeviceFactory = std::unique_ptr<Device> (*)(BuildContext&, const BlockEntry&);

// The model that serves a block: how to build it, and its register table.
struct ModelInfo {
    DeviceFactory make;
    std::span<const Register> (*registers)();
    // A block the part has and the board does not model: it never becomes
    // ready behind its clock gate, and an access to it is a bus fault whose
    // report names it.
    bool absent = false;
};

struct BlockEntry {
    std::string_view name;  // also the model's name in traces and reports
    std::uint32_t base;
    std::uint32_t size;
    std::optional<Gate> gate;  // none: always clocked
    int irq;                   // device interrupt, -1 none
    unsigned instance;         // UART n, I2C n, Timer n, port index
    std::array<PinRef, 2> pins;  // UART: RX, TX; I2C: SCL, SDA
    ModelInfo model;
    // A second aperture of the same registers on the high-performance bus
    // (GPIO ports, chosen by GPIOHBCTL), 0 if none.
    std::uint32_t ahb_base = 0;
};

// The ROM's trap stubs: one 4-byte stub per slot of each ROM table, at
// base + 0x100 x table + 4 x slot. Entering one is an unexpected ROM call.
struct RomTrapLayout {
    std::uint32_t base;
    std::array<std::string_view, 5> tables;
    [[nodiscard]] constexpr std::uint32_t size() const { return static_cast<std::uint32_t>(tables.size()) * 0x100; }
};
inline constexpr RomTrapLayout kRomTraps{
    0x01008000, {"GPIO", "timer", "system control", "interrupt controller", "FPU"}};

}  // namespace board
