// The platform: every block of the microcontroller the board models (its
// name, base, size, clock gate and device interrupt, the pins it uses and
// the model that serves it) and the evaluation board's wiring (the sensor on
// its I2C bus, the LEDs, the buttons, the console). One table, in
// platform.cpp; the board is built from it, and tests and traces take names
// and addresses from it.
//
// The table is C++ rather than a description file the board reads: each line
// names the model's factory, which the compiler checks, and the table's own
// rules (no two blocks overlap, no interrupt or gate is used twice) are
// checked at compile time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/device.hpp"

namespace board {

class ClockSource;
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

// Every block, in build order.
[[nodiscard]] std::span<const BlockEntry> platform_blocks();
// The block named `name`; throws std::out_of_range for an unknown one.
[[nodiscard]] const BlockEntry& platform_block(std::string_view name);
// The block whose range holds `address`, nullptr if none.
[[nodiscard]] const BlockEntry* platform_block_at(std::uint32_t address);
// The block and register at an address, from the platform table and the
// block's model: block "I2C1" (the block's name in capitals, without '_'),
// register MCS (null if the offset names none); nullopt outside every block.
struct RegisterRef {
    std::string block;
    const BlockEntry* entry;
    const Register* reg;
};
[[nodiscard]] std::optional<RegisterRef> platform_register_at(std::uint32_t address);
// The clock gates of every gated block the board models.
[[nodiscard]] std::vector<Gate> platform_gates();

// The evaluation board around the microcontroller.
struct Led {
    std::string_view colour;
    PinRef pin;
};
struct Button {
    std::string_view name;
    PinRef pin;  // the button connects the pin to ground while pressed
};
// A device on an SSI's bus ("flash": devices/spi_flash.hpp).
struct SpiAttachment {
    std::string_view ssi;
    std::string_view device;
};
struct BoardWiring {
    std::string_view console_uart;
    std::string_view sensor_i2c;
    std::uint8_t sensor_address;
    std::array<Led, 3> leds;
    std::array<Button, 2> buttons;
    std::string_view status_led;  // the colour the measurement program flashes
    std::array<SpiAttachment, 1> spi_devices{};
};
[[nodiscard]] const BoardWiring& board_wiring();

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
