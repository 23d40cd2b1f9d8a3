// The core's ROM table at 0xE00FF000: where a debugger finds the core's
// debug components. Each entry is the component's offset from the table
// (bits 31:12, two's complement), bit 1 (32-bit format) and bit 0 (present):
// the system control space, the DWT, the FPB and the ITM are present; the
// trace port interface and the embedded trace macrocell are not modelled
// and are listed as absent. MEMTYPE (0xFCC) reads 1: the system memory is
// on the same bus. The identification registers name a Cortex-M4 table.
#pragma once

#include <cstdint>

#include "core/device.hpp"

namespace board {

class BuildContext;
struct BlockEntry;

class RomTable final : public Device {
public:
    static constexpr std::uint32_t kBase = 0xE00FF000;
    static constexpr std::uint32_t kMemType = 0xFCC;

    explicit RomTable(Clock& clock) : Device(clock) {}
    RomTable(BuildContext& context, const BlockEntry& entry);

    [[nodiscard]] std::string_view name() const override { return "rom_table"; }
    // Every register is a constant: nothing to reset or to save.
    void reset() override {}
    [[nodiscard]] std::span<const Register> registers() const override { return register_table(); }
    [[nodiscard]] static std::span<const Register> register_table();
    void visit_state(StateVisitor& /*v*/) override {}
    // The entry for a component at `address`.
    [[nodiscard]] static constexpr std::uint32_t entry(std::uint32_t address, bool present) {
        return ((address - kBase) & 0xFFFFF000u) | 2u | (present ? 1u : 0u);
    }
};

}  // namespace board
