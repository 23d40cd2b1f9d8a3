// System control block at 0x400FE000: clock tree (oscillators, PLL, system
// divider), run-mode clock gates, the peripherals' presence, ready and
// software-reset bits, the reset cause and the GPIO bus apertures.
//
// The board has a 16 MHz crystal on the main oscillator and the 16 MHz
// precision internal oscillator (PIOSC). Every store to RCC, RCC2 or the PLL
// frequency registers recomputes the system clock and sets the Clock's cycle
// period to round(1e12 / hz) picoseconds.
//
// Clocks. With BYPASS = 1 the clock is OSCSRC's source, divided by SYSDIV + 1
// when USESYSDIV = 1. With BYPASS = 0 (and the PLL locked) the divider is on
// whatever USESYSDIV says: 200 MHz / (SYSDIV + 1). With RCC2.USERCC2 = 1,
// RCC2's SYSDIV2, BYPASS2, PWRDN2 and OSCSRC2 stand in for RCC's (USESYSDIV
// stays RCC's); with DIV400 = 1 as well the divider takes the 400 MHz VCO
// and divides it by (SYSDIV2 << 1 | SYSDIV2LSB) + 1. A clock above the part's
// 80 MHz is reported once as misuse, and the board runs at it.
//
// Clock gates, one bit per instance, for every gate class of the part (see
// kGateClasses): presence (PP, 0x300 + class), software reset (SR, 0x500 +
// class), run-mode gate (RCGC, 0x600 + class) and ready (PR, 0xA00 + class).
// The legacy gates RCGC0-2 (0x100-0x108) are views of the same gates: a
// store to one sets or clears the matching RCGC bits, both read the same.
// - a peripheral is ready (its PR bit set, its registers responding) 3
//   system clocks after the store that sets its RCGC bit, counted in cycles
//   inside straight-line code too (the core's in-block time of the store
//   and of each later access, Clock::access_time()): a read-back of the
//   RCGC register or two NOPs are wait enough, a load at once after the
//   store faults; clearing the RCGC bit clears the PR bit at once;
// - an SR bit set resets the block at once and holds it: PR reads 0 and the
//   block does not respond until the bit is cleared; then it is ready 3
//   system clocks later (if its gate is on);
// - a gate whose block the board does not model: its RCGC bit can be set,
//   its PR bit stays 0 and the store is reported with the block's name.
//
// RESC (0x05C): bits 0 EXT, 1 POR, 2 BOR, 3 WDT0, 4 SW, 5 WDT1, 16 MOSCFAIL.
// Power-on sets POR; a system reset keeps RESC and adds its cause
// (record_reset_cause); a store clears the bits stored as 0, keeps the rest.
//
// GPIOHBCTL (0x06C): bit n = 1 moves GPIO port n from its APB aperture to the
// high-performance one (0x40058000 + 0x1000 x n); the other aperture faults.
//
// Timing (events on the Clock):
// - the PLL locks 0.5 ms after it is powered up (PWRDN cleared): PLLSTAT.LOCK
//   and RIS.PLLLRIS become 1; powering it down again drops the lock at once
//   (PLLLRIS stays until cleared through MISC).
//
// Choices where the hardware would misbehave or the part's description is
// silent:
// - BYPASS cleared while the PLL is not locked (or powered down): the system
//   keeps running from the oscillator source until the lock event, then
//   switches to the PLL; a violation is recorded.
// - The selected oscillator switched off (MOSCDIS / IOSCDIS), an XTAL field
//   that does not name the 16 MHz crystal while the PLL runs from the main
//   oscillator, a reserved OSCSRC2 value, a PLL setting that gives 0 Hz: a
//   violation is recorded and the model keeps the nominal frequency.
// - MISC reads as the masked interrupt status; the interrupt mask register
//   is not modelled, so MISC reads 0.
// - With RCC2 in use and bypassed, the divisor is SYSDIV2 + 1 (SYSDIV2LSB
//   counts only with DIV400 through the PLL).
// - PLLFREQ0/1 are writable (field bits only) and recompute the clock; they
//   do not restart the lock. Gate bits of absent instances read 0.
// - Legacy gate bits: RCGC0 3 WDT0, 6 HIB, 16/17 ADC0/1, 20 PWM0, 24/25
//   CAN0/1, 28 WDT1; RCGC1 0-2 UART0-2, 4/5 SSI0/1, 8/9 QEI0/1, 12 I2C0, 14
//   I2C1, 16-19 Timer0-3, 24 ACMP0; RCGC2 0-5 GPIO A-F, 13 uDMA, 16 USB0.
//   Other bits read 0 and ignore stores (the ADC speed fields are not kept).
// - reset() is the power-on state (POR in RESC); the logs (clock_changes,
//   violations) are kept.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/device.hpp"

