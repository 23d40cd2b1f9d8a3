// Usage faults the CPU engine does not raise by itself: a divide by zero
// with CCR.DIV_0_TRP, an unaligned LDR/STR/LDRH/STRH with CCR.UNALIGN_TRP,
// and an unaligned LDRD/STRD, LDM/STM or exclusive access at any time.
//
// The block analysis marks blocks holding such instructions. The first time
// such a block runs while its checks are in force, the core gives each of
// its instructions a code hook of its own (and has the block translated
// again with it); the hook asks this object, before the instruction runs,
// whether it faults, from the registers as they stand. The core owns one
// (Cpu::usage_checks_).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/thumb.hpp"

namespace board {

class UsageChecks {
public:
    // The set of checks in force under a CCR value.
    [[nodiscard]] static std::uint8_t in_force(std::uint32_t ccr) {
        return static_cast<std::uint8_t>((ccr & 0x18u) | usage_check::kAligned);
    }
    // Takes on the checks of kinds in `in_force` for the instructions of
    // `code` at `address`; returns the addresses of those new to it.
    std::vector<std::uint32_t> add(std::uint32_t address, std::span<const std::uint8_t> code, std::uint8_t in_force);
    // Forgets the check at `address` (its hook could not be set).
    void drop(std::uint32_t address) { checks_.erase(address); }

    struct Fault {
        std::uint32_t cfsr_bits;
        std::string cause;
    };
    // The fault the instruction checked at `address` raises if it runs now,
    // if any: `reg` reads a core register by number (0-15, kXpsr the
    // program status).
    static constexpr int kXpsr = 16;
    [[nodiscard]] std::optional<Fault> check(std::uint32_t address, std::uint32_t ccr,
                                             const std::function<std::uint32_t(int)>& reg) const;

private:
    // Instructions checked before they run, by address.
    std::unordered_map<std::uint32_t, TrapCheck> checks_;
};

}  // namespace board
