// When inside its block a register access happens: the core charges a
// block's cycles at its end, so a device that times something from a store
// (a clock gate's ready time) or compares with a time (an access before
// ready) asks for the cycles of the instructions before the access.
#include <unicorn/unicorn.h>

#include "core/cpu.hpp"
#include "core/thumb.hpp"

namespace board {

std::uint64_t Cpu::cycles_before_access() {
    const MemoryMap::Access& a = mem_.current_access();
    if (!a.active || prev_size_ == 0) return 0;
    const auto code = mem_.code_at(prev_block_, prev_size_);
    if (code.empty()) return 0;
    if (access_timing_.block != blocks_run()) {
        access_timing_.block = blocks_run();
        access_timing_.next_offset = 0;
    }
    auto core_reg = [](int n) { return n == 13 ? UC_ARM_REG_SP : n == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + n; };
    for (const MemoryAccess& m : memory_accesses(code)) {
        if (m.offset < access_timing_.next_offset || m.base < 0 || m.store != a.write) continue;
        std::uint32_t addr = reg(core_reg(m.base)) + static_cast<std::uint32_t>(m.displacement);
        if (m.index >= 0) addr += reg(core_reg(m.index));
        if (a.address - addr < m.size) {
            access_timing_.next_offset = m.offset + 1;
            return cycles_before(code, m.offset);
        }
    }
    return 0;
}

}  // namespace board
