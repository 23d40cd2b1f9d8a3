#include "core/debug_control.hpp"

#include <unicorn/unicorn.h>

#include "core/cpu.hpp"
#include "core/build.hpp"

namespace board {
namespace {

constexpr std::array<const char*, 32> kDhcsrBits = {
    "C_DEBUGEN", "C_HALT",  "C_STEP",   "C_MASKINTS", nullptr,       nullptr,      nullptr, nullptr,
    nullptr,     nullptr,   nullptr,    nullptr,      nullptr,       nullptr,      nullptr, nullptr,
    "S_REGRDY",  "S_HALT",  "S_SLEEP",  "S_LOCKUP",   nullptr,       nullptr,      nullptr, nullptr,
    "S_RETIRE_ST", "S_RESET_ST"};

constexpr Register kRegisters[] = {
    {DebugControl::kDhcsr, "DHCSR", Access::ReadWrite, 1, Store::Merge, kDhcsrBits.data()},
    {DebugControl::kDcrsr, "DCRSR", Access::WriteOnly},
    {DebugControl::kDcrdr, "DCRDR"},
    {DebugControl::kDemcr, "DEMCR"},
};

// The engine's register for a DCRSR selector that names one register.
int engine_register(unsigned sel) {
    if (sel <= 12) return UC_ARM_REG_R0 + static_cast<int>(sel);
    if (sel >= 64 && sel < 96) return UC_ARM_REG_S0 + static_cast<int>(sel - 64);
    switch (sel) {
    case 13: return UC_ARM_REG_SP;
    case 14: return UC_ARM_REG_LR;
    case 16: return UC_ARM_REG_XPSR;
    case 17: return UC_ARM_REG_MSP;
    case 18: return UC_ARM_REG_PSP;
    case 33: return UC_ARM_REG_FPSCR;
    default: return -1;
    }
}

}  // namespace

DebugControl::DebugControl(BuildContext& context, const BlockEntry& /*entry*/) : DebugControl(context.clock()) {}

std::span<const Register> DebugControl::register_table() { return kRegisters; }

void DebugControl::visit_state(StateVisitor& v) {
    v("control", control_);
    v("dcrdr", dcrdr_);
    v("demcr", demcr_);
    v("reset_st", reset_st_);
}

void DebugControl::reset() {
    control_ = dcrdr_ = 0;
    reset_st_ = true;
    // DEMCR is reset by a power-on reset only; the board's reset is one.
    const bool was = trace_enabled();
    demcr_ = 0;
    if (was)
        for (auto& f : trace_listeners_) f(false);
}

bool DebugControl::halted() const { return cpu_ != nullptr && cpu_->debugger_attached() && !cpu_->executing(); }

std::uint32_t DebugControl::peek_reg(std::uint32_t offset) const {
    switch (offset) {
    case kDhcsr: {
        const bool debugger = cpu_ != nullptr && cpu_->debugger_attached();
        std::uint32_t v = SRegRdy::mask;
        if (debugger) v |= CDebugEn::mask | (control_ & (CStep::mask | CMaskInts::mask));
        if (halted()) v |= SHalt::mask | CHalt::mask;
        if (cpu_ != nullptr && cpu_->sleeping()) v |= SSleep::mask;
        if (reset_st_) v |= SResetSt::mask;
        return v;
    }
    case kDcrdr: return dcrdr_;
    case kDemcr: return demcr_;
    default: return 0;
    }
}

std::uint32_t DebugControl::read_reg(std::uint32_t offset) {
    const std::uint32_t v = peek_reg(offset);
    if (offset == kDhcsr) reset_st_ = false;
    return v;
}

void DebugControl::transfer(std::uint32_t dcrsr) {
    // The transfer needs the core halted in debug state.
    if (!halted()) {
        report("DCRSR stored while the core is not halted: no transfer");
        return;
    }
    Cpu& cpu = *cpu_;
    const unsigned sel = RegSel::extract(dcrsr);
    const bool write = RegWnR::test(dcrsr);
    if (sel == 15) {
        if (write) {
            cpu.set_pc(dcrdr_);
            cpu.state_changed();
        } else {
            dcrdr_ = cpu.pc();
        }
        return;
    }
    if (sel == 20) {
        constexpr int kRegs[4] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
        if (write) {
            for (unsigned i = 0; i < 4; ++i) cpu.set_reg(kRegs[i], (dcrdr_ >> (8 * i)) & 0xFF);
            cpu.state_changed();
        } else {
            dcrdr_ = 0;
            for (unsigned i = 0; i < 4; ++i) dcrdr_ |= (cpu.reg(kRegs[i]) & 0xFF) << (8 * i);
        }
        return;
    }
    const int r = engine_register(sel);
    if (r < 0) {
        report("DCRSR REGSEL " + std::to_string(sel) + " names no register");
        return;
    }
    if (write) {
        cpu.set_reg(r, dcrdr_);
        cpu.state_changed();
    } else {
        dcrdr_ = cpu.reg(r);
    }
}

void DebugControl::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t /*lanes*/) {
    switch (offset) {
    case kDhcsr:
        if (DbgKey::extract(value) != kKey) {
            report("DHCSR stored without the key 0xA05F in bits 31:16: ignored");
            break;
        }
        control_ = value & (CStep::mask | CMaskInts::mask);
        break;
    case kDcrsr: transfer(value); break;
    case kDcrdr: dcrdr_ = value; break;
    case kDemcr: {
        const bool was = trace_enabled();
        demcr_ = value & kDemcrMask;
        if (was != trace_enabled())
            for (auto& f : trace_listeners_) f(trace_enabled());
        break;
    }
    default: break;
    }
}

}  // namespace board
