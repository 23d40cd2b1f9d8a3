#include "devices/timer.hpp"

#include <array>
#include <utility>

#include "devices/sysctl.hpp"
#include "platform.hpp"

namespace board {

namespace {

constexpr std::array<const char*, 32> kCtlBits = {"TAEN", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "TBEN"};
constexpr std::array<const char*, 32> kRisBits = {"TATORIS"};

constexpr Register kRegisters[] = {
    {GpTimer::kCfg, "CFG"},
    {GpTimer::kTamr, "TAMR"},
    {GpTimer::kTbmr, "TBMR"},
    {GpTimer::kCtl, "CTL", Access::ReadWrite, 1, Store::Merge, kCtlBits.data()},
    {GpTimer::kImr, "IMR"},
    {GpTimer::kRis, "RIS", Access::ReadOnly, 1, Store::Merge, kRisBits.data()},
    {GpTimer::kMis, "MIS", Access::ReadOnly, 1, Store::Merge, kRisBits.data()},
    {GpTimer::kIcr, "ICR", Access::WriteOnly, 1, Store::Lanes},
    {GpTimer::kTailr, "TAILR"},
    {GpTimer::kTar, "TAR", Access::ReadOnly},
    {GpTimer::kTav, "TAV", Access::ReadOnly},
};

using CfgValue = Field<0, 3>;
using TamrValid = Field<0, 12>;

}  // namespace

GpTimer::GpTimer(Clock& clock, IrqSink& irq, unsigned device_irq, std::string name)
    : Device(clock), clock_(clock), irq_(irq), device_irq_(device_irq), name_(std::move(name)),
      timeout_(clock, [this] { on_timeout(); }) {
    sysclk_.on_change([this] { clock_changed(); });
    reset();
}

GpTimer::GpTimer(BuildContext& context, const BlockEntry& entry)
    : GpTimer(context.clock(), context.irq(), static_cast<unsigned>(entry.irq), std::string(entry.name)) {
    sysclk_.connect(context.sysctl().sysclk());
}

std::span<const Register> GpTimer::register_table() { return kRegisters; }

void GpTimer::visit_state(StateVisitor& v) {
    v("cfg", cfg_);
    v("tamr", tamr_);
    v("tbmr", tbmr_);
    v("ctl", ctl_);
    v("imr", imr_);
    v("ris", ris_);
    v("tailr", tailr_);
    v("running", running_);
    v("anchor", anchor_);
    v("period", period_);
    v("start_count", start_count_);
    v("held", held_);
    v("load", load_);
    v("timeout", timeout_);
    v("line", line_);
}

void GpTimer::reset() {
    timeout_.cancel();
    cfg_ = tamr_ = tbmr_ = ctl_ = imr_ = ris_ = 0;
    tailr_ = 0xFFFFFFFF;
    running_ = false;
    anchor_ = period_ = 0;
    start_count_ = held_ = load_ = 0xFFFFFFFF;
    update_irq();
}

void GpTimer::add_timeout_listener(std::function<void(Picos)> listener) { listeners_.push_back(std::move(listener)); }

bool GpTimer::read_is_stable(std::uint32_t offset) const {
    const std::uint32_t aligned = offset & ~3u;
    return aligned != kTar && aligned != kTav;
}

std::uint32_t GpTimer::remaining() const {
    if (!running_) return held_;
    const std::uint64_t elapsed = (clock_.now() - anchor_) / period_;
    return elapsed >= start_count_ ? 0 : static_cast<std::uint32_t>(start_count_ - elapsed);
}

std::uint32_t GpTimer::count() const {
    const std::uint32_t r = remaining();
    return (tamr_ & kTacdir) ? load_ - r : r;
}

Picos GpTimer::next_timeout() const {
    return running_ ? anchor_ + (static_cast<Picos>(start_count_) + 1) * period_ : kNever;
}

void GpTimer::schedule() {
    timeout_.at(anchor_ + (static_cast<Picos>(start_count_) + 1) * period_);
}

void GpTimer::start() {
    if (mode() != kModeOneShot && mode() != kModePeriodic) {
        report("TAEN set with TAMR mode " + std::to_string(mode()) +
                                          " (only one-shot and periodic are modelled); the timer does not count");
        return;
    }
    running_ = true;
    anchor_ = clock_.now();
    period_ = clock_.cycle_ps();
    start_count_ = held_;
    schedule();
}

void GpTimer::stop() {
    if (!running_) return;
    held_ = remaining();
    timeout_.cancel();
    running_ = false;
}

void GpTimer::on_timeout() {
    ris_ |= kTaTo;
    update_irq();
    const Picos now = clock_.now();
    for (const auto& l : listeners_) l(now);
    // Reload; a one-shot timer (or one whose mode was changed to one that
    // does not count) stops with the counter holding TAILR.
    load_ = tailr_;
    if (mode() == kModePeriodic) {
        start_count_ = tailr_;
        anchor_ = now;
        period_ = clock_.cycle_ps();
        schedule();
    } else {
        running_ = false;
        held_ = tailr_;
        ctl_ &= ~kTaen;
    }
}

void GpTimer::clock_changed() {
    if (!running_) return;
    const Picos p = clock_.cycle_ps();
    if (p == period_) return;
    const std::uint64_t elapsed = (clock_.now() - anchor_) / period_;
    if (elapsed > start_count_) return;  // the time-out is due now; its reload takes the new rate
    start_count_ = static_cast<std::uint32_t>(start_count_ - elapsed);
    anchor_ = clock_.now();
    period_ = p;
    schedule();
}

void GpTimer::update_irq() {
    const bool level = (ris_ & imr_ & kTaTo) != 0;
    if (level == line_) return;
    line_ = level;
    irq_.set_irq_level(device_irq_, level);
}

std::uint32_t GpTimer::peek_reg(std::uint32_t offset) const {
    switch (offset) {
    case kCfg: return cfg_;
    case kTamr: return tamr_;
    case kTbmr: return tbmr_;
    case kCtl: return ctl_;
    case kImr: return imr_;
    case kRis: return ris_;
    case kMis: return ris_ & imr_;
    case kTailr: return tailr_;
    case kTar:
    case kTav: return count();
    default: return 0;  // ICR reads 0; Timer B and the rest are not modelled
    }
}

void GpTimer::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t /*lanes*/) {
    switch (offset) {
    case kCfg:
        if (running_) report("CFG stored while TAEN = 1");
        cfg_ = CfgValue::extract(value);
        if (cfg_ != 0)
            report("CFG = " + std::to_string(cfg_) +
                                              ": only the full-width 32-bit timer is modelled");
        break;
    case kTamr:
        if (running_) report("TAMR stored while TAEN = 1; applies at the next reload");
        tamr_ = TamrValid::extract(value);
        break;
    case kTbmr:
        tbmr_ = TamrValid::extract(value);
        if (tbmr_ != 0) report("TBMR = " + std::to_string(tbmr_) + ": Timer B is not modelled");
        break;
    case kCtl: {
        const bool was = (ctl_ & kTaen) != 0;
        ctl_ = value & 0xFFFFu;
        const bool on = (ctl_ & kTaen) != 0;
        if (on && !was) start();
        if (!on && was) stop();
        break;
    }
    case kImr:
        imr_ = value & 0x00010F1Fu;
        update_irq();
        break;
    case kIcr:
        ris_ &= ~value;
        update_irq();
        break;
    case kTailr:
        tailr_ = value;
        if (!running_) held_ = load_ = value;
        break;
    default: break;  // RIS, MIS, TAR, TAV read-only; the rest not modelled
    }
}

}  // namespace board
