/*
 * Supplies the fixed words a debugger reads to find the core's debug components; every register is
 * read-only with a constant reset value, so the table needs no callbacks.
 */
#include "core/rom_table.hpp"

#include <array>

#include "core/coresight_id.hpp"
#include "core/build.hpp"

namespace board {
namespace {

// SCS, DWT, FPB, ITM, TPIU, ETM, then the end marker.
constexpr std::array<std::uint32_t, 7> kEntries = {
    RomTable::entry(0xE000E000, true), RomTable::entry(0xE0001000, true),  RomTable::entry(0xE0002000, true),
    RomTable::entry(0xE0000000, true), RomTable::entry(0xE0040000, false), RomTable::entry(0xE0041000, false),
    0};

constexpr std::array<std::uint32_t, CoreSightId::kWords> kId =
    CoreSightId{{0x04, 0, 0, 0, 0xC4, 0xB4, 0x0B, 0}, {0x0D, 0x10, 0x05, 0xB1}}.words();

// The seven entries fill offsets 0x000 to 0x018. The first is 0xE000E000 - 0xE00FF000 = 0xFFF0F000
// in 32 bits, and with the format and present bits it reads 0xFFF0F003.
constexpr Register kRegisters[] = {
    {.offset = 0x000, .name = "ROM_ENTRY", .access = Access::ReadOnly, .count = kEntries.size(), .resets = kEntries},
    {.offset = RomTable::kMemType, .name = "ROM_MEMTYPE", .access = Access::ReadOnly, .reset = 1},
    {.offset = CoreSightId::kFirst, .name = "ROM_ID", .access = Access::ReadOnly, .count = CoreSightId::kWords,
     .resets = kId},
};

}  // namespace

RomTable::RomTable(BuildContext& context, const BlockEntry& /*entry*/) : RomTable(context.clock()) {}

std::span<const Register> RomTable::register_table() { return kRegisters; }

}  // namespace board
