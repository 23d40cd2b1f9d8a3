// Names for the registers of the microcontroller's peripheral blocks, for
// messages: "I2C1 MCS", and the names of the status bits a program polls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace board {

struct RegisterName {
    std::string block;     // "I2C1", "UART0", "SYSCTL", "GPIOF", "TIMER1", "NVIC" ...
    std::string reg;       // "MCS", "FR" ...; empty when the offset has no name here
    const char* const* bits = nullptr;  // names of bits 0..31 as read (nullptr entries: unnamed)

    // "I2C1 MCS", or "I2C1 +0x0F0" for an unnamed offset.
    [[nodiscard]] std::string text(std::uint32_t address) const;
    // The names of the bits set in `mask`, "BUSY" or "BUSY|BUSBSY"; empty
    // if any of them has no name.
    [[nodiscard]] std::string bit_names(std::uint32_t mask) const;
};

// The block and register at an address, if it lies in a known block.
std::optional<RegisterName> name_register(std::uint32_t address);

}  // namespace board
