/*
 * Models an analog-to-digital converter whose four sequencers each run a programmed list of steps
 * and put 12-bit results into a FIFO of their own. A PSSI write, a timer time-out or the "always"
 * setting in EMUX ends up in trigger(), which marks sequencers in waiting_; start_next() picks one
 * of them by SSPRI priority. One sequencer converts at a time, held in busy_, and the step_done_
 * event calls on_step() at the end of each of its steps until the sequence is over. Interrupt
 * lines follow ris_ and im_ through update_irq(), which has to run after either changes.
 */
#include "devices/adc.hpp"

#include <algorithm>
#include <cmath>

#include "devices/gpio.hpp"
#include "devices/timer.hpp"
#include "core/build.hpp"

namespace board {

namespace {

constexpr std::array<const char*, 32> kActssBits = {"ASEN0", "ASEN1", "ASEN2", "ASEN3", nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr, "BUSY"};
constexpr std::array<const char*, 32> kRisBits = {"INR0", "INR1", "INR2", "INR3"};
constexpr std::array<const char*, 32> kFstatBits = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, "EMPTY", nullptr, nullptr, nullptr, "FULL"};

// Bits of reported_: each of these messages is given once, then held back until reset() clears the
// bit.
constexpr std::uint32_t kReportDiff = 1, kReportAin = 2, kReportAmsel = 4;

// One sequencer's four registers, as a table fragment.
#define ADC_SEQUENCER(n)                                                                                            \
    {.offset = Adc::seq_offset(n, Adc::kSsmux), .name = "SSMUX" #n, .peek = reg_peek<&Adc::peek_ssmux>(),          \
     .write = reg_write<&Adc::store_ssmux>()},                                                                     \
        {.offset = Adc::seq_offset(n, Adc::kSsctl), .name = "SSCTL" #n, .peek = reg_peek<&Adc::peek_ssctl>(),      \
         .write = reg_write<&Adc::store_ssctl>()},                                                                 \
        {.offset = Adc::seq_offset(n, Adc::kSsfifo), .name = "SSFIFO" #n, .access = Access::ReadOnly,              \
         .stable = false, .peek = reg_peek<&Adc::peek_ssfifo>(), .read = reg_read<&Adc::load_ssfifo>()},          \
        {.offset = Adc::seq_offset(n, Adc::kSsfstat), .name = "SSFSTAT" #n, .access = Access::ReadOnly,            \
         .bits = kFstatBits.data(), .reset = Adc::Empty::mask, .stable = false,                                    \
         .peek = reg_peek<&Adc::peek_ssfstat>()}

}  // namespace

// RIS and ISC are both backed by ris_, so a one written to ISC clears the raw status that RIS
// shows. SSFIFO has separate peek and read functions because a read takes the result out of the
// FIFO and a peek must not.
std::span<const Register> Adc::register_table() {
    static constexpr Register kRegisters[] = {
        {.offset = kActss, .name = "ACTSS", .bits = kActssBits.data(), .writable = 0xF, .stable = false,
         .field = reg_field(&Adc::actss_), .peek = reg_peek<&Adc::peek_actss>(),
         .write = reg_write<&Adc::store_actss>()},
        {.offset = kRis, .name = "RIS", .access = Access::ReadOnly, .bits = kRisBits.data(), .stable = false,
         .field = reg_field(&Adc::ris_)},
        {.offset = kIm, .name = "IM", .writable = 0xF, .field = reg_field(&Adc::im_),
         .then = reg_then<&Adc::then_irq>()},
        {.offset = kIsc, .name = "ISC", .store = Store::Lanes, .bits = kRisBits.data(), .writable = 0, .w1c = 0xF,
         .stable = false, .field = reg_field(&Adc::ris_), .peek = reg_peek<&Adc::peek_isc>(),
         .then = reg_then<&Adc::then_irq>()},
        {.offset = kOstat, .name = "OSTAT", .store = Store::Lanes, .writable = 0, .w1c = 0xF, .stable = false,
         .field = reg_field(&Adc::ostat_)},
        {.offset = kEmux, .name = "EMUX", .writable = 0xFFFF, .field = reg_field(&Adc::emux_),
         .write = reg_write<&Adc::store_emux>()},
        {.offset = kUstat, .name = "USTAT", .store = Store::Lanes, .writable = 0, .w1c = 0xF, .stable = false,
         .field = reg_field(&Adc::ustat_)},
        {.offset = kSspri, .name = "SSPRI", .reset = 0x3210, .writable = 0x3333, .field = reg_field(&Adc::sspri_)},
        {.offset = kPssi, .name = "PSSI", .access = Access::WriteOnly, .write = reg_write<&Adc::store_pssi>()},
        {.offset = kSac, .name = "SAC", .writable = 0x7, .field = reg_field(&Adc::sac_)},
        {.offset = kCtl, .name = "CTL", .writable = 0x1, .field = reg_field(&Adc::ctl_)},
        ADC_SEQUENCER(0),
        ADC_SEQUENCER(1),
        ADC_SEQUENCER(2),
        ADC_SEQUENCER(3),
    };
    return kRegisters;
}