namespace board {

class BuildContext;
struct BlockEntry;

// The clock gate that a peripheral code names (bits 15:8 the RCGC register's
// offset from 0x400FE600, bits 7:0 its bit).
[[nodiscard]] constexpr Gate gate_from_code(std::uint32_t peripheral_code) {
    return Gate{(peripheral_code >> 8) & 0xFFu, peripheral_code & 0xFFu};
}

// A class of clock gates: its register offset (from 0x400FE600 for RCGC,
// 0x400FE300 PP, 0x400FE500 SR, 0x400FEA00 PR), its name in the register
// names and the instances the part has (its PP value).
struct GateClass {
    std::uint32_t offset;
    std::string_view name;
    std::uint32_t present;
};

inline constexpr std::array<GateClass, 16> kGateClasses{{
    {0x00, "WD", 0x03},   {0x04, "TIMER", 0x3F}, {0x08, "GPIO", 0x3F}, {0x0C, "DMA", 0x01},
    {0x14, "HIB", 0x01},  {0x18, "UART", 0xFF},  {0x1C, "SSI", 0x0F},  {0x20, "I2C", 0x0F},
    {0x28, "USB", 0x01},  {0x34, "CAN", 0x03},   {0x38, "ADC", 0x03},  {0x3C, "ACMP", 0x01},
    {0x40, "PWM", 0x03},  {0x44, "QEI", 0x03},   {0x58, "EEPROM", 0x01}, {0x5C, "WTIMER", 0x3F},
}};

// The index of a gate class in kGateClasses, -1 for an offset that names none.
[[nodiscard]] constexpr int gate_class_index(std::uint32_t offset) {
    for (std::size_t i = 0; i < kGateClasses.size(); ++i)
        if (kGateClasses[i].offset == offset) return static_cast<int>(i);
    return -1;
}
// Whether system control has the gate: a known class and an instance the part has.
[[nodiscard]] constexpr bool gate_known(const Gate& g) {
    const int i = gate_class_index(g.rcgc_offset);
    return i >= 0 && g.bit < 32 && ((kGateClasses[static_cast<std::size_t>(i)].present >> g.bit) & 1u) != 0;
}

class SysCtl final : public Device, public ClockGates {
public:
    // Register offsets.
    static constexpr std::uint32_t kRis = 0x050;
    static constexpr std::uint32_t kMisc = 0x058;
    static constexpr std::uint32_t kResc = 0x05C;
    static constexpr std::uint32_t kRcc = 0x060;
    static constexpr std::uint32_t kGpioHbCtl = 0x06C;
    static constexpr std::uint32_t kRcc2 = 0x070;
    static constexpr std::uint32_t kRcgc0 = 0x100, kRcgc1 = 0x104, kRcgc2 = 0x108;
    static constexpr std::uint32_t kPllFreq0 = 0x160;
    static constexpr std::uint32_t kPllFreq1 = 0x164;
    static constexpr std::uint32_t kPllStat = 0x168;
    static constexpr std::uint32_t kPpBase = 0x300;    // + gate offset
    static constexpr std::uint32_t kSrBase = 0x500;    // + gate offset
    static constexpr std::uint32_t kRcgcBase = 0x600;  // + gate offset
    static constexpr std::uint32_t kPrBase = 0xA00;    // + gate offset

    // Reset values.
    static constexpr std::uint32_t kRccReset = 0x078E3AD1;
    static constexpr std::uint32_t kRcc2Reset = 0x07C06810;
    static constexpr std::uint32_t kPllFreq0Reset = 0x00000032;
    static constexpr std::uint32_t kPllFreq1Reset = 0x00000001;

    // Bits.
    static constexpr std::uint32_t kPllLRis = 1u << 6;  // RIS / MISC
    static constexpr std::uint32_t kPllLock = 1u << 0;  // PLLSTAT
    // Reset causes (RESC).
    static constexpr std::uint32_t kResetExt = 1u << 0, kResetPor = 1u << 1, kResetBor = 1u << 2,
                                   kResetWdt0 = 1u << 3, kResetSw = 1u << 4, kResetWdt1 = 1u << 5,
                                   kResetMoscFail = 1u << 16;
    static constexpr std::uint32_t kRescBits = 0x3Fu | kResetMoscFail;

