// What the profiler and the interrupt timing need to know of a block of
// Thumb code: how it ends (a call?) and whether it may change the
// interrupt mask. Decoded once per block for code that cannot change.
#pragma once

#include <cstdint>
#include <span>

namespace board::insight {

struct BlockFacts {
    bool ends_in_call = false;   // its last instruction is BL or BLX
    bool masks = false;          // it has CPS or MSR (PRIMASK, BASEPRI, FAULTMASK)
    std::uint32_t last = 0;      // address of its last instruction
};

[[nodiscard]] BlockFacts block_facts(std::uint32_t address, std::span<const std::uint8_t> code);

}  // namespace board::insight
