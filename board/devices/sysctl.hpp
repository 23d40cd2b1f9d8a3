// System control block at 0x400FE000: clock tree (oscillators, PLL, system
// divider), run-mode clock gates and the peripherals' ready bits.
//
// The board has a 16 MHz crystal on the main oscillator and the 16 MHz
// precision internal oscillator (PIOSC). Every store to RCC, RCC2 or the PLL
// frequency registers recomputes the system clock and sets the Clock's cycle
// period to round(1e12 / hz) picoseconds.
//
// Timing (events on the Clock):
// - the PLL locks 0.5 ms after it is powered up (PWRDN cleared): PLLSTAT.LOCK
//   and RIS.PLLLRIS become 1; powering it down again drops the lock at once
//   (PLLLRIS stays until cleared through MISC);
// - a peripheral is ready (its PR bit set) 3 system clocks after its RCGC bit
//   is set; clearing the RCGC bit clears the PR bit at once.
//
// Choices where the hardware would misbehave:
// - BYPASS cleared while the PLL is not locked (or powered down): the system
//   keeps running from the oscillator source until the lock event, then
//   switches to the PLL; a violation is recorded.
// - The selected oscillator switched off (MOSCDIS / IOSCDIS), an XTAL field
//   that does not name the 16 MHz crystal while the PLL runs from the main
//   oscillator, a reserved OSCSRC2 value, a PLL setting that gives 0 Hz: a
//   violation is recorded and the model keeps the nominal frequency.
// - MISC reads as the masked interrupt status; the interrupt mask register
//   is not modelled, so MISC reads 0.
// - USESYSDIV = 0 leaves the clock undivided, through the PLL too (200 MHz,
//   or 400 MHz with RCC2.DIV400). With RCC2 in use and bypassed, the divisor
//   is SYSDIV2 + 1 (SYSDIV2LSB counts only with DIV400 through the PLL).
// - PLLFREQ0/1 are writable (field bits only) and recompute the clock; they
//   do not restart the lock. RCGC bits of absent instances read 0.
// - reset() restores the registers and the 16 MHz clock; the logs
//   (clock_changes, violations) are kept.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <functional>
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

class SysCtl final : public Device, public ClockGates {
public:

    // Register offsets.
    static constexpr std::uint32_t kRis = 0x050;
    static constexpr std::uint32_t kMisc = 0x058;
    static constexpr std::uint32_t kRcc = 0x060;
    static constexpr std::uint32_t kRcc2 = 0x070;
    static constexpr std::uint32_t kPllFreq0 = 0x160;
    static constexpr std::uint32_t kPllFreq1 = 0x164;
    static constexpr std::uint32_t kPllStat = 0x168;
    static constexpr std::uint32_t kPpBase = 0x300;    // + gate offset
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

    // Sources and timing of the board.
    static constexpr std::uint64_t kCrystalHz = 16'000'000;
    static constexpr std::uint64_t kPioscHz = 16'000'000;
    static constexpr std::uint64_t kLfioscHz = 30'000;
    static constexpr std::uint64_t kHibernateOscHz = 32'768;
    static constexpr std::uint32_t kXtal16MHz = 0x15;
    static constexpr Picos kPllLockDelay = 500'000'000;  // 0.5 ms
    static constexpr unsigned kReadyCycles = 3;

    struct ClockChange {
        Picos when;
        std::uint64_t hz;
    };

    // present: the gates of the peripherals the microcontroller has (their
    // PP bits; RCGC bits of other instances read 0).
    SysCtl(Clock& clock, std::span<const Gate> present);
    // Built from the platform table: every gated block is present.
    SysCtl(BuildContext& context, const BlockEntry& entry);

    [[nodiscard]] std::string_view name() const override { return "sysctl"; }
    void reset() override;
    [[nodiscard]] std::span<const Register> registers() const override { return register_table(); }
    // The register table, the same for every instance.
    [[nodiscard]] static std::span<const Register> register_table();
    std::uint32_t read_reg(std::uint32_t offset) override { return peek_reg(offset); }
    [[nodiscard]] std::uint32_t peek_reg(std::uint32_t offset) const override;
    void write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) override;
    void visit_state(StateVisitor& v) override;

    // The system clock and the precision internal oscillator, as clock
    // sources for the peripherals' clock inputs.
    [[nodiscard]] ClockSource& sysclk() { return sysclk_; }
    [[nodiscard]] ClockSource& piosc() { return piosc_; }
    // RCC as stored (the PWM clock divider's fields).
    [[nodiscard]] std::uint32_t rcc() const { return rcc_; }

    // Ready bit (PR register) of the gate; false for an unknown gate.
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

    // Every change of the system clock frequency, in order (not the reset value).
    [[nodiscard]] const std::vector<ClockChange>& clock_changes() const { return clock_changes_; }
    // Called after each change of the system clock frequency (the Clock's
    // cycle period is already updated), e.g. for GpTimer::clock_changed().
    void add_clock_listener(std::function<void(std::uint64_t hz)> listener);

private:
    static constexpr std::uint32_t kIoscDis = 1u << 1;

    // The gated peripheral classes: timer, GPIO, UART, I2C, wide timer, PWM.
    static constexpr unsigned kClasses = 6;
    static constexpr unsigned kMaxInstances = 8;
    static constexpr std::array<std::uint32_t, kClasses> kClassOffset{0x04, 0x08, 0x18, 0x20, 0x5C, 0x40};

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
    };

    [[nodiscard]] static int class_of(std::uint32_t gate_offset);
    [[nodiscard]] Settings settings() const;
    [[nodiscard]] std::uint64_t oscillator_hz(const Settings& s) const;
    [[nodiscard]] std::uint64_t pll_output_hz(const Settings& s) const;
    void set_rcgc(unsigned cls, std::uint32_t value);
    void update_pll_power();
    void on_pll_lock();
    // Recomputes the system clock from the registers and the lock state,
    // reporting violation conditions that newly arise.
    void recompute();
    void report_conditions(unsigned fresh_conditions);

    Clock& clock_;
    std::array<std::uint32_t, kClasses> present_{};
    std::uint32_t ris_ = 0;
    std::uint32_t rcc_ = kRccReset;
    std::uint32_t rcc2_ = kRcc2Reset;
    std::uint32_t pllfreq0_ = kPllFreq0Reset;
    std::uint32_t pllfreq1_ = kPllFreq1Reset;
    bool pll_powered_ = false;
    bool pll_locked_ = false;
    Event pll_lock_;
    std::array<std::uint32_t, kClasses> rcgc_{};
    std::array<std::uint32_t, kClasses> pr_{};
    std::deque<Event> ready_;  // [class * kMaxInstances + bit]
    std::uint64_t hz_ = kPioscHz;
    unsigned conditions_ = 0;
    std::vector<ClockChange> clock_changes_;
    std::uint64_t gate_generation_ = 0;
    ClockSource sysclk_{"sysclk", kPioscHz};
    ClockSource piosc_{"piosc", kPioscHz};
};

}  // namespace board
