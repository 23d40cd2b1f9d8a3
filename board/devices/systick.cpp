/*
 * Models a 24-bit style count-down timer without stepping it: a DownCounter works out the count
 * from the current time, and one clock event marks the next zero. Control, reload and clock
 * changes sample the count, change the state and restart from the sample. At zero the handler sets
 * COUNT, may pend the exception and restarts from 0.
 */
#include "devices/systick.hpp"

#include <array>

#include "core/scs.hpp"
#include "devices/sysctl.hpp"
#include "core/build.hpp"

namespace board {

namespace {

// The index is the bit number, so COUNT is bit 16; entries after it are null.
constexpr std::array<const char*, 32> kCtrlBits = {"ENABLE", "TICKINT", "CLKSOURCE", nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr, "COUNT"};

}  // namespace

std::span<const Register> SysTick::register_table() {
    static constexpr Register kRegisters[] = {
        // A load clears COUNT.
        {.offset = kCtrl, .name = "STCTRL", .bits = kCtrlBits.data(),
         .writable = Enable::mask | TickInt::mask | ClkSource::mask, .stable = false,
         .field = reg_field(&SysTick::ctrl_), .read = reg_read<&SysTick::load_ctrl>(),
         .write = reg_write<&SysTick::store_ctrl>()},
        {.offset = kReload, .name = "STRELOAD", .writable = Value::mask, .field = reg_field(&SysTick::reload_),
         .write = reg_write<&SysTick::store_reload>()},
        // The running count; any store clears it.
        {.offset = kCurrent, .name = "STCURRENT", .stable = false, .peek = reg_peek<&SysTick::count>(),
         .write = reg_write<&SysTick::store_current>()},
        {.offset = kCalib, .name = "STCALIB", .access = Access::ReadOnly},
    };
    return kRegisters;
}

SysTick::SysTick(Clock& clock, Scs& scs, ClockSource& sysclk, ClockSource& piosc)
    : Device(clock), clock_(clock), scs_(scs), zero_(clock, [this] { on_zero(); }) {
    sysclk_.connect(sysclk);
    piosc_.connect(piosc);
    sysclk_.on_change([this] {
        // The counter still runs at its old period here, so the count is taken first and then
        // carried on at the new rate.
        if (running() && ClkSource::test(ctrl_)) restart(count());
    });
    reset();
}

SysTick::SysTick(BuildContext& context, const BlockEntry& /*entry*/)
    : SysTick(context.clock(), context.scs(), context.sysctl().sysclk(), context.sysctl().piosc()) {}

void SysTick::visit_state(StateVisitor& v) {
    visit_registers(v);
    counter_.visit_state(v);
    v("zero", zero_);
}

void SysTick::reset() {
    zero_.cancel();
    reset_registers();
    counter_ = DownCounter{};
}

Picos SysTick::source_period() const {
    if (ClkSource::test(ctrl_)) return clock_.cycle_ps();
    const std::uint64_t hz = piosc_.hz() / 4;
    // Adding hz / 2 rounds to nearest: 4 MHz gives 250,000 ps. A stopped source gives 0 instead of
    // a division by zero.
    return hz == 0 ? 0 : (kPicosPerSecond + hz / 2) / hz;
}

std::uint32_t SysTick::count() const { return counter_.value(clock_.now(), reload_); }

void SysTick::restart(std::uint32_t value) {
    // Cancelling first keeps at most one zero event pending, also when the timer is now disabled.
    zero_.cancel();
    if (!Enable::test(ctrl_)) {
        counter_.hold(value);
        return;
    }
    counter_.start(clock_.now(), source_period(), value);
    const Picos zero = counter_.next_zero(reload_);
    // With no zero ahead, nothing is scheduled.
    if (zero != kNever) zero_.at(zero);
}

void SysTick::on_zero() {
    ctrl_ |= CountFlag::mask;
    if (TickInt::test(ctrl_)) scs_.set_pending(exc::kSysTick);
    restart(0);
}

std::uint32_t SysTick::load_ctrl() {
    // Copied before clearing, so the load that clears COUNT still returns it.
    const std::uint32_t v = ctrl_;
    ctrl_ &= ~CountFlag::mask;
    return v;
}

void SysTick::store_ctrl(std::uint32_t value) {
    const std::uint32_t now_count = count();
    ctrl_ = value;
    restart(now_count);
}

void SysTick::store_reload(std::uint32_t value) {
    // count() depends on reload_, so it is read before the new value goes in.
    const std::uint32_t now_count = count();
    reload_ = value;
    if (running()) restart(now_count);
}

void SysTick::store_current(std::uint32_t /*value*/) {
    ctrl_ &= ~CountFlag::mask;
    restart(0);
}

}  // namespace board
