// General-purpose timer: Timer 0-5 (16/32-bit, Timer n at 0x40030000 +
// 0x1000 x n) and the wide timers WTIMER0-5 (32/64-bit, the same block twice
// as wide). Timer A raises device interrupt `irq`, Timer B `irq + 1`.
//
// Configurations (CFG):
// - 0, full width: Timer A alone, 32 bits (wide: 64 bits, TBILR/TBMATCHR the
//   upper words of the load and match values; TAR/TAV read the low word,
//   TBR/TBV the high one). The prescalers are not used.
// - 4, split: A and B independent, each 16 bits with its 8-bit prescaler as
//   the upper bits of the count (TnPR:TnILR, a 24-bit count; TnPMR:TnMATCHR
//   the match). Wide timers: 32-bit halves with a 16-bit prescaler (48 bits;
//   TnR/TnV read the low 32).
// - 1, real-time clock: not modelled (reported; the timer does not count).
//
// Modes (TnMR 1:0, with CMR bit 2 and AMS bit 3):
// - one-shot (1) / periodic (2): counting down from the load L once per
//   system clock; the time-out comes S + 1 clocks after a start from count S
//   (S = L after a load), sets TnTO and reloads L, so periodic time-outs come
//   every L + 1 clocks. One-shot stops there and clears TnEN (the count holds
//   L). CDIR (bit 4) counts up: the same time-outs, the count reading
//   L minus the clocks left (from 0 up to L).
// - MIE (bit 5): TnM is set on the clock the count reaches the match value
//   (in either direction), once per period.
// - PWM (AMS = 1, periodic): counting down from L; the CCP output goes high
//   at each reload and low on the clock the count reaches the match value M,
//   so it is high for L - M clocks of every L + 1 (M >= L: low all the
//   time); PWML in CTL inverts it. No time-out status in this mode; with
//   PWMIE (bit 9) CnE is set on the output edges TnEVENT selects (edges of
//   the non-inverted signal).
// - capture, edge count (mode 3, CMR = 0): each edge of the CCP input that
//   TnEVENT selects (0 rising, 1 falling, 3 both) counts one, down from L
//   (up from 0 with CDIR); on reaching the match value CnM is set, the count
//   reloads and the timer stops (TnEN cleared).
// - capture, edge time (mode 3, CMR = 1): counts clocks as periodic mode
//   does (time-outs set TnTO); a selected edge latches the count into TnR
//   (TnV goes on counting) and sets CnE.
//
// Pins: the CCP pins of the timer (function 7): Timer n A drives or reads
// CCP0, B CCP1 (both candidate pins of a CCP). The timer looks at each pin's
// routing when it changes it; a pin routed to the timer is driven by setting
// the port's outside level, so the LEDs on PF1-PF3 show a PWM output. A pin
// change of a routed CCP pin (a button, an outside drive) is a capture edge.
//
// Choices:
// - ILR/PR stored while the half runs take effect at the next reload; while
//   stopped they load the count. Clearing TnEN freezes the count; setting it
//   again resumes from there.
// - A change of the system clock rate: clock_changed() re-times the running
//   counts from the moment of the change, the partly elapsed clock
//   discarded.
// - CFG, or the mode bits of TnMR, stored while the half runs: reported,
//   applied at the next reload. TnEN set with mode 0: reported, no count.
// - TnR/TnV ignore stores (reported). Stall bits are ignored.
//
// Interrupt: A's line = (RIS & IMR) bits 0-4, B's bits 8-11, each a level;
// irq.set_irq_level() is called on every change of a line (reset() lowers a
// raised line). The violation log is kept across reset().
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/device.hpp"
#include "core/kit.hpp"

namespace board {

class BuildContext;
class GpioPort;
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
    static constexpr std::uint32_t kTbilr = 0x02C;
    static constexpr std::uint32_t kTamatchr = 0x030;
    static constexpr std::uint32_t kTbmatchr = 0x034;
    static constexpr std::uint32_t kTapr = 0x038;
    static constexpr std::uint32_t kTbpr = 0x03C;
    static constexpr std::uint32_t kTapmr = 0x040;
    static constexpr std::uint32_t kTbpmr = 0x044;
    static constexpr std::uint32_t kTar = 0x048;
    static constexpr std::uint32_t kTbr = 0x04C;
    static constexpr std::uint32_t kTav = 0x050;
    static constexpr std::uint32_t kTbv = 0x054;