#undef ADC_SEQUENCER

Adc::Adc(Clock& clock, Inputs inputs, std::string name, IrqSink* irq, unsigned first_irq)
    : Device(clock),
      clock_(clock),
      inputs_(inputs),
      name_(std::move(name)),
      irq_(irq),
      first_irq_(first_irq),
      step_done_(clock, [this] { on_step(); }) {
    reset();
}

namespace {
// Fills in ports B, D and E only, at their letter's index (B is 1, D is 3, E is 4), which is how
// sample() looks them up.
Adc::Inputs inputs_of(BuildContext& context) {
    Adc::Inputs in;
    for (char port : {'B', 'D', 'E'}) in.ports[static_cast<unsigned>(port - 'A')] = &context.gpio(port);
    in.scenario = &context.scenario();
    return in;
}
}  // namespace

Adc::Adc(BuildContext& context, const BlockEntry& entry)
    : Adc(context.clock(), inputs_of(context), std::string(entry.name), &context.irq(),
          static_cast<unsigned>(entry.irq)) {
    // The timers' ADC trigger: each time-out of a timer A with TAOTE set.
    for (unsigned n = 0; n < 6; ++n) {
        auto* timer = dynamic_cast<GpTimer*>(&context.device("timer" + std::to_string(n)));
        if (timer == nullptr) continue;
        // The trigger enable is tested at each time-out, not here, so firmware can switch it at
        // any time. The listener keeps `this`, so the converter must stay at its address for as
        // long as the timers can call it.
        timer->add_timeout_listener([this, timer](Picos) {
            if (timer->adc_trigger()) timer_trigger();
        });
    }
}

void Adc::reset() {
    // The pending step goes first: on_step() uses busy_ as an array index and must not run once it
    // is -1.
    step_done_.cancel();
    reset_registers();
    mux_ = {};
    sctl_ = {};
    for (auto& f : fifo_) f.clear();
    head_ = {};
    tail_ = {};
    waiting_ = 0;
    busy_ = -1;
    step_ = 0;
    reported_ = 0;
    // lines_ is deliberately not cleared above: update_irq() compares against it, and so lowers at
    // the interrupt sink a line that was high before the reset.
    update_irq();
}

void Adc::visit_state(StateVisitor& v) {
    visit_registers(v);
    v("mux", mux_);
    v("sctl", sctl_);
    for (auto& f : fifo_) v("fifo", f);
    v("head", head_);
    v("tail", tail_);
    v("waiting", waiting_);
    v("busy", busy_);
    v("step", step_);
    v("lines", lines_);
    v("reported", reported_);
    // A pending step event only makes sense together with busy_ and step_, so the three are
    // visited as one state.
    v("step_done", step_done_);
}

