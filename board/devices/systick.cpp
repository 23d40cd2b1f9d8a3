#include "devices/systick.hpp"

#include <array>

#include "core/scs.hpp"
#include "devices/sysctl.hpp"
#include "platform.hpp"

namespace board {

namespace {

constexpr std::array<const char*, 32> kCtrlBits = {"ENABLE", "TICKINT", "CLKSOURCE", nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr, "COUNT"};

constexpr Register kRegisters[] = {
    {SysTick::kCtrl, "STCTRL", Access::ReadWrite, 1, Store::Merge, kCtrlBits.data()},
    {SysTick::kReload, "STRELOAD"},
    {SysTick::kCurrent, "STCURRENT"},
    {SysTick::kCalib, "STCALIB", Access::ReadOnly},
};

}  // namespace

SysTick::SysTick(Clock& clock, Scs& scs, ClockSource& sysclk, ClockSource& piosc)
    : Device(clock), clock_(clock), scs_(scs), zero_(clock, [this] { on_zero(); }) {
    sysclk_.connect(sysclk);
    piosc_.connect(piosc);
    sysclk_.on_change([this] {
        if (running() && ClkSource::test(ctrl_)) restart(count());
    });
    reset();
}

SysTick::SysTick(BuildContext& context, const BlockEntry& /*entry*/)
    : SysTick(context.clock(), context.scs(), context.sysctl().sysclk(), context.sysctl().piosc()) {}

std::span<const Register> SysTick::register_table() { return kRegisters; }

void SysTick::visit_state(StateVisitor& v) {
    v("ctrl", ctrl_);
    v("reload", reload_);
    v("anchor", anchor_);
    v("period", period_);
    v("anchor_count", anchor_count_);
    v("held", held_);
    v("zero", zero_);
}

void SysTick::reset() {
    zero_.cancel();
    ctrl_ = reload_ = 0;
    anchor_ = period_ = 0;
    anchor_count_ = held_ = 0;
}

Picos SysTick::source_period() const {
    if (ClkSource::test(ctrl_)) return clock_.cycle_ps();
    const std::uint64_t hz = piosc_.hz() / 4;
    return hz == 0 ? 0 : (kPicosPerSecond + hz / 2) / hz;
}

std::uint32_t SysTick::count() const {
    if (period_ == 0) return held_;
    const std::uint64_t k = (clock_.now() - anchor_) / period_;  // clocks since the anchor
    if (k <= anchor_count_) return static_cast<std::uint32_t>(anchor_count_ - k);
    if (reload_ == 0) return 0;
    const std::uint64_t after = (k - anchor_count_ - 1) % (static_cast<std::uint64_t>(reload_) + 1);
    return static_cast<std::uint32_t>(reload_ - after);
}

void SysTick::restart(std::uint32_t value) {
    zero_.cancel();
    if (!Enable::test(ctrl_)) {
        period_ = 0;
        held_ = value;
        return;
    }
    period_ = source_period();
    anchor_ = clock_.now();
    anchor_count_ = value;
    if (period_ == 0) {
        held_ = value;
        return;
    }
    if (value > 0) {
        zero_.at(anchor_ + static_cast<Picos>(value) * period_);
    } else if (reload_ > 0) {
        zero_.at(anchor_ + (static_cast<Picos>(reload_) + 1) * period_);
    }
}

void SysTick::on_zero() {
    ctrl_ |= CountFlag::mask;
    if (TickInt::test(ctrl_)) scs_.set_pending(exc::kSysTick);
    restart(0);
}

std::uint32_t SysTick::peek_reg(std::uint32_t offset) const {
    switch (offset) {
    case kCtrl: return ctrl_;
    case kReload: return reload_;
    case kCurrent: return count();
    default: return 0;  // STCALIB
    }
}

std::uint32_t SysTick::read_reg(std::uint32_t offset) {
    const std::uint32_t v = peek_reg(offset);
    if (offset == kCtrl) ctrl_ &= ~CountFlag::mask;
    return v;
}

void SysTick::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t /*lanes*/) {
    switch (offset) {
    case kCtrl: {
        const std::uint32_t now_count = count();
        ctrl_ = (ctrl_ & CountFlag::mask) | (value & (Enable::mask | TickInt::mask | ClkSource::mask));
        restart(now_count);
        break;
    }
    case kReload: {
        const std::uint32_t now_count = count();
        reload_ = Value::extract(value);
        if (running()) restart(now_count);
        break;
    }
    case kCurrent:
        ctrl_ &= ~CountFlag::mask;
        restart(0);
        break;
    default: break;
    }
}

}  // namespace board
