// The usage checks the engine does not make (see usage_checks.hpp), and
// the core's code hooks that make them.
#include "core/usage_checks.hpp"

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

// emplace leaves an address already held untouched and says it was not new. Code shared by
// overlapping blocks, or a block armed again under a wider CCR, therefore yields no address twice.
std::vector<std::uint32_t> UsageChecks::add(std::uint32_t address, std::span<const std::uint8_t> code,
                                            std::uint8_t in_force) {
    std::vector<std::uint32_t> added;
    for (const TrapCheck& c : trap_checks(code)) {
        if ((c.kind & in_force) == 0) continue;
        const std::uint32_t at = address + c.offset;
        if (checks_.emplace(at, c).second) added.push_back(at);
    }
    return added;
}

std::optional<UsageChecks::Fault> UsageChecks::check(std::uint32_t address, std::uint32_t ccr,
                                                     const std::function<std::uint32_t(int)>& reg) const {
    const auto it = checks_.find(address);
    if (it == checks_.end()) return std::nullopt;
    const TrapCheck& c = it->second;
    // Arming does not take hooks away again, so the kind is tested against CCR as it stands now:
    // with DIV_0_TRP cleared since, a hooked divide by zero passes.
    if ((c.kind & in_force(ccr)) == 0) return std::nullopt;
    if (c.cond != 14 && !condition_passed(c.cond, reg(kXpsr))) return std::nullopt;
    if (c.kind == usage_check::kDivide) {
        if (reg(c.divisor) != 0) return std::nullopt;
        return Fault{fault::kDivByZero, "divide by zero"};
    }
    // A PC-relative access counts from the instruction's address plus 4, rounded down to a word:
    // at 0x102 the base is 0x104. The sum is unsigned, so a negative displacement wraps to the
    // right address.
    std::uint32_t a = c.base == 15 ? ((address + 4) & ~3u) : reg(c.base);
    if (c.index >= 0) a += reg(c.index) << c.shift;
    a += static_cast<std::uint32_t>(c.displacement);
    if ((a & (c.align - 1u)) == 0) return std::nullopt;
    return Fault{fault::kUnaligned, std::string("unaligned ") + c.what + " at " + hex(a)};
}

// Returns true only when new hooks were set and the block's cached translation was dropped; false
// means the translation stands, or its code could not be read.
bool Cpu::arm_checks(std::uint32_t address, std::uint32_t size, BlockInfo& bi) {
    const std::uint8_t in_force = UsageChecks::in_force(scs_.ccr());
    // Declared out here because `code` may point into it until the loop below is done.
    std::vector<std::uint8_t> copy;
    std::span<const std::uint8_t> code = mem_.code_at(address, size);
    if (code.empty()) {
        copy.resize(size);
        if (uc_mem_read(uc_.get(), address, copy.data(), size) != UC_ERR_OK) return false;
        code = copy;
    }
    bool added = false;
    for (const std::uint32_t at : usage_checks_.add(address, code, in_force)) {
        uc_hook h{};
        // Begin and end are the same address, so the hook fires for this instruction alone.
        if (uc_hook_add(uc_.get(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(check_cb), this, at, at) != UC_ERR_OK) {
            usage_checks_.drop(at);
            continue;
        }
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
    auto f = usage_checks_.check(address, scs_.ccr(), [this](int n) {
        return reg(n == UsageChecks::kXpsr ? UC_ARM_REG_XPSR : core_reg(n));
    });
    if (!f) return;
    // The address, CFSR bits and cause are stored before stop_here is told of the trap.
    hook_address_ = address;
    hook_cfsr_ = f->cfsr_bits;
    hook_cause_ = std::move(f->cause);
    stop_here(HookEvent::Trap);
}

}  // namespace board