bool Adc::read_is_stable(std::uint32_t offset) const {
    // A sequencer's registers: SSMUX and SSCTL hold still, the others move.
    if (offset >= kSeqBase && offset < kSeqBase + kSeqStride * kSequencers) {
        // The remainder drops the sequencer number, leaving the register's place within its group.
        const std::uint32_t reg = (offset - kSeqBase) % kSeqStride;
        return reg == kSsmux || reg == kSsctl;
    }
    return Device::read_is_stable(offset);
}

// Averaging takes 2^SAC conversions a step: SAC 3 makes a step eight conversions long. SAC 7 is
// treated as 6, that is 64 conversions, and on_step() caps its count the same way.
Picos Adc::step_time() const { return kConversion << std::min<std::uint32_t>(sac_, 6); }

// Gives the 12-bit code for one conversion at time t, either of the die temperature or of the pin
// behind an AIN number. A channel that does not exist, or whose pin has AMSEL clear, reads 0 with
// one message; a pin with no voltage in the scenario reads 0 silently.
std::uint32_t Adc::sample(unsigned ain, bool ts, Picos t) {
    const Scenario* sc = inputs_.scenario;
    double code = 0.0;
    if (ts) {
        const double celsius = sc != nullptr ? sc->die_temperature.at(t) : Scenario::kDefaultDieTemperature;
        // The sensor's code falls as the die warms: 25 degrees gives 122.5 * 4096 / 247.5, which
        // rounds to 2027.
        code = (147.5 - celsius) * 4096.0 / (75.0 * 3.3);
    } else {
        if (ain >= kAin.size()) {
            if ((reported_ & kReportAin) == 0) report("converting AIN" + std::to_string(ain) + ", which " + name_ +
                                                      " does not have (reads 0)");
            reported_ |= kReportAin;
            return 0;
        }
        const auto [port, pin] = kAin[ain];
        const GpioPort* gpio = inputs_.ports[static_cast<unsigned>(port - 'A')];
        // With no port attached the AMSEL test is skipped and the scenario's voltage is used
        // directly.
        if (gpio != nullptr && ((gpio->config().amsel >> pin) & 1u) == 0) {
            if ((reported_ & kReportAmsel) == 0)
                report("converting AIN" + std::to_string(ain) + " (P" + std::string(1, port) + std::to_string(pin) +
                       ") while its AMSEL bit is 0 (reads 0)");
            reported_ |= kReportAmsel;
            return 0;
        }
        double volts = 0.0;
        if (sc != nullptr)
            for (const auto& a : sc->analog)
                if (a.port == port && a.pin == pin) volts = a.volts.at(t);
        // Full scale is 3.3 V: 1.65 V gives 2048, while 3.3 V gives 4096 and is clamped to 4095
        // below.
        code = volts * 4096.0 / 3.3;
    }
    return static_cast<std::uint32_t>(std::clamp(std::lround(code), 0L, 4095L));
}

// Asks for a run of the sequencers in mask. Disabled ones are ignored, and so is the one
// converting now: its trigger is lost, not queued. Repeated triggers of a waiting sequencer merge
// into one bit. With ACTSS 0x3 and sequencer 0 busy, a mask of 0xF leaves 0x2.
void Adc::trigger(std::uint32_t mask) {
    mask &= actss_ & 0xFu;
    if (busy_ >= 0) mask &= ~(1u << static_cast<unsigned>(busy_));
    waiting_ |= mask;
    start_next();
}

void Adc::timer_trigger() {
    std::uint32_t mask = 0;
    for (unsigned n = 0; n < kSequencers; ++n)
        if (((emux_ >> (4 * n)) & 0xFu) == kEmuxTimer) mask |= 1u << n;
    trigger(mask);
}