    // CFG values.
    static constexpr std::uint32_t kCfgFull = 0;
    static constexpr std::uint32_t kCfgRtc = 1;
    static constexpr std::uint32_t kCfgSplit = 4;
    // TnMR bits.
    static constexpr std::uint32_t kModeOneShot = 1;
    static constexpr std::uint32_t kModePeriodic = 2;
    static constexpr std::uint32_t kModeCapture = 3;
    static constexpr std::uint32_t kCmr = 1u << 2;
    static constexpr std::uint32_t kAms = 1u << 3;
    static constexpr std::uint32_t kTacdir = 1u << 4;
    static constexpr std::uint32_t kMie = 1u << 5;
    static constexpr std::uint32_t kPwmie = 1u << 9;
    // CTL bits (Timer B's are Timer A's shifted by 8).
    static constexpr std::uint32_t kTaen = 1u << 0;
    static constexpr std::uint32_t kTben = 1u << 8;
    static constexpr std::uint32_t kTapwml = 1u << 6;
    // IMR/RIS/MIS/ICR bits (Timer B's are Timer A's shifted by 8).
    static constexpr std::uint32_t kTaTo = 1u << 0;
    static constexpr std::uint32_t kCaM = 1u << 1;
    static constexpr std::uint32_t kCaE = 1u << 2;
    static constexpr std::uint32_t kTaM = 1u << 4;
    static constexpr std::uint32_t kTbTo = 1u << 8;

    // A pin the timer drives or reads.
    struct CcpPin {
        GpioPort* port = nullptr;
        unsigned pin = 0;
    };

    GpTimer(Clock& clock, IrqSink& irq, unsigned device_irq, std::string name = "timer1", bool wide = false);
    // Built from the platform table, clocked by the system clock; its CCP
    // pins from the timer's instance.
    GpTimer(BuildContext& context, const BlockEntry& entry);
    // The factory of a wide timer's block.
    static std::unique_ptr<Device> make_wide(BuildContext& context, const BlockEntry& entry);

    [[nodiscard]] std::string_view name() const override { return name_; }
    void reset() override;
    [[nodiscard]] std::span<const Register> registers() const override;
    // The register tables of the 16/32-bit and of the wide timers (they
    // differ in what TBR/TBV read after reset).
    [[nodiscard]] static std::span<const Register> register_table();
    [[nodiscard]] static std::span<const Register> wide_register_table();
    void visit_state(StateVisitor& v) override;

    // Called with the time of each time-out of Timer A (for tick statistics).
    void add_timeout_listener(std::function<void(Picos)> listener);
    // Whether a time-out of timer A is the ADCs' timer trigger (CTL TAOTE).
    [[nodiscard]] bool adc_trigger() const { return TaOte::test(ctl_); }
    // The system clock rate changed (the Clock's cycle period is the new one).
    void clock_changed();
    // The system clock input; its changes call clock_changed().
    [[nodiscard]] ClockInput& sysclk() { return sysclk_; }
    // Connects half h's CCP pin (0 A, 1 B); up to two pins a half. The timer
    // watches the pin for capture edges.
    void attach_pin(unsigned half, GpioPort& port, unsigned pin);

    [[nodiscard]] bool wide() const { return wide_; }
    // Timer A counts (the other half's too in a concatenated wide timer).
    [[nodiscard]] bool running() const { return half_[0].running; }
    [[nodiscard]] bool running(unsigned h) const { return half_[h & 1].running; }
    // The count as TAR/TAV read it now.
    [[nodiscard]] std::uint32_t count() const { return static_cast<std::uint32_t>(value_of(0)); }
    [[nodiscard]] bool irq_level() const { return line_[0]; }
    [[nodiscard]] bool irq_level(unsigned h) const { return line_[h & 1]; }
    // Half h's PWM output as driven (after PWML).
    [[nodiscard]] bool output(unsigned h) const { return output_level(h & 1); }
    // Time of Timer A's next time-out, kNever when stopped.
    [[nodiscard]] Picos next_timeout() const;

private:
    // CTL bit 5 TAOTE: a time-out of timer A triggers the ADCs (their
    // sequencers with the timer trigger).
    using TaOte = Bit<5>;
    struct Half {
        Half(Clock& clock, std::function<void()> on_timeout, std::function<void()> on_match)
            : timeout(clock, std::move(on_timeout)), match(clock, std::move(on_match)) {}
        bool running = false;
        // Counting: clocks from the anchor; `start` the count (clocks left
        // to 0) at the anchor, `load` the value this period counts from.
        DownCounter time;
        std::uint64_t start = 0xFFFFFFFF;
        std::uint64_t held = 0xFFFFFFFF;  // stopped: clocks left
        std::uint64_t load = 0xFFFFFFFF;
        std::uint64_t captured = 0;  // edge time: the count at the last edge
        bool raw = false;            // PWM output, before PWML
        Event timeout;
        Event match;
        std::array<CcpPin, 2> pins{};
    };

