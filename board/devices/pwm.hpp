// PWM module (PWM0 at 0x40028000, PWM1 at 0x40029000): four generators,
// each driving two outputs (generator g: output 2g from GENA, 2g + 1 from
// GENB).
//
// Clock: the system clock, or divided by 2^(PWMDIV + 1) when RCC's USEPWMDIV
// is set (PWMDIV 5 to 7 all divide by 64); read from system control at the
// start of each period, so a change applies from the next period.
//
// A generator (its CTL bit 0 ENABLE set) counts one step per PWM clock:
// - count down (MODE = 0): LOAD, LOAD - 1, ..., 0, then LOAD again, a period
//   of LOAD + 1 steps; events "load" on LOAD, "zero" on 0, "CMPA down" /
//   "CMPB down" on the compare values;
// - up/down (MODE = 1): 0, 1, ..., LOAD, LOAD - 1, ..., 1, a period of
//   2 x LOAD steps; "zero", "CMPA up" on the way up, "load", "CMPA down" on
//   the way down (likewise CMPB).
// A compare value above LOAD never matches. Each event applies its GENA/GENB
// action (2 bits an event: 0 none, 1 invert, 2 low, 3 high), in the order
// zero, load, CMPA up, CMPA down, CMPB up, CMPB down when several coincide.
//
// Choices:
// - Enabling a generator starts a period at once (count LOAD in down mode,
//   0 in up/down), with that step's events; disabling freezes the outputs.
// - LOAD, CMPA, CMPB and MODE stored while it runs apply at the next period
//   (after the count's return to 0 in down mode, at zero in up/down).
// - An output is driven with its generator level XOR its INVERT bit while
//   its ENABLE bit is set, low while clear.
// - Generator RIS bits (0 zero, 1 load, 2 CMPA up, 3 CMPA down, 4 CMPB up,
//   5 CMPB down) are set by the events the generator's INTEN enables; its ISC
//   reads RIS and clears by writing ones. The module's RIS bit g is set while
//   generator g's RIS is not 0; ISC = RIS & INTEN, a store of a one clears
//   that generator's RIS. Module ISC bit g drives generator g's device
//   interrupt as a level (PWM0: 10, 11, 12, 45; PWM1: 134-137).
// - Dead-band, fault, sync and the update modes of the chip are stored and
//   ignored; DBCTL enabled is reported.
// - Pins: PWM0 outputs 0-7 on PB6, PB7, PB4, PB5, PE4, PE5, PC4, PC5
//   (function 4); PWM1 outputs 0-3 on PD0, PD1, PA6, PA7 and 5-7 on PF1,
//   PF2, PF3 (function 5: the LED); PWM1 output 4 has no pin here. A pin
//   routed to the module is driven by setting the port's outside level.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/device.hpp"
#include "core/kit.hpp"

namespace board {

class BuildContext;
class GpioPort;
class SysCtl;
struct BlockEntry;

class PwmModule final : public Device {
public:
    static constexpr unsigned kGenerators = 4;
    static constexpr unsigned kOutputs = 8;
    // Module registers.
    static constexpr std::uint32_t kCtl = 0x000;
    static constexpr std::uint32_t kSync = 0x004;
    static constexpr std::uint32_t kEnable = 0x008;
    static constexpr std::uint32_t kInvert = 0x00C;
    static constexpr std::uint32_t kFault = 0x010;
    static constexpr std::uint32_t kInten = 0x014;
    static constexpr std::uint32_t kRis = 0x018;
    static constexpr std::uint32_t kIsc = 0x01C;
    static constexpr std::uint32_t kStatus = 0x020;
    static constexpr std::uint32_t kFaultVal = 0x024;
    static constexpr std::uint32_t kEnUpd = 0x028;
    // Generator g's registers at gen(g) + offset.
    [[nodiscard]] static constexpr std::uint32_t gen(unsigned g) { return 0x040 + 0x40 * g; }
    static constexpr std::uint32_t kGenCtl = 0x00;
    static constexpr std::uint32_t kGenInten = 0x04;
    static constexpr std::uint32_t kGenRis = 0x08;
    static constexpr std::uint32_t kGenIsc = 0x0C;
    static constexpr std::uint32_t kGenLoad = 0x10;
    static constexpr std::uint32_t kGenCount = 0x14;
    static constexpr std::uint32_t kGenCmpa = 0x18;
    static constexpr std::uint32_t kGenCmpb = 0x1C;
    static constexpr std::uint32_t kGenGena = 0x20;
    static constexpr std::uint32_t kGenGenb = 0x24;
    static constexpr std::uint32_t kGenDbctl = 0x28;
    // Events (generator RIS/INTEN bits).
    static constexpr std::uint32_t kZero = 1u << 0, kLoad = 1u << 1, kCmpAUp = 1u << 2, kCmpADown = 1u << 3,
                                   kCmpBUp = 1u << 4, kCmpBDown = 1u << 5;

