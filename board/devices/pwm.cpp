/*
 * Runs four PWM generators by jumping from one event to the next instead of stepping a counter.
 * Setting a generator's ENABLE through store_gen calls begin_period, which latches the settings
 * and handles phase 0; schedule then books one clock event, and on_event handles it and books the
 * next or begins a new period. apply turns events into raw output levels and interrupt causes,
 * from which drive_all sets the GPIO pins and update_irq the interrupt lines. The count is worked
 * out from elapsed time when it is read.
 */
#include "devices/pwm.hpp"

#include <algorithm>
#include <utility>

#include "devices/gpio.hpp"
#include "devices/sysctl.hpp"
#include "core/build.hpp"

namespace board {

namespace {

using UsePwmDiv = Bit<20>;
using PwmDiv = Field<17, 3>;
using GenEnable = Bit<0>;
using GenMode = Bit<1>;

// port is the letter handed to BuildContext::gpio.
struct PinDef {
    char port;
    unsigned pin;
};
// Output pins of PWM0 (function 4) and PWM1 (function 5); port 0: none.
constexpr std::array<PinDef, 8> kPwm0Pins{{{'B', 6}, {'B', 7}, {'B', 4}, {'B', 5}, {'E', 4}, {'E', 5}, {'C', 4}, {'C', 5}}};
// The index is the output number, so the empty entry 4 must keep its place; its OutPin stays null
// and drive_all skips it.
constexpr std::array<PinDef, 8> kPwm1Pins{{{'D', 0}, {'D', 1}, {'A', 6}, {'A', 7}, {0, 0}, {'F', 1}, {'F', 2}, {'F', 3}}};
// Indexed by generator, as irqs_ is in update_irq.
constexpr std::array<unsigned, 4> kPwm0Irqs{10, 11, 12, 45};
constexpr std::array<unsigned, 4> kPwm1Irqs{134, 135, 136, 137};

}  // namespace

// Module registers map onto fields, with a hook where a store must act at once. Generator
// registers share peek_gen and store_gen, which work out the generator and register from the
// offset, so a new one needs a row for each generator here and a case there.
std::span<const Register> PwmModule::register_table() {
    // Static storage keeps the returned span valid after the call.
    static constexpr Register kRegisters[] = {
        {.offset = kCtl, .name = "CTL", .field = reg_field(&PwmModule::ctl_)},
        {.offset = kSync, .name = "SYNC", .field = reg_field(&PwmModule::sync_)},
        {.offset = kEnable, .name = "ENABLE", .writable = 0xFF, .field = reg_field(&PwmModule::enable_),
         .then = reg_then<&PwmModule::outputs_changed>()},
        {.offset = kInvert, .name = "INVERT", .writable = 0xFF, .field = reg_field(&PwmModule::invert_),
         .then = reg_then<&PwmModule::outputs_changed>()},
        {.offset = kFault, .name = "FAULT", .field = reg_field(&PwmModule::fault_)},
        {.offset = kInten, .name = "INTEN", .field = reg_field(&PwmModule::inten_),
         .then = reg_then<&PwmModule::inten_changed>()},
        {.offset = kRis, .name = "RIS", .access = Access::ReadOnly, .peek = reg_peek<&PwmModule::peek_ris>()},
        {.offset = kIsc, .name = "ISC", .store = Store::Lanes, .peek = reg_peek<&PwmModule::peek_isc>(),
         .write = reg_write<&PwmModule::store_isc>()},
        {.offset = kStatus, .name = "STATUS", .access = Access::ReadOnly},
        {.offset = kFaultVal, .name = "FAULTVAL", .field = reg_field(&PwmModule::faultval_)},
        {.offset = kEnUpd, .name = "ENUPD", .field = reg_field(&PwmModule::enupd_)},
        {.offset = gen(0) + kGenCtl, .name = "_0_CTL", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(0) + kGenInten, .name = "_0_INTEN", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(0) + kGenRis, .name = "_0_RIS", .access = Access::ReadOnly, .peek = reg_peek<&PwmModule::peek_gen>()},
        {.offset = gen(0) + kGenIsc, .name = "_0_ISC", .store = Store::Lanes, .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(0) + kGenLoad, .name = "_0_LOAD", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(0) + kGenCount, .name = "_0_COUNT", .access = Access::ReadOnly, .stable = false, .peek = reg_peek<&PwmModule::peek_gen>()},
        {.offset = gen(0) + kGenCmpa, .name = "_0_CMPA", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(0) + kGenCmpb, .name = "_0_CMPB", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(0) + kGenGena, .name = "_0_GENA", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(0) + kGenGenb, .name = "_0_GENB", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(0) + kGenDbctl, .name = "_0_DBCTL", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(1) + kGenCtl, .name = "_1_CTL", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(1) + kGenInten, .name = "_1_INTEN", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(1) + kGenRis, .name = "_1_RIS", .access = Access::ReadOnly, .peek = reg_peek<&PwmModule::peek_gen>()},
        {.offset = gen(1) + kGenIsc, .name = "_1_ISC", .store = Store::Lanes, .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(1) + kGenLoad, .name = "_1_LOAD", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(1) + kGenCount, .name = "_1_COUNT", .access = Access::ReadOnly, .stable = false, .peek = reg_peek<&PwmModule::peek_gen>()},
        {.offset = gen(1) + kGenCmpa, .name = "_1_CMPA", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(1) + kGenCmpb, .name = "_1_CMPB", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(1) + kGenGena, .name = "_1_GENA", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(1) + kGenGenb, .name = "_1_GENB", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(1) + kGenDbctl, .name = "_1_DBCTL", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(2) + kGenCtl, .name = "_2_CTL", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(2) + kGenInten, .name = "_2_INTEN", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(2) + kGenRis, .name = "_2_RIS", .access = Access::ReadOnly, .peek = reg_peek<&PwmModule::peek_gen>()},
        {.offset = gen(2) + kGenIsc, .name = "_2_ISC", .store = Store::Lanes, .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(2) + kGenLoad, .name = "_2_LOAD", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(2) + kGenCount, .name = "_2_COUNT", .access = Access::ReadOnly, .stable = false, .peek = reg_peek<&PwmModule::peek_gen>()},
        {.offset = gen(2) + kGenCmpa, .name = "_2_CMPA", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(2) + kGenCmpb, .name = "_2_CMPB", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(2) + kGenGena, .name = "_2_GENA", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(2) + kGenGenb, .name = "_2_GENB", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(2) + kGenDbctl, .name = "_2_DBCTL", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(3) + kGenCtl, .name = "_3_CTL", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(3) + kGenInten, .name = "_3_INTEN", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(3) + kGenRis, .name = "_3_RIS", .access = Access::ReadOnly, .peek = reg_peek<&PwmModule::peek_gen>()},
        {.offset = gen(3) + kGenIsc, .name = "_3_ISC", .store = Store::Lanes, .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(3) + kGenLoad, .name = "_3_LOAD", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(3) + kGenCount, .name = "_3_COUNT", .access = Access::ReadOnly, .stable = false, .peek = reg_peek<&PwmModule::peek_gen>()},
        {.offset = gen(3) + kGenCmpa, .name = "_3_CMPA", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(3) + kGenCmpb, .name = "_3_CMPB", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(3) + kGenGena, .name = "_3_GENA", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(3) + kGenGenb, .name = "_3_GENB", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
        {.offset = gen(3) + kGenDbctl, .name = "_3_DBCTL", .peek = reg_peek<&PwmModule::peek_gen>(), .write = reg_write<&PwmModule::store_gen>()},
    };
    return kRegisters;
}

// The event callbacks capture this, so the module must stay at one address while they can fire.
// The index in each callback must match its place in next_.
PwmModule::PwmModule(Clock& clock, IrqSink& irq, std::array<unsigned, kGenerators> irqs, const SysCtl* sysctl,
                     std::string name)
    : Device(clock), clock_(clock), irq_(irq), irqs_(irqs), sysctl_(sysctl), name_(std::move(name)),
      next_{Event{clock, [this] { on_event(0); }}, Event{clock, [this] { on_event(1); }},
            Event{clock, [this] { on_event(2); }}, Event{clock, [this] { on_event(3); }}} {
    reset();
}

// Instance 0 gets PWM0's interrupts and pins, any other instance PWM1's. The delegated constructor
// has already run reset when the pins are attached.
PwmModule::PwmModule(BuildContext& context, const BlockEntry& entry)
    : PwmModule(context.clock(), context.irq(), entry.instance == 0 ? kPwm0Irqs : kPwm1Irqs, &context.sysctl(),
                std::string(entry.name)) {
    const auto& pins = entry.instance == 0 ? kPwm0Pins : kPwm1Pins;
    const unsigned function = entry.instance == 0 ? 4 : 5;
    for (unsigned n = 0; n < kOutputs; ++n)
        if (pins[n].port != 0) attach_output(n, context.gpio(pins[n].port), pins[n].pin, function);
}

// Keeps a pointer, so the port must outlive the module. An output number of 8 or more is ignored.
// The pin gets its level when drive_all next runs, not here.
void PwmModule::attach_output(unsigned output, GpioPort& port, unsigned pin, unsigned function) {
    if (output < kOutputs) pins_[output] = {&port, pin, function};
}

// The latched values and the pending events are visited beside the registers because a running
// period can't be rebuilt from registers alone: LOAD may already hold the next period's value.
// Pins and interrupt numbers are wiring and are left out.
void PwmModule::visit_state(StateVisitor& v) {
    visit_registers(v);
    for (unsigned g = 0; g < kGenerators; ++g) {
        Gen& x = gen_[g];
        v("ctl", x.ctl);
        v("inten", x.inten);
        v("ris", x.ris);
        v("load", x.load);
        v("cmpa", x.cmpa);
        v("cmpb", x.cmpb);
        v("gena", x.gena);
        v("genb", x.genb);
        v("dbctl", x.dbctl);
        v("running", x.running);
        v("updown", x.updown);
        v("l", x.l);
        v("a", x.a);
        v("b", x.b);
        v("anchor", x.anchor);
        v("tick", x.tick);
        v("phase", x.phase);
        v("raw_a", x.raw_a);
        v("raw_b", x.raw_b);
        v("next", next_[g]);
    }
    v("line", line_);
}

// Events are cancelled first, so none fires into a cleared generator and starts a period. line_ is
// not cleared by hand: with each RIS now 0, update_irq sees which lines were high and tells the
// sink they dropped.
void PwmModule::reset() {
    for (auto& e : next_) e.cancel();
    gen_ = {};
    reset_registers();
    update_irq();
}

Picos PwmModule::tick_ps() const {
    const Picos sys = clock_.cycle_ps();
    if (sysctl_ == nullptr) return sys;
    const std::uint32_t rcc = sysctl_->rcc();
    if (!UsePwmDiv::test(rcc)) return sys;
    // PWMDIV 2 shifts by 3, so a 12500 ps system cycle gives a 100000 ps tick; 6 and 7 are clamped
    // to 5.
    const unsigned d = std::min<unsigned>(PwmDiv::extract(rcc), 5);
    return sys << (d + 1);
}

// LOAD 3 gives 4 steps counting down and 6 in up/down mode. Up/down with LOAD 0 would give 0,
// which would make peek_gen divide by zero and on_event restart the period without time moving on,
// hence the minimum of 1.
std::uint64_t PwmModule::period_steps(const Gen& x) const {
    const std::uint64_t n = x.updown ? 2 * std::uint64_t{x.l} : std::uint64_t{x.l} + 1;
    return std::max<std::uint64_t>(n, 1);
}

// phase counts steps since the period began, not the counter's value. Counting down, the counter
// is l - phase, so l = 9 and a = 3 match at phase 6.
std::uint32_t PwmModule::events_at(const Gen& x, std::uint64_t phase) const {
    const std::uint64_t l = x.l;
    std::uint32_t e = 0;
    if (x.updown) {
        if (phase == 0) e |= kZero;
        if (phase == l) e |= kLoad;
        if (x.a <= l && phase == x.a) e |= kCmpAUp;
        // With l = 10 and a = 3 the way down matches at phase 17. With a equal to l, up and down
        // both fall on phase l; with a = 0 and l above 0 the down match would be phase 2l, outside
        // the period, so just the up event occurs.
        if (x.a <= l && phase == 2 * l - x.a) e |= kCmpADown;
        if (x.b <= l && phase == x.b) e |= kCmpBUp;
        if (x.b <= l && phase == 2 * l - x.b) e |= kCmpBDown;
    } else {
        if (phase == 0) e |= kLoad;
        if (phase == l) e |= kZero;
        if (x.a <= l && phase == l - x.a) e |= kCmpADown;
        if (x.b <= l && phase == l - x.b) e |= kCmpBDown;
    }
    return e;
}

// Finds the nearest event phase strictly after the given one, or the period length if none is
// left. In up/down mode with l = 10, a = 3 and b above l, successive calls from 0 give 3, 10, 17
// and 20. The candidates must cover each phase events_at can match past 0, or that event would be
// missed.
std::uint64_t PwmModule::next_phase(const Gen& x, std::uint64_t after) const {
    const std::uint64_t l = x.l, n = period_steps(x);
    std::uint64_t best = n;  // the next period's start
    auto consider = [&](std::uint64_t p) {
        if (p > after && p < best) best = p;
    };
    if (x.updown) {
        consider(l);
        if (x.a <= l) {
            consider(x.a);
            consider(2 * l - x.a);
        }
        if (x.b <= l) {
            consider(x.b);
            consider(2 * l - x.b);
        }
    } else {
        consider(l);
        if (x.a <= l) consider(l - x.a);
        if (x.b <= l) consider(l - x.b);
    }
    return best;
}

// Copies the registers into the latched fields that the phase functions read, so stores made
// during the period can't shift events already worked out.
void PwmModule::begin_period(unsigned g) {
    Gen& x = gen_[g];
    x.updown = GenMode::test(x.ctl);
    x.l = x.load & 0xFFFF;
    x.a = x.cmpa & 0xFFFF;
    x.b = x.cmpb & 0xFFFF;
    x.anchor = clock_.now();
    // Latched too: schedule and the COUNT read must divide the period by the same tick even if RCC
    // changes midway.
    x.tick = tick_ps();
    x.phase = 0;
    // Phase 0 is handled here because next_phase looks only beyond it. The latches above must be
    // set first, as events_at reads them.
    apply(g, events_at(x, 0));
    schedule(g);
}

// Expects phase to hold the step just handled and moves it to the next one. The time is taken from
// the anchor, not from the previous event, so it stays tied to the period's start.
void PwmModule::schedule(unsigned g) {
    Gen& x = gen_[g];
    x.phase = next_phase(x, x.phase);
    next_[g].at(x.anchor + static_cast<Picos>(x.phase) * x.tick);
}

void PwmModule::on_event(unsigned g) {
    Gen& x = gen_[g];
    // A phase equal to the period length is step 0 of the next period, which begin_period handles
    // with freshly latched values.
    if (x.phase >= period_steps(x)) {
        begin_period(g);
        return;
    }
    apply(g, events_at(x, x.phase));
    schedule(g);
}

// Updates the raw levels, which exist apart from ENABLE and INVERT, then the interrupt causes,
// then the pins.
void PwmModule::apply(unsigned g, std::uint32_t events) {
    Gen& x = gen_[g];
    auto act = [&](std::uint32_t gen_reg, bool& raw) {
        // Ascending bits give the order for coinciding events, so a later high or low overrides an
        // earlier one. A GENA of 0x8C means high on load and low on CMPA down: counting down with
        // l = 9 and a = 3, the output is high for 6 of 10 steps.
        for (unsigned e = 0; e < 6; ++e) {
            if ((events & (1u << e)) == 0) continue;
            switch ((gen_reg >> (2 * e)) & 3u) {
            case 1: raw = !raw; break;
            case 2: raw = false; break;
            case 3: raw = true; break;
            default: break;
            }
        }
    };
    act(x.gena, x.raw_a);
    act(x.genb, x.raw_b);
    // An event whose INTEN bit is clear leaves no mark in RIS, so enabling it later does not raise
    // it in hindsight.
    const std::uint32_t fired = events & x.inten & 0x3F;
    if (fired != 0) {
        x.ris |= fired;
        update_irq();
    }
    drive_all();
}

// A disabled output is low whatever its INVERT bit says. Output 5 belongs to generator 2 and takes
// raw_b, as it is odd.
bool PwmModule::output(unsigned n) const {
    if (n >= kOutputs || ((enable_ >> n) & 1u) == 0) return false;
    const Gen& x = gen_[n / 2];
    const bool raw = (n & 1) != 0 ? x.raw_b : x.raw_a;
    return raw != (((invert_ >> n) & 1u) != 0);
}

void PwmModule::drive_all() {
    for (unsigned n = 0; n < kOutputs; ++n) {
        const OutPin& p = pins_[n];
        // Routing is checked on each pass, so a pin switched to another function is left alone and
        // one switched to this module is picked up the next time this runs.
        if (p.port == nullptr || p.port->pin_function(p.pin) != p.function) continue;
        const bool level = output(n);
        if (p.port->pin_level(p.pin) != level) p.port->set_input_level(p.pin, level);
    }
}

// Computed from the generators on each read, so there is no module copy to keep in step.
std::uint32_t PwmModule::peek_ris() const {
    std::uint32_t r = 0;
    for (unsigned g = 0; g < kGenerators; ++g)
        if (gen_[g].ris != 0) r |= 1u << g;
    return r;
}

// A one clears all six causes of that generator, including those its INTEN no longer enables.
void PwmModule::store_isc(std::uint32_t value) {
    for (unsigned g = 0; g < kGenerators; ++g)
        if ((value >> g) & 1u) gen_[g].ris = 0;
    update_irq();
}

// Must run after any change to a generator's RIS or to the module's INTEN. line_ remembers the
// level last sent, so the sink hears of changes only.
void PwmModule::update_irq() {
    const std::uint32_t isc = peek_isc();
    for (unsigned g = 0; g < kGenerators; ++g) {
        const bool level = ((isc >> g) & 1u) != 0;
        if (level == line_[g]) continue;
        line_[g] = level;
        irq_.set_irq_level(irqs_[g], level);
    }
}

// Offset 0xD8 less gen(0) is 0x98: generator 2, register 0x18, CMPA. There is no range check on
// the generator, so offsets must come from the register table.
std::uint32_t PwmModule::peek_gen(std::uint32_t offset) const {
    const unsigned g = (offset - gen(0)) / 0x40;
    const Gen& x = gen_[g];
    switch ((offset - gen(0)) % 0x40) {
    case kGenCtl: return x.ctl;
    case kGenInten: return x.inten;
    case kGenRis:
    case kGenIsc: return x.ris;
    case kGenLoad: return x.load;
    case kGenCount: {
        if (!x.running || x.tick == 0) return 0;
        // Whole ticks since the anchor give the phase; the modulo keeps it in range if the
        // period's end is reached before its event has run. In up/down mode with l = 10, phase 13
        // reads as 7.
        const std::uint64_t p = ((clock_.now() - x.anchor) / x.tick) % period_steps(x);
        if (!x.updown) return static_cast<std::uint32_t>(x.l - p);
        return static_cast<std::uint32_t>(p <= x.l ? p : 2 * std::uint64_t{x.l} - p);
    }
    case kGenCmpa: return x.cmpa;
    case kGenCmpb: return x.cmpb;
    case kGenGena: return x.gena;
    case kGenGenb: return x.genb;
    case kGenDbctl: return x.dbctl;
    default: return 0;
    }
}

// Values are masked to the bits kept. Apart from CTL and ISC, stores leave the running period's
// timing and the interrupt lines as they are.
void PwmModule::store_gen(std::uint32_t offset, std::uint32_t value, std::uint32_t /*lanes*/) {
    const unsigned g = (offset - gen(0)) / 0x40;
    Gen& x = gen_[g];
    switch ((offset - gen(0)) % 0x40) {
    case kGenCtl: {
        const bool was = GenEnable::test(x.ctl);
        x.ctl = value & 0x7FFFF;
        const bool on = GenEnable::test(x.ctl);
        // Acts on a change of ENABLE alone: storing CTL again with the bit still set does not
        // restart the period.
        if (on && !was) {
            x.running = true;
            begin_period(g);
        } else if (!on && was) {
            x.running = false;
            // Without this the pending event would carry on the period of a stopped generator.
            // raw_a and raw_b are kept, so a later enable continues from those levels.
            next_[g].cancel();
        }
        break;
    }
    case kGenInten: x.inten = value & 0x3F3F; break;
    case kGenIsc:
        x.ris &= ~value;
        // Clearing the last cause has to lower the interrupt line at once.
        update_irq();
        break;
    case kGenLoad: x.load = value & 0xFFFF; break;
    case kGenCmpa: x.cmpa = value & 0xFFFF; break;
    case kGenCmpb: x.cmpb = value & 0xFFFF; break;
    // Twelve bits hold the six 2-bit actions that apply decodes; a new value takes effect at the
    // next event, not the next period.
    case kGenGena: x.gena = value & 0xFFF; break;
    case kGenGenb: x.genb = value & 0xFFF; break;
    case kGenDbctl:
        x.dbctl = value & 1u;
        if (x.dbctl != 0) report("dead-band generator enabled: not modelled (outputs not delayed)");
        break;
    default: break;
    }
}

}  // namespace board