// Starts the waiting sequencer with the lowest SSPRI field, and does nothing while one is
// converting, so callers may call it freely.
void Adc::start_next() {
    if (busy_ >= 0) return;
    // A sequencer switched off while it waited loses its turn.
    waiting_ &= actss_;
    int best = -1;
    for (unsigned n = 0; n < kSequencers; ++n) {
        if ((waiting_ & (1u << n)) == 0) continue;
        // The comparison is strict, so of two equal priorities the lower-numbered sequencer wins.
        if (best < 0 || ((sspri_ >> (4 * n)) & 3u) < ((sspri_ >> (4 * static_cast<unsigned>(best))) & 3u))
            best = static_cast<int>(n);
    }
    if (best < 0) return;
    waiting_ &= ~(1u << static_cast<unsigned>(best));
    busy_ = best;
    step_ = 0;
    // The event marks the end of the first step, so its result appears one step time from now.
    step_done_.after(step_time());
}

// Finishes the current step of the busy sequencer: converts, stores the result, raises the status
// if the step asks for it, then goes on to the next step or the next sequencer. busy_ must be a
// valid sequencer here.
void Adc::on_step() {
    const auto n = static_cast<unsigned>(busy_);
    const std::uint32_t ctl = (sctl_[n] >> (4 * step_)) & 0xFu;
    const unsigned ain = (mux_[n] >> (4 * step_)) & 0xFu;
    if (StepD::test(ctl) && (reported_ & kReportDiff) == 0) {
        report("differential step of " + name_ + " sequencer " + std::to_string(n) +
               " converted single-ended (not modelled)");
        reported_ |= kReportDiff;
    }
    // The step's conversions sampled at their starts, the mean rounded.
    const unsigned count = 1u << std::min<std::uint32_t>(sac_, 6);
    // The event comes at the end of the step, so the sampling times are counted from one step time
    // back.
    const Picos begin = clock_.now() - step_time();
    std::uint32_t sum = 0;
    for (unsigned k = 0; k < count; ++k) sum += sample(ain, StepTs::test(ctl), begin + kConversion * k);
    // Adding half the count rounds to nearest: four codes with a sum of 10 give (10 + 2) / 4 = 3.
    const auto result = static_cast<std::uint16_t>((sum + count / 2) / count);
    // A full FIFO keeps its old results; the new one is dropped, the overflow bit is set and the
    // tail stays put.
    if (fifo_[n].size() >= kDepth[n]) {
        ostat_ |= 1u << n;
    } else {
        fifo_[n].push_back(result);
        tail_[n] = (tail_[n] + 1) % kDepth[n];
    }
    if (StepIe::test(ctl)) ris_ |= 1u << n;
    // The last step the depth allows ends the sequence even without an END bit, which keeps step_
    // below kDepth.
    if (StepEnd::test(ctl) || step_ + 1 >= kDepth[n]) {
        // busy_ is released before start_next(), which would otherwise return at once. An "always"
        // sequencer queues itself again first and so competes by priority with the others waiting.
        busy_ = -1;
        if (((emux_ >> (4 * n)) & 0xFu) == kEmuxAlways && (actss_ & (1u << n)) != 0) waiting_ |= 1u << n;
        start_next();
    } else {
        ++step_;
        step_done_.after(step_time());
    }
    update_irq();
}

// Tells the sink only about lines that changed; lines_ holds the level last sent. Sequencer n
// drives interrupt first_irq_ + n.
void Adc::update_irq() {
    for (unsigned n = 0; n < kSequencers; ++n) {
        const bool level = (ris_ & im_ & (1u << n)) != 0;
        if (level == lines_[n]) continue;
        lines_[n] = level;
        if (irq_ != nullptr) irq_->set_irq_level(first_irq_ + n, level);
    }
}

// BUSY shows both while a step is converting and while a sequencer is still waiting.
std::uint32_t Adc::peek_actss() const { return actss_ | (busy_ >= 0 || waiting_ != 0 ? Busy::mask : 0u); }

