// Constants and helpers shared by the core's translation units.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unicorn/unicorn.h>

#include "core/build.hpp"

namespace board::cpu_detail {

constexpr std::uint32_t kRomTrapBase = kRomTraps.base;
constexpr std::uint32_t kRomTrapSize = kRomTraps.size();
constexpr std::uint32_t kUntil = 0xFFFFFFFF;
constexpr std::uint32_t kAspen = 1u << 31, kLspen = 1u << 30, kLspact = 1u;
constexpr std::uint32_t kEntryCycles = 12, kReturnCycles = 10;
constexpr std::uint8_t kStackPaint = 0xA5;

// Registers compared between loop iterations: r0-r12, sp, lr, xpsr.
constexpr std::array<int, 16> kSnapshotRegs = {
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR};

inline std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

}  // namespace board::cpu_detail
