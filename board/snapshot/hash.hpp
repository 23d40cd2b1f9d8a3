// A 64-bit FNV-1a hash: the fingerprint of an image or a scenario and the
// checksum of a state file.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace board {

inline constexpr std::uint64_t kFnvBasis = 0xCBF29CE484222325ULL;

[[nodiscard]] inline std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes, std::uint64_t h = kFnvBasis) {
    for (std::uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001B3ULL;
    }
    return h;
}

[[nodiscard]] inline std::uint64_t fnv1a64(std::string_view text, std::uint64_t h = kFnvBasis) {
    return fnv1a64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), h);
}

}  // namespace board
