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

constexpr Register kRegisters[] = {
    {0x000, "ROM_ENTRY", Access::ReadOnly, kEntries.size()},
    {RomTable::kMemType, "ROM_MEMTYPE", Access::ReadOnly},
    {CoreSightId::kFirst, "ROM_ID", Access::ReadOnly, 12},
};

constexpr CoreSightId kId{{0x04, 0, 0, 0, 0xC4, 0xB4, 0x0B, 0}, {0x0D, 0x10, 0x05, 0xB1}};

}  // namespace

RomTable::RomTable(BuildContext& context, const BlockEntry& /*entry*/) : RomTable(context.clock()) {}

std::span<const Register> RomTable::register_table() { return kRegisters; }

std::uint32_t RomTable::peek_reg(std::uint32_t offset) const {
    if (CoreSightId::holds(offset)) return kId.read(offset);
    if (offset / 4 < kEntries.size()) return kEntries[offset / 4];
    return offset == kMemType ? 1u : 0u;
}

}  // namespace board
