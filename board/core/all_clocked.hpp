// Clock gates with every peripheral clocked and ready, for running the core
// and the memory map without a system controller: the core's tests and the
// fuzz targets.
#pragma once

#include <cstdint>

#include "core/device.hpp"

namespace board {

struct AllClocked : ClockGates {
    [[nodiscard]] bool peripheral_ready(Gate) const override { return true; }
    [[nodiscard]] const std::uint64_t& gate_generation() const override { return generation; }
    std::uint64_t generation = 0;
};

}  // namespace board
