// The identification registers at the top of every debug component's 4 KB
// block (0xFD0-0xFFC): peripheral ID 4-7 and 0-3, component ID 0-3, one
// byte each in the low bits of a word; declared as one constant register
// array (Register::resets = words()).
#pragma once

#include <array>
#include <cstdint>

namespace board {

struct CoreSightId {
    std::array<std::uint8_t, 8> pid;  // PID4..PID7, PID0..PID3 as they lie in memory
    std::array<std::uint8_t, 4> cid;

    static constexpr std::uint32_t kFirst = 0xFD0, kWords = 12;
    // The twelve words from kFirst on, as a load reads them.
    [[nodiscard]] constexpr std::array<std::uint32_t, kWords> words() const {
        std::array<std::uint32_t, kWords> w{};
        for (std::uint32_t i = 0; i < kWords; ++i) w[i] = i < 8 ? pid[i] : cid[i - 8];
        return w;
    }
};

// A component of class 0xE (a debug component of the core), with its part
// number and JEP106 designer (ARM).
constexpr CoreSightId core_component_id(std::uint8_t part, std::uint8_t pid2) {
    return {{0x04, 0, 0, 0, part, 0xB0, pid2, 0}, {0x0D, 0xE0, 0x05, 0xB1}};
}

}  // namespace board
