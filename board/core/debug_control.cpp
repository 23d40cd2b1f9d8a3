/*
 * Models the core's halting debug registers as a table whose callbacks work out DHCSR from the
 * live core, move core registers through dcrdr_ and pass changes of trace enable to listeners. The
 * device base applies the table's writable masks to a store before a callback sees it. Writing a
 * core register takes DCRDR first and then DCRSR, whose store performs the move; reading one takes
 * the DCRSR store first, which fills DCRDR. Until attach_core() supplies a core, DHCSR shows no
 * debugger and transfers are refused.
 */
#include "core/debug_control.hpp"

#include <unicorn/unicorn.h>

#include "core/cpu.hpp"
#include "core/build.hpp"

namespace board {
namespace {

// Indexed by bit number; the entries after S_RESET_ST are left null by the initializer, so bits 26
// to 31 have no name.
constexpr std::array<const char*, 32> kDhcsrBits = {
    "C_DEBUGEN", "C_HALT",  "C_STEP",   "C_MASKINTS", nullptr,       nullptr,      nullptr, nullptr,
    nullptr,     nullptr,   nullptr,    nullptr,      nullptr,       nullptr,      nullptr, nullptr,
    "S_REGRDY",  "S_HALT",  "S_SLEEP",  "S_LOCKUP",   nullptr,       nullptr,      nullptr, nullptr,
    "S_RETIRE_ST", "S_RESET_ST"};

// The engine's register for a DCRSR selector that names one register.
int engine_register(unsigned sel) {
    // Relies on the engine numbering r0 to r12 and s0 to s31 consecutively: selector 70 gives S0 +
    // 6, which is s6.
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

std::span<const Register> DebugControl::register_table() {
    static constexpr Register kRegisters[] = {
        // Made of the core's state: a debugger, a halt, sleep; S_RESET_ST is
        // cleared by a load. A store needs the key in DBGKEY.
        {.offset = kDhcsr, .name = "DHCSR", .bits = kDhcsrBits.data(), .reset = SRegRdy::mask | SResetSt::mask,
         .writable = DbgKey::mask | CStep::mask | CMaskInts::mask, .stable = false,
         .peek = reg_peek<&DebugControl::peek_dhcsr>(), .read = reg_read<&DebugControl::load_dhcsr>(),
         .write = reg_write<&DebugControl::store_dhcsr>()},
        // A store moves a core register to or from DCRDR.
        {.offset = kDcrsr, .name = "DCRSR", .access = Access::WriteOnly, .writable = RegSel::mask | RegWnR::mask,
         .write = reg_write<&DebugControl::transfer>()},
        {.offset = kDcrdr, .name = "DCRDR", .field = reg_field(&DebugControl::dcrdr_)},
        // Reset by a power-on reset only (the board's reset is one).
        {.offset = kDemcr, .name = "DEMCR", .writable = kDemcrMask, .field = reg_field(&DebugControl::demcr_),
         .write = reg_write<&DebugControl::store_demcr>()},
    };
    return kRegisters;
}

void DebugControl::visit_state(StateVisitor& v) {
    // DHCSR names no member in the table, so the two members behind it are listed by hand;
    // visit_registers() covers DCRDR and DEMCR.
    v("control", control_);
    visit_registers(v);
    v("reset_st", reset_st_);
}

void DebugControl::reset() {
    // Sampled before reset_registers() overwrites demcr_. During construction demcr_ is still 0,
    // so that first reset notifies nobody.
    const bool was = trace_enabled();
    reset_registers();
    control_ = 0;
    reset_st_ = true;
    if (was) tell_trace(false);
}

void DebugControl::tell_trace(bool on) {
    for (auto& f : trace_listeners_) f(on);
}

// A core that is not executing counts as halted only while a debugger is attached.
bool DebugControl::halted() const { return cpu_ != nullptr && cpu_->debugger_attached() && !cpu_->executing(); }

std::uint32_t DebugControl::peek_dhcsr() const {
    const bool debugger = cpu_ != nullptr && cpu_->debugger_attached();
    std::uint32_t v = SRegRdy::mask;
    // control_ outlives a detach but shows only while a debugger is attached, and C_HALT comes
    // from halted(), not from a store. A halted, awake core with C_STEP set and reset_st_ clear
    // reads 0x00030007.
    if (debugger) v |= CDebugEn::mask | (control_ & (CStep::mask | CMaskInts::mask));
    if (halted()) v |= SHalt::mask | CHalt::mask;
    if (cpu_ != nullptr && cpu_->sleeping()) v |= SSleep::mask;
    if (reset_st_) v |= SResetSt::mask;
    return v;
}

std::uint32_t DebugControl::load_dhcsr() {
    const std::uint32_t v = peek_dhcsr();
    // Cleared after the value is taken, so the first load after a reset still shows S_RESET_ST.
    // Peeks must not go through here, or they would use up the flag.
    reset_st_ = false;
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
    // The pc has its own accessors; engine_register() would return -1 for selector 15.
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
        // The array order fixes the byte lanes, PRIMASK lowest and CONTROL highest: a DCRDR of
        // 0x02000001 sets PRIMASK to 1, CONTROL to 2 and the other two to 0.
        constexpr int kRegs[4] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
        if (write) {
            for (unsigned i = 0; i < 4; ++i) cpu.set_reg(kRegs[i], (dcrdr_ >> (8 * i)) & 0xFF);
            cpu.state_changed();
        } else {
            // The loop ORs each byte in, so the previous transfer's data has to go first.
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

void DebugControl::store_dhcsr(std::uint32_t value) {
    if (DbgKey::extract(value) != kKey) {
        report("DHCSR stored without the key 0xA05F in bits 31:16: ignored");
        return;
    }
    // Both bits are replaced together, so a keyed store that omits one clears it: 0xA05F0004
    // leaves only C_STEP.
    control_ = value & (CStep::mask | CMaskInts::mask);
}

void DebugControl::store_demcr(std::uint32_t value) {
    const bool was = trace_enabled();
    demcr_ = value;
    // Compared after the update, so listeners hear only real changes and trace_enabled() already
    // agrees with what they are told.
    if (was != trace_enabled()) tell_trace(trace_enabled());
}

}  // namespace board