    struct OutPin {
        GpioPort* port = nullptr;
        unsigned pin = 0;
        unsigned function = 0;
    };

    // sysctl: the RCC divider's source (null: the system clock undivided).
    PwmModule(Clock& clock, IrqSink& irq, std::array<unsigned, kGenerators> irqs, const SysCtl* sysctl,
              std::string name = "pwm1");
    PwmModule(BuildContext& context, const BlockEntry& entry);

    [[nodiscard]] std::string_view name() const override { return name_; }
    void reset() override;
    [[nodiscard]] std::span<const Register> registers() const override { return register_table(); }
    [[nodiscard]] static std::span<const Register> register_table();
    void visit_state(StateVisitor& v) override;

    void attach_output(unsigned output, GpioPort& port, unsigned pin, unsigned function);
    // Output n's level as driven.
    [[nodiscard]] bool output(unsigned n) const;
    [[nodiscard]] bool irq_level(unsigned g) const { return line_[g & 3]; }
    // The PWM clock's period now.
    [[nodiscard]] Picos tick_ps() const;

private:
    struct Gen {
        std::uint32_t ctl = 0, inten = 0, ris = 0, load = 0, cmpa = 0, cmpb = 0, gena = 0, genb = 0, dbctl = 0;
        // The period in progress: values latched at its start.
        bool running = false;
        bool updown = false;
        std::uint32_t l = 0, a = 0, b = 0;
        Picos anchor = 0, tick = 0;
        std::uint64_t phase = 0;  // of the scheduled event
        bool raw_a = false, raw_b = false;
    };

    [[nodiscard]] std::uint64_t period_steps(const Gen& x) const;
    [[nodiscard]] std::uint32_t events_at(const Gen& x, std::uint64_t phase) const;
    [[nodiscard]] std::uint64_t next_phase(const Gen& x, std::uint64_t after) const;
    void begin_period(unsigned g);
    void apply(unsigned g, std::uint32_t events);
    void on_event(unsigned g);
    void schedule(unsigned g);
    void drive_all();
    void update_irq();

    [[nodiscard]] std::uint32_t peek_gen(std::uint32_t offset) const;
    void store_gen(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);
    [[nodiscard]] std::uint32_t peek_ris() const;
    [[nodiscard]] std::uint32_t peek_isc() const { return peek_ris() & inten_; }
    void store_isc(std::uint32_t value);
    void outputs_changed() { drive_all(); }
    void inten_changed() { update_irq(); }

    Clock& clock_;
    IrqSink& irq_;
    std::array<unsigned, kGenerators> irqs_;
    const SysCtl* sysctl_;
    std::string name_;
    std::uint32_t ctl_ = 0, sync_ = 0, enable_ = 0, invert_ = 0, fault_ = 0, inten_ = 0, faultval_ = 0, enupd_ = 0;
    std::array<Gen, kGenerators> gen_{};
    std::array<Event, kGenerators> next_;
    std::array<bool, kGenerators> line_{};
    std::array<OutPin, kOutputs> pins_{};
};

}  // namespace board
