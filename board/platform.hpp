// The platform: every block of the microcontroller the board models (its
// name, base, size, clock gate and device interrupt, the pins it uses and
// the model that serves it) and the descriptions of the boards around it
// (the devices on their I2C buses, the LEDs, the buttons, the console): the
// evaluation board, and the others --board names. One table, in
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

#include "core/build.hpp"
#include "i2c/bus_device.hpp"

namespace board {

class SpiDevice;

// The platform table is made of the kit's BlockEntry lines (core/build.hpp).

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

// A board around the microcontroller, as data: its name, which blocks its
// console and its tick are, its LEDs and buttons (as many as it has), and
// which devices sit at which address on which bus. A board is one such
// description; a device on a bus, an LED or a button is one line of its
// tables.
struct Led {
    std::string_view colour;
    PinRef pin;
};
struct Button {
    std::string_view name;
    PinRef pin;  // the button connects the pin to ground while pressed
};
// A device on one of the board's I2C buses.
struct BusDeviceLine {
    std::string_view name;     // its key in the summary ("sensor")
    std::string_view i2c;      // the controller block whose bus it is on
    std::uint8_t address;      // 7-bit
    BusDeviceFactory make;
};
// A device on an SSI's bus.
using SpiDeviceFactory = std::unique_ptr<SpiDevice> (*)();
struct SpiAttachment {
    std::string_view ssi;      // the SSI block whose bus it is on
    SpiDeviceFactory make;
};
struct BoardWiring {
    std::string_view console_uart;
    // The timer whose time-outs the run counts as ticks.
    std::string_view tick_timer;
    // The controller whose bus the bus trace, the waveform, the scenario's
    // faults and the summary's bus figures are of.
    std::string_view sensor_i2c;
    std::span<const BusDeviceLine> bus_devices;
    std::span<const Led> leds;
    std::span<const Button> buttons;
    std::string_view status_led;  // the colour the measurement program flashes (one of leds)
    std::span<const SpiAttachment> spi_devices;
    // What --board calls it, and one line saying what it is.
    std::string_view name = "evaluation";
    std::string_view description = {};
};
// The evaluation board this firmware runs on (the default board).
[[nodiscard]] const BoardWiring& board_wiring();
// Every board the simulator knows, the evaluation board first.
[[nodiscard]] std::span<const BoardWiring* const> known_boards();
// The board named `name`; nullptr for a name no board has.
[[nodiscard]] const BoardWiring* find_board(std::string_view name);
// The known boards' names, "evaluation, twin-altimeter" (for messages).
[[nodiscard]] std::string board_names();
// A board's button names, in its order ("SW1", "SW2"), as a scenario's
// presses are checked against them.
[[nodiscard]] std::vector<std::string_view> button_names(const BoardWiring& wiring);

}  // namespace board