void Adc::store_actss(std::uint32_t value) {
    // Only bits going from 0 to 1 count, so writing ACTSS again with the same value does not
    // trigger an "always" sequencer anew.
    const std::uint32_t enabled = value & ~actss_;
    actss_ = value;
    // A sequencer switched off finishes nothing more.
    if (busy_ >= 0 && (actss_ & (1u << static_cast<unsigned>(busy_))) == 0) {
        // The step event is cancelled along with busy_, as on_step() cannot run without a busy
        // sequencer. Results already in the FIFO stay readable.
        step_done_.cancel();
        busy_ = -1;
    }
    std::uint32_t always = 0;
    for (unsigned n = 0; n < kSequencers; ++n)
        if (((emux_ >> (4 * n)) & 0xFu) == kEmuxAlways) always |= 1u << n;
    trigger(enabled & always);
    start_next();
}

void Adc::store_emux(std::uint32_t value) {
    const std::uint32_t old = emux_;
    emux_ = value;
    std::uint32_t always = 0;
    // Only sequencers that change to "always" are triggered here; one that already had the setting
    // queues itself again at the end of each run.
    for (unsigned n = 0; n < kSequencers; ++n)
        if (((emux_ >> (4 * n)) & 0xFu) == kEmuxAlways && ((old >> (4 * n)) & 0xFu) != kEmuxAlways)
            always |= 1u << n;
    trigger(always);
}

void Adc::store_pssi(std::uint32_t value) { trigger(value & 0xFu); }

void Adc::store_ssmux(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
    auto& r = mux_[sequencer_of(offset)];
    // Four bits are kept for each step the sequencer has: depth 4 gives 0xFFFF, depth 1 gives 0xF.
    // Depth 8 is a case of its own because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t keep = kDepth[sequencer_of(offset)] == 8 ? 0xFFFFFFFFu : (1u << (4 * kDepth[sequencer_of(offset)])) - 1;
    // Bits outside `lanes` keep their old value, so a byte or halfword write changes only its own
    // steps.
    r = ((r & ~lanes) | (value & lanes)) & keep;
}

void Adc::store_ssctl(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
    auto& r = sctl_[sequencer_of(offset)];
    const std::uint32_t keep = kDepth[sequencer_of(offset)] == 8 ? 0xFFFFFFFFu : (1u << (4 * kDepth[sequencer_of(offset)])) - 1;
    // Merged and trimmed as in store_ssmux(), so no control bits exist for steps beyond the depth.
    r = ((r & ~lanes) | (value & lanes)) & keep;
}

std::uint32_t Adc::peek_ssfifo(std::uint32_t offset) const {
    const auto& f = fifo_[sequencer_of(offset)];
    return f.empty() ? 0u : f.front();
}

// Takes the oldest result out and moves the head on, wrapping at the depth. Reading an empty FIFO
// returns 0, sets the underflow bit and leaves the head alone.
std::uint32_t Adc::load_ssfifo(std::uint32_t offset) {
    const unsigned n = sequencer_of(offset);
    auto& f = fifo_[n];
    if (f.empty()) {
        ustat_ |= 1u << n;
        return 0;
    }
    const std::uint32_t v = f.front();
    f.pop_front();
    head_[n] = (head_[n] + 1) % kDepth[n];
    return v;
}

std::uint32_t Adc::peek_ssfstat(std::uint32_t offset) const {
    const unsigned n = sequencer_of(offset);
    // The tail is in bits 0-3 and the head in bits 4-7: three results stored and one read at depth
    // 4 give 0x13.
    std::uint32_t v = (tail_[n] & 0xFu) | ((head_[n] & 0xFu) << 4);
    // Head and tail are equal both when the FIFO is empty and when it is full, so the two flags
    // come from its size.
    if (fifo_[n].empty()) v |= Empty::mask;
    if (fifo_[n].size() >= kDepth[n]) v |= Full::mask;
    return v;
}

}  // namespace board