    // Sources and timing of the board.
    static constexpr std::uint64_t kCrystalHz = 16'000'000;
    static constexpr std::uint64_t kPioscHz = 16'000'000;
    static constexpr std::uint64_t kLfioscHz = 30'000;
    static constexpr std::uint64_t kHibernateOscHz = 32'768;
    static constexpr std::uint64_t kMaxHz = 80'000'000;
    static constexpr std::uint32_t kXtal16MHz = 0x15;
    static constexpr Picos kPllLockDelay = 500'000'000;  // 0.5 ms
    static constexpr unsigned kReadyCycles = 3;

    struct ClockChange {
        Picos when;
        std::uint64_t hz;
    };

    // A gate whose block the board does not model: named in the report of a
    // store that sets it.
    struct AbsentBlock {
        Gate gate;
        std::string_view name;
        std::uint32_t base;
    };

    // present: the gates of the peripherals the board models (their PP
    // bits; gate bits of other instances read 0); absent: gates the part has
    // whose blocks have no model (present, never ready).
    SysCtl(Clock& clock, std::span<const Gate> present, std::span<const AbsentBlock> absent = {});
    // Built from the platform table: every gated block is present, the ones
    // listed without a model never become ready.
    SysCtl(BuildContext& context, const BlockEntry& entry);

    [[nodiscard]] std::string_view name() const override { return "sysctl"; }
    void reset() override;
    [[nodiscard]] std::span<const Register> registers() const override { return register_table(); }
    // The register table, the same for every instance.
    [[nodiscard]] static std::span<const Register> register_table();
    void visit_state(StateVisitor& v) override;

    // The system clock and the precision internal oscillator, as clock
    // sources for the peripherals' clock inputs.
    [[nodiscard]] ClockSource& sysclk() { return sysclk_; }
    [[nodiscard]] ClockSource& piosc() { return piosc_; }
    // RCC as stored (the PWM clock divider's fields).
    [[nodiscard]] std::uint32_t rcc() const { return rcc_; }

    // Ready bit (PR register) of the gate, and for a GPIO port the aperture
    // (Gate::aperture) GPIOHBCTL selects; false for an unknown gate.
    [[nodiscard]] bool peripheral_ready(Gate gate) const override;
    [[nodiscard]] const std::uint64_t& gate_generation() const override { return gate_generation_; }
    // Run-mode clock gate bit (RCGC register) of the gate.
    [[nodiscard]] bool clock_enabled(Gate gate) const;
    // Presence bit (PP register) of the gate.
    [[nodiscard]] bool present(Gate gate) const;

    [[nodiscard]] std::uint64_t sysclk_hz() const { return hz_; }
    [[nodiscard]] bool pll_locked() const { return pll_locked_; }
    // The precision internal oscillator runs (RCC bit 1, IOSCDIS, clear).
    [[nodiscard]] bool piosc_enabled() const { return (rcc_ & kIoscDis) == 0; }

    // The reset cause register, and a system reset's cause added to it (after
    // reset(), which is the power-on state).
    [[nodiscard]] std::uint32_t reset_causes() const { return resc_; }
    void record_reset_cause(std::uint32_t kept, std::uint32_t cause) { resc_ = (kept | cause) & kRescBits; }
    // Called with a gate whose SR bit the firmware sets: the block(s) behind
    // it are reset (and stay unmapped while the bit is set).
    void set_block_reset(std::function<void(Gate)> f) { block_reset_ = std::move(f); }

    // Every change of the system clock frequency, in order (not the reset value).
    [[nodiscard]] const std::vector<ClockChange>& clock_changes() const { return clock_changes_; }
    // Called after each change of the system clock frequency (the Clock's
    // cycle period is already updated), e.g. for GpTimer::clock_changed().
    void add_clock_listener(std::function<void(std::uint64_t hz)> listener);

private:
    static constexpr std::uint32_t kIoscDis = 1u << 1;
    static constexpr unsigned kClasses = kGateClasses.size();
    static constexpr unsigned kMaxInstances = 8;

