#include "core/fault_status.hpp"

#include <cstdio>

#include "core/scs.hpp"

namespace board {
namespace {

struct Bit {
    unsigned bit;
    const char* name;
};

constexpr Bit kCfsr[] = {
    {0, "IACCVIOL"},   {1, "DACCVIOL"},    {3, "MUNSTKERR"}, {4, "MSTKERR"},  {5, "MLSPERR"},  {7, "MMARVALID"},
    {8, "IBUSERR"},    {9, "PRECISERR"},   {10, "IMPRECISERR"}, {11, "UNSTKERR"}, {12, "STKERR"}, {13, "LSPERR"},
    {15, "BFARVALID"}, {16, "UNDEFINSTR"}, {17, "INVSTATE"},  {18, "INVPC"},   {19, "NOCP"},    {24, "UNALIGNED"},
    {25, "DIVBYZERO"},
};
constexpr Bit kHfsr[] = {{1, "VECTTBL"}, {30, "FORCED"}, {31, "DEBUGEVT"}};

template <std::size_t N>
std::vector<std::string> names(std::uint32_t value, const Bit (&table)[N]) {
    std::vector<std::string> out;
    for (const Bit& b : table) {
        if (value & (1u << b.bit)) out.emplace_back(b.name);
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

std::vector<std::string> cfsr_bits(std::uint32_t cfsr) { return names(cfsr, kCfsr); }
std::vector<std::string> hfsr_bits(std::uint32_t hfsr) { return names(hfsr, kHfsr); }

std::string describe(const FaultStatus& s) {
    const bool mm_valid = (s.cfsr & (1u << 7)) != 0, bf_valid = (s.cfsr & (1u << 15)) != 0;
    return line("CFSR", s.cfsr, cfsr_bits(s.cfsr)) + line("HFSR", s.hfsr, hfsr_bits(s.hfsr)) +
           line("MMFAR", s.mmfar, {mm_valid ? "(valid)" : "(not valid)"}) +
           line("BFAR", s.bfar, {bf_valid ? "(valid)" : "(not valid)"});
}

int fault_signal(std::uint32_t cfsr) {
    constexpr std::uint32_t kMemory = 0xFFu | 0xFF00u;  // memory-management and bus fault status
    if (cfsr & kMemory) return 11;
    if (cfsr & (1u << 16)) return 4;
    return 5;
}

}  // namespace board
