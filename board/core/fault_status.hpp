// The core's fault status registers in words: CFSR and HFSR with each set
// bit named, MMFAR and BFAR, and the signal a debugger is told for a fault.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace board {

class Scs;

// CFSR's and HFSR's bits by number (null for the reserved ones), as the
// system control space's register table names them.
inline constexpr std::array<const char*, 32> kCfsrBitNames = {
    "IACCVIOL",   "DACCVIOL", nullptr,    "MUNSTKERR", "MSTKERR", "MLSPERR", nullptr,  "MMARVALID",
    "IBUSERR",    "PRECISERR", "IMPRECISERR", "UNSTKERR", "STKERR", "LSPERR", nullptr, "BFARVALID",
    "UNDEFINSTR", "INVSTATE", "INVPC",    "NOCP",      nullptr,   nullptr,   nullptr,  nullptr,
    "UNALIGNED",  "DIVBYZERO"};
inline constexpr std::array<const char*, 32> kHfsrBitNames = {
    nullptr, "VECTTBL", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr,   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr,   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "FORCED", "DEBUGEVT"};

struct FaultStatus {
    std::uint32_t cfsr = 0, hfsr = 0, mmfar = 0, bfar = 0;
    static FaultStatus of(const Scs& scs);
};

// The names of the set bits, e.g. {"PRECISERR", "BFARVALID"}.
[[nodiscard]] std::vector<std::string> cfsr_bits(std::uint32_t cfsr);
[[nodiscard]] std::vector<std::string> hfsr_bits(std::uint32_t hfsr);
// Four lines: "CFSR  0x00008200  PRECISERR BFARVALID" and so on ("-" for none).
[[nodiscard]] std::string describe(const FaultStatus& s);
// SIGSEGV for bus and memory faults, SIGILL for an undefined instruction,
// SIGTRAP for the others.
[[nodiscard]] int fault_signal(std::uint32_t cfsr);

}  // namespace board