    // Clock settings in effect (RCC, with RCC2's fields when USERCC2 = 1).
    struct Settings {
        unsigned oscsrc;     // RCC 5:4, or RCC2 6:4
        bool bypass;
        bool pwrdn;
        bool use_sysdiv;     // RCC bit 22 (RCC2 has no such field)
        unsigned sysdiv;     // RCC 26:23 or RCC2 28:23
        bool div400;         // RCC2 only
        bool sysdiv2_lsb;    // RCC2 only
        bool rcc2;
    };

    // Violation conditions, reported when they newly arise.
    enum Condition : unsigned {
        kCondBypassBeforeLock = 1u << 0,
        kCondPllOff = 1u << 1,
        kCondMainOscOff = 1u << 2,
        kCondPioscOff = 1u << 3,
        kCondXtal = 1u << 4,
        kCondReservedSrc = 1u << 5,
        kCondZeroHz = 1u << 6,
        kCondOverspeed = 1u << 7,
    };

    [[nodiscard]] static int class_of(std::uint32_t gate_offset) { return gate_class_index(gate_offset); }
    [[nodiscard]] static constexpr auto make_register_table();
    [[nodiscard]] Settings settings() const;
    [[nodiscard]] std::uint64_t oscillator_hz(const Settings& s) const;
    [[nodiscard]] std::uint64_t pll_output_hz(const Settings& s) const;
    // PR of a gate class at the time of the access under way.
    [[nodiscard]] std::uint32_t ready_bits(unsigned cls) const;
    void set_rcgc(unsigned cls, std::uint32_t value);
    void set_sr(unsigned cls, std::uint32_t value);
    // Schedules or drops the ready bit of one gate after its RCGC or SR bit changed.
    void follow_gate(unsigned cls, unsigned bit);
    void update_pll_power();
    void on_pll_lock();
    // Recomputes the system clock from the registers and the lock state,
    // reporting violation conditions that newly arise.
    void recompute();
    void report_conditions(unsigned fresh_conditions);
    [[nodiscard]] std::uint32_t legacy_gates(unsigned which) const;
    void store_legacy_gates(unsigned which, std::uint32_t value);

    // Register callbacks.
    [[nodiscard]] std::uint32_t peek_zero() const { return 0; }
    [[nodiscard]] std::uint32_t peek_pll_stat() const { return pll_locked_ ? kPllLock : 0; }
    void store_resc(std::uint32_t value) { resc_ &= value; }
    void after_rcc();
    void after_rcc2();
    void after_pll_freq() { recompute(); }
    void after_hbctl() { ++gate_generation_; }
    [[nodiscard]] std::uint32_t peek_legacy(std::uint32_t offset) const { return legacy_gates((offset - kRcgc0) / 4); }
    void store_legacy(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);
    [[nodiscard]] std::uint32_t peek_pp(std::uint32_t offset) const;
    [[nodiscard]] std::uint32_t peek_sr(std::uint32_t offset) const;
    [[nodiscard]] std::uint32_t peek_rcgc(std::uint32_t offset) const;
    [[nodiscard]] std::uint32_t peek_pr(std::uint32_t offset) const;
    void store_sr(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);
    void store_rcgc(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);

    Clock& clock_;
    std::array<std::uint32_t, kClasses> present_{};
    std::array<std::uint32_t, kClasses> modelled_{};
    std::vector<AbsentBlock> absent_;
    std::uint32_t ris_ = 0;
    std::uint32_t misc_ = 0;  // (never read: MISC clears RIS)
    std::uint32_t resc_ = kResetPor;
    std::uint32_t rcc_ = kRccReset;
    std::uint32_t hbctl_ = 0;
    std::uint32_t rcc2_ = kRcc2Reset;
    std::uint32_t pllfreq0_ = kPllFreq0Reset;
    std::uint32_t pllfreq1_ = kPllFreq1Reset;
    bool pll_powered_ = false;
    bool pll_locked_ = false;
    Event pll_lock_;
    std::array<std::uint32_t, kClasses> rcgc_{};
    std::array<std::uint32_t, kClasses> sr_{};
    std::array<std::uint32_t, kClasses> pr_{};
    std::deque<Event> ready_;  // [class * kMaxInstances + bit]
    std::uint64_t hz_ = kPioscHz;
    unsigned conditions_ = 0;
    std::vector<ClockChange> clock_changes_;
    std::uint64_t gate_generation_ = 0;
    std::function<void(Gate)> block_reset_;
    ClockSource sysclk_{"sysclk", kPioscHz};
    ClockSource piosc_{"piosc", kPioscHz};
};

}  // namespace board
