// Usage faults the CPU engine does not raise by itself: a divide by zero
// with CCR.DIV_0_TRP, an unaligned LDR/STR/LDRH/STRH with CCR.UNALIGN_TRP,
// and an unaligned LDRD/STRD, LDM/STM or exclusive access at any time.
//
// The block analysis marks blocks holding such instructions. The first time
// such a block runs while its checks are in force, each of its instructions
// gets a code hook of its own (and the block is translated again with it);
// the hook works out the divisor or the address from the registers before
// the instruction runs and stops the core with the fault. Blocks without
// such instructions cost one branch.
#include <unicorn/unicorn.h>

#include "core/cpu.hpp"
#include "core/cpu_detail.hpp"

namespace board {

using namespace cpu_detail;

namespace {

void check_cb(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
    static_cast<Cpu*>(user)->on_check(static_cast<std::uint32_t>(address));
}

int core_reg(int n) { return n == 13 ? UC_ARM_REG_SP : n == 14 ? UC_ARM_REG_LR : n == 15 ? UC_ARM_REG_PC : UC_ARM_REG_R0 + n; }

}  // namespace

bool Cpu::arm_checks(std::uint32_t address, std::uint32_t size, BlockInfo& bi) {
    const std::uint8_t in_force = static_cast<std::uint8_t>((scs_.ccr() & 0x18u) | usage_check::kAligned);
    std::vector<std::uint8_t> copy;
    std::span<const std::uint8_t> code = mem_.code_at(address, size);
    if (code.empty()) {
        copy.resize(size);
        if (uc_mem_read(uc_.get(), address, copy.data(), size) != UC_ERR_OK) return false;
        code = copy;
    }
    bool added = false;
    for (const TrapCheck& c : trap_checks(code)) {
        if ((c.kind & in_force) == 0) continue;
        const std::uint32_t at = address + c.offset;
        if (!checks_.emplace(at, c).second) continue;
        uc_hook h{};
        if (uc_hook_add(uc_.get(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(check_cb), this, at, at) != UC_ERR_OK) continue;
        hooks_.push_back(h);
        added = true;
    }
    bi.armed |= in_force;
    if (address < map::kFlashSize && &bi != &scratch_) note_quick(address, bi);
    if (!added) return false;
    // The block was translated without its new hooks: drop it.
    uc_ctl_remove_cache(uc_.get(), address, address + size);
    return true;
}

void Cpu::on_check(std::uint32_t address) {
    const auto it = checks_.find(address);
    if (it == checks_.end()) return;
    const TrapCheck& c = it->second;
    const std::uint32_t ccr = scs_.ccr();
    if ((c.kind & ((ccr & 0x18u) | usage_check::kAligned)) == 0) return;
    if (c.cond != 14 && !condition_passed(c.cond, reg(UC_ARM_REG_XPSR))) return;
    std::uint32_t bits = 0;
    std::string cause;
    if (c.kind == usage_check::kDivide) {
        if (reg(core_reg(c.divisor)) != 0) return;
        bits = fault::kDivByZero;
        cause = "divide by zero";
    } else {
        std::uint32_t a = c.base == 15 ? ((address + 4) & ~3u) : reg(core_reg(c.base));
        if (c.index >= 0) a += reg(core_reg(c.index)) << c.shift;
        a += static_cast<std::uint32_t>(c.displacement);
        if ((a & (c.align - 1u)) == 0) return;
        bits = fault::kUnaligned;
        cause = std::string("unaligned ") + c.what + " at " + hex(a);
    }
    hook_address_ = address;
    hook_cfsr_ = bits;
    hook_cause_ = std::move(cause);
    stop_here(HookEvent::Trap);
}

}  // namespace board
