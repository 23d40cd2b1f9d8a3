/*
 * Turns a snapshot of the fault registers into report text and a signal number. FaultStatus::of
 * reads the four words from the system control space, and describe prints one line for each. The
 * conversions work on plain values and keep no state.
 */
#include "core/fault_status.hpp"

#include <cstdio>

#include "core/scs.hpp"

namespace board {
namespace {

std::vector<std::string> names(std::uint32_t value, const std::array<const char*, 32>& table) {
    std::vector<std::string> out;
    for (unsigned bit = 0; bit < 32; ++bit) {
        // Reserved bits have a null name and are skipped, so a set one shows only in the hex
        // value.
        if ((value & (1u << bit)) != 0 && table[bit] != nullptr) out.emplace_back(table[bit]);
    }
    return out;
}

std::string line(const char* reg, std::uint32_t value, const std::vector<std::string>& bits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%-6s0x%08X", reg, value);
    std::string s = buf;
    if (!bits.empty()) {
        s += " ";
        for (const auto& b : bits) s += " " + b;
    }
    return s + "\n";
}

}  // namespace

FaultStatus FaultStatus::of(const Scs& scs) { return {scs.cfsr(), scs.hfsr(), scs.mmfar(), scs.bfar()}; }

std::vector<std::string> cfsr_bits(std::uint32_t cfsr) { return names(cfsr, kCfsrBitNames); }
std::vector<std::string> hfsr_bits(std::uint32_t hfsr) { return names(hfsr, kHfsrBitNames); }

std::string describe(const FaultStatus& s) {
    const bool mm_valid = (s.cfsr & (1u << 7)) != 0, bf_valid = (s.cfsr & (1u << 15)) != 0;
    return line("CFSR", s.cfsr, cfsr_bits(s.cfsr)) + line("HFSR", s.hfsr, hfsr_bits(s.hfsr)) +
           line("MMFAR", s.mmfar, {mm_valid ? "(valid)" : "(not valid)"}) +
           line("BFAR", s.bfar, {bf_valid ? "(valid)" : "(not valid)"});
}

int fault_signal(std::uint32_t cfsr) {
    constexpr std::uint32_t kMemory = 0xFFu | 0xFF00u;  // memory-management and bus fault status
    // Tested first, so memory and bus faults win over a usage fault: 0x00010082 gives 11 although
    // bit 16 is set, while 0x02000000 (DIVBYZERO) falls through to 5.
    if (cfsr & kMemory) return 11;
    if (cfsr & (1u << 16)) return 4;
    return 5;
}

}  // namespace board
