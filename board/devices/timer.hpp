// General-purpose timer, Timer A as one full-width (32-bit) timer (Timer 1
// at 0x40031000, device interrupt 21).
//
// Registers: CFG, TAMR, CTL, IMR, RIS, MIS, ICR (w1c), TAILR, TAR/TAV (the
// current count, computed from the time). Everything else reads 0 and
// ignores stores; TAR and TAV are read-only.
//
// Counting: the counter holds TAILR while the timer is stopped (a TAILR store
// while stopped loads it; reset value 0xFFFFFFFF). When TAEN is set at time T0
// the counter counts from its value C once per system clock; the time-out
// comes C + 1 clocks after T0, sets TATORIS and reloads TAILR, so with C =
// TAILR time-outs come at T0 + n x (TAILR + 1) clocks. Periodic mode (TAMR
// mode 2) goes on; one-shot (mode 1) stops and clears TAEN, the counter
// holding TAILR. Counting up (TACDIR = 1) has the same time-outs; the count
// then reads TAILR minus the remaining clocks.
//
// Choices:
// - TAILR stored while the timer runs takes effect at the next reload.
// - Clearing TAEN freezes the count; setting it again resumes from there.
// - A change of the system clock rate: clock_changed() (wire it to
//   SysCtl::add_clock_listener) re-times the running count from the moment of
//   the change, the partly elapsed clock discarded; without that call the new
//   rate is picked up at the next reload.
// - Only CFG = 0 is modelled (another value is recorded as a violation and
//   counted as the full-width timer); TAMR modes 0 and 3 do not count
//   (violation when TAEN is set); CFG or TAMR stored while TAEN = 1 is a
//   violation and applies at the next reload.
//
// Interrupt: line = (RIS & IMR) bit 0, a level; irq.set_irq_level() is called
// on every change of the line (reset() lowers a raised line). The violation
// log is kept across reset().
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/device.hpp"

namespace board {

class BuildContext;
struct BlockEntry;

class GpTimer final : public Device {
public:
    // Register offsets.
    static constexpr std::uint32_t kCfg = 0x000;
    static constexpr std::uint32_t kTamr = 0x004;
    static constexpr std::uint32_t kTbmr = 0x008;
    static constexpr std::uint32_t kCtl = 0x00C;
    static constexpr std::uint32_t kImr = 0x018;
    static constexpr std::uint32_t kRis = 0x01C;
    static constexpr std::uint32_t kMis = 0x020;
    static constexpr std::uint32_t kIcr = 0x024;
    static constexpr std::uint32_t kTailr = 0x028;
    static constexpr std::uint32_t kTar = 0x048;
    static constexpr std::uint32_t kTav = 0x050;

    // Bits.
    static constexpr std::uint32_t kModeOneShot = 1;
    static constexpr std::uint32_t kModePeriodic = 2;
    static constexpr std::uint32_t kTacdir = 1u << 4;
    static constexpr std::uint32_t kTaen = 1u << 0;
    static constexpr std::uint32_t kTaTo = 1u << 0;  // IMR/RIS/MIS/ICR time-out bit

    GpTimer(Clock& clock, IrqSink& irq, unsigned device_irq, std::string name = "timer1");
    // Built from the platform table, clocked by the system clock.
    GpTimer(BuildContext& context, const BlockEntry& entry);

    [[nodiscard]] std::string_view name() const override { return name_; }
    void reset() override;
    [[nodiscard]] std::span<const Register> registers() const override { return register_table(); }
    // The register table, the same for every instance.
    [[nodiscard]] static std::span<const Register> register_table();
    std::uint32_t read_reg(std::uint32_t offset) override { return peek_reg(offset); }
    [[nodiscard]] std::uint32_t peek_reg(std::uint32_t offset) const override;
    void write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) override;
    void visit_state(StateVisitor& v) override;
    // TAR and TAV change by themselves while the timer runs.
    [[nodiscard]] bool read_is_stable(std::uint32_t offset) const override;

    // Called with the time of each time-out (for tick statistics).
    void add_timeout_listener(std::function<void(Picos)> listener);
    // Whether a time-out of timer A is the ADCs' timer trigger (CTL TAOTE).
    [[nodiscard]] bool adc_trigger() const { return TaOte::test(ctl_); }
    // The system clock rate changed (the Clock's cycle period is the new one).
    void clock_changed();
    // The system clock input; its changes call clock_changed().
    [[nodiscard]] ClockInput& sysclk() { return sysclk_; }

    [[nodiscard]] bool running() const { return running_; }
    // The count as TAR/TAV read it now.
    [[nodiscard]] std::uint32_t count() const;
    [[nodiscard]] bool irq_level() const { return line_; }
    // Time of the next time-out, kNever when stopped.
    [[nodiscard]] Picos next_timeout() const;

private:
    using TamrMode = Field<0, 2>;
    // CTL bit 5 TAOTE: a time-out of timer A triggers the ADCs (their
    // sequencers with the timer trigger).
    using TaOte = Bit<5>;
    [[nodiscard]] std::uint32_t mode() const { return TamrMode::extract(tamr_); }
    // Clocks left until the time-out, counting down to 0.
    [[nodiscard]] std::uint32_t remaining() const;
    void start();
    void stop();
    void schedule();
    void on_timeout();
    void update_irq();

    Clock& clock_;
    IrqSink& irq_;
    unsigned device_irq_;
    std::string name_;

    std::uint32_t cfg_ = 0, tamr_ = 0, tbmr_ = 0, ctl_ = 0, imr_ = 0, ris_ = 0, tailr_ = 0xFFFFFFFF;
    bool running_ = false;
    // While running: the count was `start_count_` at `anchor_`, with one
    // clock per `period_` ps; `load_` is the value this period counts from.
    Picos anchor_ = 0;
    Picos period_ = 0;
    std::uint32_t start_count_ = 0xFFFFFFFF;
    // While stopped: the frozen count (clocks left).
    std::uint32_t held_ = 0xFFFFFFFF;
    std::uint32_t load_ = 0xFFFFFFFF;
    Event timeout_;
    bool line_ = false;
    ClockInput sysclk_;

    std::vector<std::function<void(Picos)>> listeners_;
};

}  // namespace board
