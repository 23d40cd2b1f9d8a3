// SysTick, the core's 24-bit down counter (0xE000E010, inside the system
// control space), exception 15.
//
// STCTRL  0 ENABLE, 1 TICKINT (pend SysTick when the count reaches 0),
//         2 CLKSOURCE (1 system clock, 0 PIOSC / 4 = 4 MHz), 16 COUNT (the
//         count reached 0 since STCTRL was last read; a read clears it)
// STRELOAD 23:0 the reload value
// STCURRENT 23:0 the count; any store clears it to 0 and clears COUNT (no
//         interrupt)
// STCALIB reads 0 (no calibration value)
//
// While enabled the count goes down once per clock of its source; from 0
// the next clock reloads STRELOAD, so the period is RELOAD + 1 clocks.
// RELOAD = 0 stops it at 0. The count is computed from the time, so reading
// it costs no event; one event comes at each time the count reaches 0.
// A change of the system clock rate re-times the count from then on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/device.hpp"

namespace board {

class BuildContext;
struct BlockEntry;
class Scs;

class SysTick final : public Device {
public:
    static constexpr std::uint32_t kCtrl = 0x0, kReload = 0x4, kCurrent = 0x8, kCalib = 0xC;
    using Enable = Bit<0>;
    using TickInt = Bit<1>;
    using ClkSource = Bit<2>;
    using CountFlag = Bit<16>;
    using Value = Field<0, 24>;

    // scs: where the SysTick exception is pended; piosc: the 16 MHz
    // oscillator (divided by 4 when CLKSOURCE = 0).
    SysTick(Clock& clock, Scs& scs, ClockSource& sysclk, ClockSource& piosc);
    SysTick(BuildContext& context, const BlockEntry& entry);

    [[nodiscard]] std::string_view name() const override { return "systick"; }
    void reset() override;
    [[nodiscard]] std::span<const Register> registers() const override { return register_table(); }
    // The register table, the same for every instance.
    [[nodiscard]] static std::span<const Register> register_table();
    void visit_state(StateVisitor& v) override;

    [[nodiscard]] std::uint32_t count() const;
    [[nodiscard]] bool running() const { return Enable::test(ctrl_) && counter_.counting(); }
    // Time of the next zero, kNever if none is coming.
    [[nodiscard]] Picos next_zero() const { return zero_.when(); }

private:
    [[nodiscard]] Picos source_period() const;
    // Re-anchors the count at now with `value` and schedules the next zero.
    void restart(std::uint32_t value);
    void on_zero();
    // Register callbacks.
    std::uint32_t load_ctrl();
    void store_ctrl(std::uint32_t value);
    void store_reload(std::uint32_t value);
    void store_current(std::uint32_t value);

    Clock& clock_;
    Scs& scs_;
    ClockInput sysclk_;
    ClockInput piosc_;
    std::uint32_t ctrl_ = 0, reload_ = 0;
    // Counting while enabled (one step per clock of the source), held while
    // disabled.
    DownCounter counter_;
    Event zero_;
};

}  // namespace board
