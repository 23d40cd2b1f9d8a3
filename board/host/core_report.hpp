// Where the core is, for the end of a run and for a stalled run: its pc with
// the function and source line, and what it is waiting on when it is in a
// polling loop that fast-forward has seen (the register it reads, the bits it
// tests, the value it keeps reading).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace board {

class Board;

struct CoreReport {
    struct Poll {
        std::uint32_t address = 0;   // the register read
        std::string reg;             // "I2C1 MCS", empty if unknown
        std::string bits;            // "BUSY", empty if unknown
        std::uint32_t mask = 0;      // the bits the loop tests, 0 if unknown
        std::uint32_t value = 0;     // the value it keeps reading
    };
    std::uint32_t pc = 0;
    std::string function;  // "I2CMasterBusy+0x2", empty outside the image's functions
    std::string location;  // "kestrum.cpp:42", empty without line information
    std::optional<Poll> polling;

    // "pc 0x000007C6 I2CMasterBusy+0x2 (kestrum.cpp:42), polling I2C1 MCS
    // (0x40021004) bit BUSY"
    [[nodiscard]] std::string text() const;
    [[nodiscard]] nlohmann::json json() const;
};

// The core counts as polling when fast-forward skipped a polling loop within
// this many instructions of the end.
inline constexpr std::uint64_t kPollRecency = 256;

// The core of `board` at `pc` (the pc the run stopped at).
CoreReport report_core(Board& board, std::uint32_t pc);

// The bits of the loaded value that the code after a load tests (and, ands,
// tst, ubfx, lsls/lsrs into the flags), from the block that made the load; 0
// if the block shows no such test.
std::uint32_t tested_bits(const std::uint8_t* code, std::size_t size, std::uint32_t address);

}  // namespace board
