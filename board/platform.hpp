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

#include "core/build.hpp"

namespace board {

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

// The evaluation board around the microcontroller.
struct Led {
    std::string_view colour;
    PinRef pin;
};
struct Button {
    std::string_view name;
    PinRef pin;  // the button connects the pin to ground while pressed
};
struct BoardWiring {
    std::string_view console_uart;
    std::string_view sensor_i2c;
    std::uint8_t sensor_address;
    std::array<Led, 3> leds;
    std::array<Button, 2> buttons;
    std::string_view status_led;  // the colour the measurement program flashes
};
[[nodiscard]] const BoardWiring& board_wiring();

}  // namespace board
