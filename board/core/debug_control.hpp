// The core's debug control block at 0xE000EDF0 (inside the system control
// space): the halting debug control and status register, the core register
// transfer registers and the exception and monitor control register.
//
// DHCSR  0 C_DEBUGEN (set while a debugger is attached; software cannot
//        change it), 1 C_HALT, 2 C_STEP, 3 C_MASKINTS; 16 S_REGRDY,
//        17 S_HALT (the core is halted), 18 S_SLEEP, 19 S_LOCKUP,
//        24 S_RETIRE_ST, 25 S_RESET_ST (sticky, cleared by a read). A store
//        needs the key 0xA05F in bits 31:16; without a debugger its control
//        bits stay 0.
// DCRSR  6:0 REGSEL, 16 REGWnR: while the core is halted a store moves one
//        core register to DCRDR (REGWnR 0) or DCRDR to it (REGWnR 1).
//        REGSEL: 0-12 r0-r12, 13 sp, 14 lr, 15 the return address (pc),
//        16 xPSR, 17 MSP, 18 PSP, 20 CONTROL/FAULTMASK/BASEPRI/PRIMASK in
//        bits 31:24/23:16/15:8/7:0, 33 FPSCR, 64-95 s0-s31.
// DCRDR  the data of a transfer (and free for a debugger's own use).
// DEMCR  24 TRCENA (enables the DWT and the ITM), 16-19 the debug monitor
//        controls, 0 and 4-10 the vector catch bits; kept as written.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/device.hpp"

namespace board {

class BuildContext;
struct BlockEntry;
class Cpu;

class DebugControl final : public Device {
public:
    static constexpr std::uint32_t kDhcsr = 0x0, kDcrsr = 0x4, kDcrdr = 0x8, kDemcr = 0xC;
    using CDebugEn = Bit<0>;
    using CHalt = Bit<1>;
    using CStep = Bit<2>;
    using CMaskInts = Bit<3>;
    using SRegRdy = Bit<16>;
    using SHalt = Bit<17>;
    using SSleep = Bit<18>;
    using SLockup = Bit<19>;
    using SResetSt = Bit<25>;
    using DbgKey = Field<16, 16>;
    using RegSel = Field<0, 7>;
    using RegWnR = Bit<16>;
    using TrcEna = Bit<24>;
    static constexpr std::uint32_t kKey = 0xA05F;
    static constexpr std::uint32_t kDemcrMask = 0x010F07F1;

    explicit DebugControl(Clock& clock) : Device(clock) { reset(); }
    DebugControl(BuildContext& context, const BlockEntry& entry);

    [[nodiscard]] std::string_view name() const override { return "dcb"; }
    void reset() override;
    [[nodiscard]] std::span<const Register> registers() const override { return register_table(); }
    [[nodiscard]] static std::span<const Register> register_table();
    void visit_state(StateVisitor& v) override;

    // The core whose state DHCSR shows and whose registers DCRSR moves.
    void attach_core(Cpu& cpu) { cpu_ = &cpu; }
    [[nodiscard]] bool trace_enabled() const { return TrcEna::test(demcr_); }
    // Called with DEMCR.TRCENA each time a store changes it.
    void add_trace_listener(std::function<void(bool)> f) { trace_listeners_.push_back(std::move(f)); }

private:
    [[nodiscard]] bool halted() const;
    void transfer(std::uint32_t dcrsr);
    void tell_trace(bool on);
    // Register callbacks.
    [[nodiscard]] std::uint32_t peek_dhcsr() const;
    std::uint32_t load_dhcsr();
    void store_dhcsr(std::uint32_t value);
    void store_demcr(std::uint32_t value);

    Cpu* cpu_ = nullptr;
    std::uint32_t control_ = 0;  // C_HALT, C_STEP, C_MASKINTS as a debugger set them
    std::uint32_t dcrdr_ = 0, demcr_ = 0;
    bool reset_st_ = true;
    std::vector<std::function<void(bool)>> trace_listeners_;
};

}  // namespace board
