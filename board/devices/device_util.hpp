// Small helpers shared by the device models: sub-word register access and
// the log of rule violations a model detects but cannot fault on.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"

namespace board {

// Byte lanes of a 1-, 2- or 4-byte access at `offset` within its word.
[[nodiscard]] constexpr std::uint32_t lane_mask(std::uint32_t offset, unsigned size) {
    const unsigned shift = (offset & 3u) * 8;
    const std::uint32_t m = size >= 4 ? 0xFFFFFFFFu : size == 2 ? 0xFFFFu : 0xFFu;
    return m << shift;
}

// The part of a register word that a sub-word load at `offset` returns.
[[nodiscard]] constexpr std::uint32_t subword_read(std::uint32_t word, std::uint32_t offset, unsigned size) {
    if (size >= 4) return word;
    const unsigned shift = (offset & 3u) * 8;
    return (word & lane_mask(offset, size)) >> shift;
}

// The register word a sub-word store at `offset` produces from `old`: the
// stored lanes replaced, the others kept.
[[nodiscard]] constexpr std::uint32_t subword_merge(std::uint32_t old, std::uint32_t offset, std::uint32_t value,
                                                    unsigned size) {
    if (size >= 4) return value;
    const unsigned shift = (offset & 3u) * 8;
    const std::uint32_t mask = lane_mask(offset, size);
    return (old & ~mask) | ((value << shift) & mask);
}

// One thing the firmware did that the real hardware would punish (or leave
// undefined) but the model carries on through.
struct Violation {
    Picos when;
    std::string what;
};

class ViolationLog {
public:
    void add(Picos when, std::string what) { entries_.push_back(Violation{when, std::move(what)}); }
    void clear() { entries_.clear(); }
    [[nodiscard]] const std::vector<Violation>& entries() const { return entries_; }
    // "<seconds> <text>" per entry, e.g. "0.000012345 BYPASS cleared ...".
    [[nodiscard]] std::vector<std::string> strings() const {
        std::vector<std::string> out;
        out.reserve(entries_.size());
        for (const auto& v : entries_) out.push_back(format_time(v.when) + " " + v.what);
        return out;
    }

private:
    std::vector<Violation> entries_;
};

}  // namespace board
