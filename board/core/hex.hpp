// A 32-bit value as the board's messages write it: "0x0000ABCD".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace board {

inline std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

}  // namespace board
