/*
 * Computes the timer's counts from elapsed time instead of stepping them: a running half keeps the
 * clocks left (`start`) at an anchor time and has one event for the time-out and one for the
 * match. Stores to CTL start and stop the halves, on_timeout() reloads and re-anchors, and
 * on_match() and on_pin() handle compare and capture. While a half is stopped or counts edges,
 * `held` carries its count instead. Status bits gather in ris_, and update_irq() turns them into
 * the two interrupt lines. Full-width modes run everything on half 0.
 */
#include "devices/timer.hpp"

#include <array>
#include <utility>

#include "devices/gpio.hpp"
#include "devices/sysctl.hpp"
#include "core/build.hpp"

namespace board {

namespace {

// Indexed by bit number; a null entry is a bit without a name, as are the entries past the end of
// the list.
constexpr std::array<const char*, 32> kCtlBits = {"TAEN",  "TASTALL", nullptr, nullptr, "RTCEN", "TAOTE", "TAPWML",
                                                  nullptr, "TBEN",    "TBSTALL", nullptr, nullptr, nullptr, "TBOTE",
                                                  "TBPWML"};
constexpr std::array<const char*, 32> kRisBits = {"TATORIS", "CAMRIS", "CAERIS", "RTCRIS", "TAMRIS", nullptr,
                                                  nullptr,   nullptr,  "TBTORIS", "CBMRIS", "CBERIS", "TBMRIS"};

constexpr std::uint32_t kCcpFunction = 7;
constexpr std::uint32_t kHalfBits = 0x1F;  // RIS bits of Timer A; Timer B's are these << 8

using CfgValue = Field<0, 3>;
using TamrValid = Field<0, 12>;
using ModeBits = Field<0, 5>;  // mode, CMR, AMS, CDIR
using Event2 = Field<2, 2>;    // TnEVENT of half A; B's at bit 10

// CCP pins (function 7) of each timer: {CCP0 pins, CCP1 pins}.
struct CcpRef {
    // Port 0 marks an empty slot, which the constructor skips.
    char port;
    unsigned pin;
};
struct TimerPins {
    std::array<CcpRef, 2> ccp0;
    std::array<CcpRef, 2> ccp1;
};
// Indexed by the timer's instance number. kWidePins below has the same layout for the wide timers.
constexpr std::array<TimerPins, 6> kTimerPins{{
    {{{{'F', 0}, {'B', 6}}}, {{{'F', 1}, {'B', 7}}}},
    {{{{'F', 2}, {'B', 4}}}, {{{'F', 3}, {'B', 5}}}},
    {{{{'F', 4}, {'B', 0}}}, {{{'B', 1}, {0, 0}}}},
    {{{{'B', 2}, {0, 0}}}, {{{'B', 3}, {0, 0}}}},
    {{{{'C', 0}, {0, 0}}}, {{{'C', 1}, {0, 0}}}},
    {{{{'C', 2}, {0, 0}}}, {{{'C', 3}, {0, 0}}}},
}};
constexpr std::array<TimerPins, 6> kWidePins{{
    {{{{'C', 4}, {0, 0}}}, {{{'C', 5}, {0, 0}}}},
    {{{{'C', 6}, {0, 0}}}, {{{'C', 7}, {0, 0}}}},
    {{{{'D', 0}, {0, 0}}}, {{{'D', 1}, {0, 0}}}},
    {{{{'D', 2}, {0, 0}}}, {{{'D', 3}, {0, 0}}}},
    {{{{'D', 4}, {0, 0}}}, {{{'D', 5}, {0, 0}}}},
    {{{{'D', 6}, {0, 0}}}, {{{'D', 7}, {0, 0}}}},
}};

}  // namespace

// TbReset is what TBR and TBV read after reset. In full width they show the upper word of the
// count, which is 0 for a 32-bit timer and all ones for a wide one, so each width needs its own
// static table.
template <std::uint32_t TbReset>
std::span<const Register> GpTimer::table() {
    // Registers that affect counting store through a callback, because the running events may have
    // to move. ICR has no field of its own: it clears bits in ris_, the field RIS reads, and then
    // changed_irq() brings the lines up to date, as it does after a store to IMR.
    static constexpr Register kRegisters[] = {
        {.offset = kCfg, .name = "CFG", .writable = CfgValue::mask, .field = reg_field(&GpTimer::cfg_),
         .write = reg_write<&GpTimer::store_cfg>()},
        {.offset = kTamr, .name = "TAMR", .writable = TamrValid::mask, .field = reg_field(&GpTimer::tamr_),
         .write = reg_write<&GpTimer::store_tamr>()},
        {.offset = kTbmr, .name = "TBMR", .writable = TamrValid::mask, .field = reg_field(&GpTimer::tbmr_),
         .write = reg_write<&GpTimer::store_tbmr>()},
        {.offset = kCtl, .name = "CTL", .bits = kCtlBits.data(), .writable = 0xFFFF, .field = reg_field(&GpTimer::ctl_),
         .write = reg_write<&GpTimer::store_ctl>()},
        {.offset = kImr, .name = "IMR", .writable = 0x00010F1F, .field = reg_field(&GpTimer::imr_),
         .then = reg_then<&GpTimer::changed_irq>()},
        {.offset = kRis, .name = "RIS", .access = Access::ReadOnly, .bits = kRisBits.data(),
         .field = reg_field(&GpTimer::ris_)},
        {.offset = kMis, .name = "MIS", .access = Access::ReadOnly, .bits = kRisBits.data(),
         .peek = reg_peek<&GpTimer::peek_mis>()},
        {.offset = kIcr, .name = "ICR", .access = Access::WriteOnly, .store = Store::Lanes, .writable = 0,
         .w1c = 0xFFFFFFFF, .field = reg_field(&GpTimer::ris_), .then = reg_then<&GpTimer::changed_irq>()},
        {.offset = kTailr, .name = "TAILR", .reset = 0xFFFFFFFF, .field = reg_field(&GpTimer::tailr_),
         .write = reg_write<&GpTimer::store_load>()},
        {.offset = kTbilr, .name = "TBILR", .reset = 0xFFFFFFFF, .field = reg_field(&GpTimer::tbilr_),
         .write = reg_write<&GpTimer::store_load>()},
        {.offset = kTamatchr, .name = "TAMATCHR", .reset = 0xFFFFFFFF, .field = reg_field(&GpTimer::tamatchr_),
         .write = reg_write<&GpTimer::store_load>()},
        {.offset = kTbmatchr, .name = "TBMATCHR", .reset = 0xFFFFFFFF, .field = reg_field(&GpTimer::tbmatchr_),
         .write = reg_write<&GpTimer::store_load>()},
        {.offset = kTapr, .name = "TAPR", .writable = 0xFFFF, .field = reg_field(&GpTimer::tapr_),
         .write = reg_write<&GpTimer::store_load>()},
        {.offset = kTbpr, .name = "TBPR", .writable = 0xFFFF, .field = reg_field(&GpTimer::tbpr_),
         .write = reg_write<&GpTimer::store_load>()},
        {.offset = kTapmr, .name = "TAPMR", .writable = 0xFFFF, .field = reg_field(&GpTimer::tapmr_),
         .write = reg_write<&GpTimer::store_load>()},
        {.offset = kTbpmr, .name = "TBPMR", .writable = 0xFFFF, .field = reg_field(&GpTimer::tbpmr_),
         .write = reg_write<&GpTimer::store_load>()},
        {.offset = kTar, .name = "TAR", .access = Access::ReadOnly, .reset = 0xFFFFFFFF, .stable = false,
         .peek = reg_peek<&GpTimer::peek_count>()},
        {.offset = kTbr, .name = "TBR", .access = Access::ReadOnly, .reset = TbReset, .stable = false,
         .peek = reg_peek<&GpTimer::peek_count>()},
        {.offset = kTav, .name = "TAV", .access = Access::ReadOnly, .reset = 0xFFFFFFFF, .stable = false,
         .peek = reg_peek<&GpTimer::peek_count>()},
        {.offset = kTbv, .name = "TBV", .access = Access::ReadOnly, .reset = TbReset, .stable = false,
         .peek = reg_peek<&GpTimer::peek_count>()},
    };
    return kRegisters;
}

std::span<const Register> GpTimer::register_table() { return table<0>(); }
std::span<const Register> GpTimer::wide_register_table() { return table<0xFFFFFFFF>(); }
std::span<const Register> GpTimer::registers() const { return wide_ ? wide_register_table() : register_table(); }

// The event callbacks and the clock listener capture `this`, so the object must stay at its
// address. sysclk_ is not yet connected here; the platform constructor does that, other callers
// through sysclk().
GpTimer::GpTimer(Clock& clock, IrqSink& irq, unsigned device_irq, std::string name, bool wide)
    : Device(clock), clock_(clock), irq_(irq), device_irq_(device_irq), name_(std::move(name)), wide_(wide),
      half_{Half{clock, [this] { on_timeout(0); }, [this] { on_match(0); }},
            Half{clock, [this] { on_timeout(1); }, [this] { on_match(1); }}} {
    sysclk_.on_change([this] { clock_changed(); });
    reset();
}

// The width comes from the entry's name, so the "wtimer" prefix matters. An instance number past
// the pin table gives a timer without CCP pins.
GpTimer::GpTimer(BuildContext& context, const BlockEntry& entry)
    : GpTimer(context.clock(), context.irq(), static_cast<unsigned>(entry.irq), std::string(entry.name),
              entry.name.starts_with("wtimer")) {
    sysclk_.connect(context.sysctl().sysclk());
    if (entry.instance < kTimerPins.size()) {
        const TimerPins& p = wide_ ? kWidePins[entry.instance] : kTimerPins[entry.instance];
        for (const CcpRef& c : p.ccp0)
            if (c.port != 0) attach_pin(0, context.gpio(c.port), c.pin);
        for (const CcpRef& c : p.ccp1)
            if (c.port != 0) attach_pin(1, context.gpio(c.port), c.pin);
    }
}

std::unique_ptr<Device> GpTimer::make_wide(BuildContext& context, const BlockEntry& entry) {
    return std::make_unique<GpTimer>(context, entry);
}

// Takes the first free slot; once both are full, a further pin is ignored and gets no listener.
// The listener checks the pin's function at each change, so rerouting needs no call here. It keeps
// a plain pointer to this timer and a reference to the port, so both must exist whenever it is
// called.
void GpTimer::attach_pin(unsigned h, GpioPort& port, unsigned pin) {
    auto& pins = half_[h & 1].pins;
    for (CcpPin& p : pins) {
        if (p.port != nullptr) continue;
        p = {&port, pin};
        port.add_pin_listener([this, h, pin, &port](unsigned changed, bool level, Picos /*when*/) {
            if (changed == pin && port.pin_function(pin) == kCcpFunction) on_pin(h & 1, level);
        });
        return;
    }
}

// Pins and listeners are wiring and are left out. line_ is included because update_irq() compares
// against it to decide whether the interrupt sink is told.
void GpTimer::visit_state(StateVisitor& v) {
    visit_registers(v);
    for (Half& h : half_) {
        v("running", h.running);
        h.time.visit_state(v);
        v("start", h.start);
        v("held", h.held);
        v("load", h.load);
        v("captured", h.captured);
        v("raw", h.raw);
        v("timeout", h.timeout);
        v("match", h.match);
    }
    v("line", line_);
}

void GpTimer::reset() {
    for (Half& h : half_) {
        h.timeout.cancel();
        h.match.cancel();
        h.running = false;
        h.time = DownCounter{};
        h.raw = false;
        h.captured = 0;
    }
    // Must come before load_value(), which reads the configuration and load registers just reset.
    reset_registers();
    for (unsigned h = 0; h < 2; ++h) half_[h].start = half_[h].held = half_[h].load = load_value(h);
    // ris_ and imr_ are 0 by now, so this lowers a line that was raised; line_ is left alone above
    // so that the change is seen.
    update_irq();
}

void GpTimer::add_timeout_listener(std::function<void(Picos)> listener) { listeners_.push_back(std::move(listener)); }

// ---- counting --------------------------------------------------------------------------

std::uint64_t GpTimer::width_mask() const {
    if (split()) return wide_ ? 0xFFFF'FFFF'FFFFull : 0xFF'FFFFull;
    return wide_ ? ~std::uint64_t{0} : 0xFFFF'FFFFull;
}

// In full width both halves get the same value, since Timer B has no count of its own. Split
// example: TAPR = 2 and TAILR = 0x1234 load 0x021234; on a wide timer the prescaler starts at bit
// 32 instead. Bits of the registers beyond the half's width are masked off.
std::uint64_t GpTimer::load_value(unsigned h) const {
    if (!split()) return wide_ ? (std::uint64_t{tbilr_} << 32) | tailr_ : tailr_;
    const std::uint64_t ilr = h == 0 ? tailr_ : tbilr_;
    const std::uint64_t pr = h == 0 ? tapr_ : tbpr_;
    return wide_ ? ((pr & 0xFFFF) << 32) | ilr : ((pr & 0xFF) << 16) | (ilr & 0xFFFF);
}

// Built exactly like load_value(), so that the two can be compared and subtracted.
std::uint64_t GpTimer::match_value(unsigned h) const {
    if (!split()) return wide_ ? (std::uint64_t{tbmatchr_} << 32) | tamatchr_ : tamatchr_;
    const std::uint64_t m = h == 0 ? tamatchr_ : tbmatchr_;
    const std::uint64_t pm = h == 0 ? tapmr_ : tbpmr_;
    return wide_ ? ((pm & 0xFFFF) << 32) | m : ((pm & 0xFF) << 16) | (m & 0xFFFF);
}

// With start = 10 and 4 whole clocks since the anchor, 6 are left. The clamp to 0 covers the last
// clock before the reload and keeps the unsigned subtraction from wrapping.
std::uint64_t GpTimer::remaining(unsigned h) const {
    const Half& x = half_[h];
    if (!x.running || edge_count(h)) return x.held;
    const std::uint64_t k = x.time.steps(clock_.now());
    return k >= x.start ? 0 : x.start - k;
}

// The model counts clocks left in both directions; counting up is just a different reading. With
// load 10 and 7 clocks left it reads 3.
std::uint64_t GpTimer::value_of(unsigned h) const {
    const std::uint64_t r = remaining(h);
    return counts_up(h) ? half_[h].load - r : r;
}

Picos GpTimer::next_timeout() const { return half_[0].running ? half_[0].timeout.when() : kNever; }

void GpTimer::schedule_timeout(unsigned h) {
    Half& x = half_[h];
    const Picos p = x.time.period();
    if (p == 0 || x.start + 1 > (kNever - x.time.anchor()) / p) {
        x.timeout.cancel();
        return;
    }
    // The count takes `start` clocks to reach 0 and one more to reload: a start of 9 at 62,500 ps
    // a clock ends 625,000 ps after the anchor.
    x.timeout.at(x.time.after_steps(x.start + 1));
}

// Replaces any earlier match event, so it can be called again whenever the match value, mode, rate
// or anchor changes. It needs `running`, `start`, `load` and the anchor to be set first.
void GpTimer::schedule_match(unsigned h) {
    Half& x = half_[h];
    x.match.cancel();
    if (!x.running || x.time.period() == 0) return;
    const bool timed_match = (mr(h) & kMie) != 0 && (mode_of(mr(h)) == kModeOneShot || mode_of(mr(h)) == kModePeriodic);
    if (!pwm(h) && !timed_match) return;
    const std::uint64_t m = match_value(h);
    std::uint64_t down = m;  // the match as clocks left
    if (counts_up(h)) {
        if (m > x.load) return;
        // Counting up with load 9, a match of 3 is met with 6 clocks left, 3 clocks after a start
        // from 9. Counting down, the same match has 3 left and comes after 6 clocks.
        down = x.load - m;
    }
    // The count was started or re-anchored below the match, so this period has already passed it.
    if (down > x.start) return;
    const std::uint64_t k = x.start - down;
    // The match clock is over; the next reload schedules it again.
    if (k < x.time.steps(clock_.now())) return;
    // Dividing avoids the overflow that multiplying k by the period could cause; a match beyond
    // the range of time gets no event.
    if (k > (kNever - x.time.anchor()) / x.time.period()) return;
    x.match.at(x.time.after_steps(k));
}

// The refused cases return before `running` is set, so a later stop() does nothing for them.
void GpTimer::start(unsigned h) {
    const char* en = h == 0 ? "TAEN" : "TBEN";
    const char* mrn = h == 0 ? "TAMR" : "TBMR";
    if (cfg_ == kCfgRtc) {
        report(std::string(en) + " set with CFG = 1 (real-time clock is not modelled); the timer does not count");
        return;
    }
    if (h == 1 && !split()) {
        report("TBEN set in full-width mode (CFG = " + std::to_string(cfg_) + "); Timer B does not count by itself");
        return;
    }
    if (mode_of(mr(h)) == 0) {
        report(std::string(en) + " set with " + mrn + " mode 0; the timer does not count");
        return;
    }
    Half& x = half_[h];
    x.running = true;
    // Edge counting moves `held` on pin edges and needs neither an anchor nor events.
    if (edge_count(h)) return;
    x.time.start(clock_.now(), clock_.cycle_ps(), 0);
    // `held` is the full load after a reset or a load store, or the frozen count after stop(), so
    // this also resumes.
    x.start = x.held;
    schedule_timeout(h);
    schedule_match(h);
    // A PWM resumed at or below its match continues in the low part of the period.
    if (pwm(h)) set_raw(h, x.start > match_value(h));
}

void GpTimer::stop(unsigned h) {
    Half& x = half_[h];
    if (!x.running) return;
    // Must be read while `running` is still true, because remaining() returns the old `held` for a
    // stopped half.
    x.held = remaining(h);
    x.timeout.cancel();
    x.match.cancel();
    x.running = false;
}

// Runs on the clock after the count reached 0. The listeners hear of Timer A's time-outs in PWM
// mode too, although no status bit is set there.
void GpTimer::on_timeout(unsigned h) {
    Half& x = half_[h];
    if (!pwm(h)) set_ris(kTaTo << (8 * h));
    const Picos now = clock_.now();
    if (h == 0)
        for (const auto& l : listeners_) l(now);
    // Reload; a one-shot timer (or one whose mode was changed to one that
    // does not count) stops with the counter holding its load.
    x.load = load_value(h);
    const bool goes_on = mode_of(mr(h)) == kModePeriodic || pwm(h) || edge_time(h);
    if (goes_on) {
        x.start = x.load;
        // Anchoring at the event's own time makes periods follow without a gap: load 9 times out
        // every 10 clocks.
        x.time.start(now, clock_.cycle_ps(), 0);
        schedule_timeout(h);
        schedule_match(h);
        if (pwm(h)) set_raw(h, x.load > match_value(h));
    } else {
        x.running = false;
        x.held = x.load;
        // Clearing the enable bit lets store_ctl() see the next store with it set as a new start.
        ctl_ &= ~(kTaen << (8 * h));
    }
}

void GpTimer::on_match(unsigned h) {
    if (pwm(h)) {
        set_raw(h, false);
    } else {
        set_ris(kTaM << (h == 0 ? 0 : 7));  // TAM bit 4, TBM bit 11
    }
}

void GpTimer::on_pin(unsigned h, bool level) {
    Half& x = half_[h];
    // The PWM check keeps a half that drives its pin from capturing its own output.
    if (!x.running || mode_of(mr(h)) != kModeCapture || pwm(h)) return;
    const std::uint32_t event = Event2::extract(ctl_ >> (8 * h));
    // The value 2 selects no edge.
    const bool wanted = event == 3 || (event == 0 && level) || (event == 1 && !level);
    if (!wanted) return;
    if (edge_time(h)) {
        x.captured = value_of(h);
        set_ris(kCaE << (8 * h));
        return;
    }
    // Edge count: one edge, down (or up from 0), stopping at the match.
    x.held = x.held == 0 ? x.load : x.held - 1;
    const std::uint64_t reading = counts_up(h) ? x.load - x.held : x.held;
    if (reading == match_value(h)) {
        set_ris(kCaM << (8 * h));
        x.load = load_value(h);
        x.held = x.load;
        x.running = false;
        ctl_ &= ~(kTaen << (8 * h));
    }
}

bool GpTimer::output_level(unsigned h) const {
    const bool invert = (ctl_ & (kTapwml << (8 * h))) != 0;
    return half_[h].raw != invert;
}

void GpTimer::set_raw(unsigned h, bool level) {
    Half& x = half_[h];
    if (x.raw == level) {
        // The level is unchanged, but a pin may have been routed to the timer since the last edge
        // and still need it.
        drive_pins(h);
        return;
    }
    x.raw = level;
    if ((mr(h) & kPwmie) != 0) {
        const std::uint32_t event = Event2::extract(ctl_ >> (8 * h));
        if (event == 3 || (event == 0 && level) || (event == 1 && !level)) set_ris(kCaE << (8 * h));
    }
    drive_pins(h);
}

// Routing is checked on each call, so a pin given another function is left alone. Pins already at
// the level are skipped, which avoids needless port updates.
void GpTimer::drive_pins(unsigned h) {
    const bool level = output_level(h);
    for (const CcpPin& p : half_[h].pins)
        if (p.port != nullptr && p.port->pin_function(p.pin) == kCcpFunction && p.port->pin_level(p.pin) != level)
            p.port->set_input_level(p.pin, level);
}

// Reads the new period from the Clock, so the Clock must have it before the system clock input
// reports the change.
void GpTimer::clock_changed() {
    const Picos p = clock_.cycle_ps();
    for (unsigned h = 0; h < 2; ++h) {
        Half& x = half_[h];
        // Skipping an unchanged period matters: re-anchoring would drop the partly elapsed clock
        // for nothing.
        if (!x.running || edge_count(h) || x.time.period() == p) continue;
        const std::uint64_t elapsed = x.time.steps(clock_.now());
        if (elapsed > x.start) continue;  // the time-out is due now; its reload takes the new rate
        // From start 999 with 500 clocks gone, the new anchor begins at 499. `load` stays, so an
        // up count still reads correctly.
        x.start -= elapsed;
        x.time.start(clock_.now(), p, 0);
        schedule_timeout(h);
        schedule_match(h);
    }
}

void GpTimer::set_ris(std::uint32_t bits) {
    ris_ |= bits;
    update_irq();
}

// Must follow each change of ris_ or imr_. The sink is called just when a half's level differs
// from the one last sent, so a second status bit on a raised line causes no call.
void GpTimer::update_irq() {
    for (unsigned h = 0; h < 2; ++h) {
        const bool level = (ris_ & imr_ & (kHalfBits << (8 * h))) != 0;
        if (level == line_[h]) continue;
        line_[h] = level;
        irq_.set_irq_level(device_irq_ + h, level);
    }
}

// ---- registers ----------------------------------------------------------------------------

std::uint32_t GpTimer::read_half(unsigned h, bool live) const {
    // After a stop the register shows the frozen count instead of the captured one.
    const bool captured = !live && edge_time(h) && half_[h].running;
    const std::uint64_t v = captured ? half_[h].captured : value_of(h);
    return static_cast<std::uint32_t>(v);
}

std::uint32_t GpTimer::peek_count(std::uint32_t offset) const {
    const bool live = offset == kTav || offset == kTbv;
    const unsigned h = (offset == kTbr || offset == kTbv) ? 1 : 0;
    if (!split()) {
        const bool captured = !live && edge_time(0) && half_[0].running;
        const std::uint64_t v = captured ? half_[0].captured : value_of(0);
        // Both words come from half 0. On a 32-bit timer the shift leaves 0 for TBR and TBV.
        return static_cast<std::uint32_t>(h == 0 ? v : v >> 32);
    }
    return read_half(h, live);
}

// Reported values are still stored. The new configuration changes how the load is put together, so
// stopped halves are loaded afresh and lose a frozen count.
void GpTimer::store_cfg(std::uint32_t value) {
    if (half_[0].running || half_[1].running) report("CFG stored while TAEN = 1");
    cfg_ = value;
    if (cfg_ == kCfgRtc) {
        report("CFG = 1: the real-time clock is not modelled");
    } else if (cfg_ != kCfgFull && cfg_ != kCfgSplit) {
        report("CFG = " + std::to_string(cfg_) + " is reserved; counted as the full-width timer");
    }
    for (unsigned h = 0; h < 2; ++h)
        if (!half_[h].running) half_[h].held = half_[h].load = load_value(h);
}

void GpTimer::store_mr(unsigned h, std::uint32_t value) {
    std::uint32_t& reg = h == 0 ? tamr_ : tbmr_;
    const std::uint32_t old = reg;
    if (half_[h].running && ModeBits::extract(old) != ModeBits::extract(value))
        report(std::string(h == 0 ? "TAMR stored while TAEN = 1" : "TBMR stored while TBEN = 1") +
               "; applies at the next reload");
    reg = value;
    // Turning MIE on or off adds or removes the match event within the current period.
    // schedule_match() reads the mode register, so `reg` must be assigned first.
    if (half_[h].running && ((old ^ value) & kMie) != 0) schedule_match(h);
}

void GpTimer::store_ctl(std::uint32_t value) {
    const std::uint32_t old = ctl_;
    // Stored before start() runs, because driving the output and selecting edges read ctl_.
    ctl_ = value;
    for (unsigned h = 0; h < 2; ++h) {
        const std::uint32_t en = kTaen << (8 * h);
        const bool was = (old & en) != 0;
        const bool on = (value & en) != 0;
        if (on && !was) start(h);  // a start that does not count keeps TnEN as stored
        if (!on && was) stop(h);
        // An inversion change moves the pin at once, without waiting for the next PWM edge.
        if (((old ^ value) & (kTapwml << (8 * h))) != 0 && pwm(h)) drive_pins(h);
    }
}

// The register is updated in any case; what follows decides when it counts. A new match value
// moves the event in the current period, while a new load waits for on_timeout() if the half is
// running.
void GpTimer::store_load(std::uint32_t offset, std::uint32_t value, std::uint32_t /*lanes*/) {
    unsigned h = 0;
    switch (offset) {
    case kTailr: tailr_ = value; break;
    case kTbilr: tbilr_ = value; h = 1; break;
    case kTamatchr: tamatchr_ = value; break;
    case kTbmatchr: tbmatchr_ = value; h = 1; break;
    case kTapr: tapr_ = value; break;
    case kTbpr: tbpr_ = value; h = 1; break;
    case kTapmr: tapmr_ = value; break;
    case kTbpmr: tbpmr_ = value; h = 1; break;
    default: return;
    }
    // In full width Timer B's registers can only affect the count of half 0.
    if (!split()) h = 0;
    Half& x = half_[h];
    const bool is_match = offset == kTamatchr || offset == kTbmatchr || offset == kTapmr || offset == kTbpmr;
    if (is_match) {
        if (x.running) schedule_match(h);
        return;
    }
    // Storing a load or prescaler into a stopped half replaces its frozen count, so the next start
    // begins from the new load.
    if (!x.running) x.held = x.load = load_value(h);
}

}  // namespace board