    [[nodiscard]] bool split() const { return cfg_ == kCfgSplit; }
    [[nodiscard]] std::uint32_t mr(unsigned h) const { return h == 0 ? tamr_ : tbmr_; }
    [[nodiscard]] static unsigned mode_of(std::uint32_t mr) { return mr & 3u; }
    [[nodiscard]] bool pwm(unsigned h) const { return (mr(h) & kAms) != 0 && mode_of(mr(h)) != 0; }
    [[nodiscard]] bool edge_count(unsigned h) const {
        return !pwm(h) && mode_of(mr(h)) == kModeCapture && (mr(h) & kCmr) == 0;
    }
    [[nodiscard]] bool edge_time(unsigned h) const {
        return !pwm(h) && mode_of(mr(h)) == kModeCapture && (mr(h) & kCmr) != 0;
    }
    [[nodiscard]] bool counts_up(unsigned h) const { return (mr(h) & kTacdir) != 0 && !pwm(h); }
    // Load and match values of half h in the current configuration.
    [[nodiscard]] std::uint64_t load_value(unsigned h) const;
    [[nodiscard]] std::uint64_t match_value(unsigned h) const;
    [[nodiscard]] std::uint64_t width_mask() const;
    // Clocks (or edges) left to 0 now.
    [[nodiscard]] std::uint64_t remaining(unsigned h) const;
    // The count as read: down, or up from 0.
    [[nodiscard]] std::uint64_t value_of(unsigned h) const;
    void start(unsigned h);
    void stop(unsigned h);
    void on_timeout(unsigned h);
    void on_match(unsigned h);
    void set_raw(unsigned h, bool level);
    void drive_pins(unsigned h);
    void on_pin(unsigned h, bool level);
    void update_irq();
    void set_ris(std::uint32_t bits);
    [[nodiscard]] std::uint32_t read_half(unsigned h, bool live) const;
    template <std::uint32_t TbReset>
    [[nodiscard]] static std::span<const Register> table();
    void schedule_timeout(unsigned h);
    void schedule_match(unsigned h);
    [[nodiscard]] bool output_level(unsigned h) const;

    // Register callbacks.
    void store_cfg(std::uint32_t value);
    void store_tamr(std::uint32_t value) { store_mr(0, value); }
    void store_tbmr(std::uint32_t value) { store_mr(1, value); }
    void store_mr(unsigned h, std::uint32_t value);
    void store_ctl(std::uint32_t value);
    void store_load(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);
    [[nodiscard]] std::uint32_t peek_mis() const { return ris_ & imr_; }
    [[nodiscard]] std::uint32_t peek_count(std::uint32_t offset) const;
    void changed_irq() { update_irq(); }

    Clock& clock_;
    IrqSink& irq_;
    unsigned device_irq_;
    std::string name_;
    bool wide_;

    std::uint32_t cfg_ = 0, tamr_ = 0, tbmr_ = 0, ctl_ = 0, imr_ = 0, ris_ = 0;
    std::uint32_t tailr_ = 0xFFFFFFFF, tbilr_ = 0xFFFFFFFF, tamatchr_ = 0xFFFFFFFF, tbmatchr_ = 0xFFFFFFFF;
    std::uint32_t tapr_ = 0, tbpr_ = 0, tapmr_ = 0, tbpmr_ = 0;
    std::array<Half, 2> half_;
    std::array<bool, 2> line_{};
    ClockInput sysclk_;

    std::vector<std::function<void(Picos)>> listeners_;
};

}  // namespace board
