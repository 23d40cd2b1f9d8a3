/*
 * Models a down counter without ticking it: the count is worked out from the time since an anchor,
 * and one scheduled event stands for the moment it runs out. Stores to LOAD, CTL and ICR pass the
 * lock and then WDT1's busy window before they change anything; those that start the count anew
 * move the anchor and re-arm the event. The two instances point at each other so that either can
 * work out the level of their shared interrupt line.
 */
#include "devices/watchdog.hpp"

#include <array>
#include <string>

#include "core/scs.hpp"
#include "devices/sysctl.hpp"
#include "core/build.hpp"

namespace board {

namespace {

constexpr std::array<const char*, 32> kCtlBits = {"INTEN", "RESEN", "INTTYPE", nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "WRC"};
constexpr std::array<const char*, 32> kRisBits = {"WDTRIS"};

// Rounds to the nearest picosecond: 66 MHz gives 15152, not 15151. A stopped source gives 0, which
// value() and schedule() take as a count standing still.
Picos period_of(std::uint64_t hz) { return hz == 0 ? 0 : (kPicosPerSecond + hz / 2) / hz; }

}  // namespace

std::span<const Register> Watchdog::register_table() {
    static constexpr Register kRegisters[] = {
        {.offset = kLoad, .name = "LOAD", .reset = 0xFFFFFFFF, .field = reg_field(&Watchdog::load_),
         .write = reg_write<&Watchdog::store_load>()},
        {.offset = kValue, .name = "VALUE", .access = Access::ReadOnly, .reset = 0xFFFFFFFF, .stable = false,
         .peek = reg_peek<&Watchdog::value>()},
        {.offset = kCtl, .name = "CTL", .bits = kCtlBits.data(), .reset = Wrc::mask, .writable = IntEn::mask | ResEn::mask | IntType::mask,
         .stable = false, .field = reg_field(&Watchdog::ctl_), .peek = reg_peek<&Watchdog::peek_ctl>(),
         .write = reg_write<&Watchdog::store_ctl>()},
        {.offset = kIcr, .name = "ICR", .access = Access::WriteOnly, .write = reg_write<&Watchdog::store_icr>()},
        {.offset = kRis, .name = "RIS", .access = Access::ReadOnly, .bits = kRisBits.data(), .stable = false,
         .field = reg_field(&Watchdog::ris_)},
        {.offset = kMis, .name = "MIS", .access = Access::ReadOnly, .bits = kRisBits.data(), .stable = false,
         .peek = reg_peek<&Watchdog::peek_mis>()},
        {.offset = kTest, .name = "TEST", .writable = Stall::mask, .field = reg_field(&Watchdog::test_),
         .write = reg_write<&Watchdog::store_test>()},
        {.offset = kLock, .name = "LOCK", .peek = reg_peek<&Watchdog::peek_lock>(), .write = reg_write<&Watchdog::store_lock>()},
    };
    return kRegisters;
}

Watchdog::Watchdog(BuildContext& context, const BlockEntry& entry)
    : Device(context.clock()), clock_(context.clock()), scs_(context.scs()), context_(context),
      instance_(entry.instance), irq_(entry.irq), timeout_(context.clock(), [this] { on_timeout(); }) {
    source_.connect(instance_ == 0 ? context.sysctl().sysclk() : context.sysctl().piosc());
    source_.on_change([this] {
        if (!IntEn::test(ctl_)) {
            period_ = clock_period();
            return;
        }
        // The count must be read under the old period before the new one replaces it. The anchor
        // then moves so that the count goes on from the same value: with LOAD 1000 and 400 left,
        // it lies 600 new periods back.
        const std::uint32_t v = value();
        period_ = clock_period();
        anchor_ = clock_.now() - static_cast<Picos>(load_ - v) * period_;
        schedule();
    });
    if (instance_ == 1) {
        // One interrupt line for both: WDT0 is built first and drives it.
        auto& first = static_cast<Watchdog&>(context.block("wdt0"));
        // Paired both ways, since a change in either has to recompute the common level. This comes
        // before reset(), which already drives the line.
        first.pair_with(*this);
        pair_with(first);
        irq_ = first.irq_;
    }
    reset();
}

Picos Watchdog::clock_period() const { return period_of(source_.hz()); }

void Watchdog::visit_state(StateVisitor& v) {
    visit_registers(v);
    v("period", period_);
    v("anchor", anchor_);
    v("busy_until", busy_until_);
    v("lock", lock_);
    v("timeout", timeout_);
}

void Watchdog::reset() {
    timeout_.cancel();
    reset_registers();
    lock_ = 0;
    busy_until_ = 0;
    anchor_ = clock_.now();
    period_ = clock_period();
    if (irq_ >= 0) update_line();
}

// Counts whole periods since the anchor: with LOAD 1000 and a period of 62500 ps, 25,000,000 ps
// make 400 steps and a count of 600. Comparing before the narrowing cast makes a long elapsed time
// read 0 instead of wrapping.
std::uint32_t Watchdog::value() const {
    if (!IntEn::test(ctl_) || period_ == 0) return load_;
    const Picos steps = (clock_.now() - anchor_) / period_;
    return steps >= load_ ? 0 : load_ - static_cast<std::uint32_t>(steps);
}

std::uint32_t Watchdog::peek_ctl() const {
    const bool ready = instance_ == 0 || clock_.now() >= busy_until_;
    return (ctl_ & ~Wrc::mask) | (ready ? Wrc::mask : 0u);
}

// A taken store to WDT1 opens the busy window as a side effect, so callers that honour the lock
// test it first: a refused store then leaves WRC alone.
bool Watchdog::store_taken(std::string_view reg) {
    if (instance_ == 0) return true;
    if (clock_.now() < busy_until_) {
        report("store to " + std::string(reg) + " while WRC = 0 (the previous store is under way; ignored)");
        return false;
    }
    const std::uint64_t hz = source_.hz();
    // Rounded up so that WRC does not return early; 3 clocks at 16 MHz are 187500 ps.
    busy_until_ = clock_.now() + (hz == 0 ? 0 : (kWriteClocks * kPicosPerSecond + hz - 1) / hz);
    return true;
}

void Watchdog::restart() {
    anchor_ = clock_.now();
    schedule();
}

void Watchdog::schedule() {
    timeout_.cancel();
    if (!IntEn::test(ctl_) || period_ == 0) return;
    // A distance of zero would let on_timeout() re-arm itself at the same instant, with time never
    // moving on.
    const std::uint32_t steps = load_ == 0 ? 1 : load_;
    timeout_.at(anchor_ + static_cast<Picos>(steps) * period_);
}

void Watchdog::on_timeout() {
    // RIS still set here means that no ICR store was taken since the last time-out. The handler
    // carries on after asking for the reset, so the count is re-armed in this case too.
    if (ris_ != 0 && ResEn::test(ctl_)) {
        context_.request_system_reset(instance_ == 0 ? SysCtl::kResetWdt0 : SysCtl::kResetWdt1,
                                      std::string(name()) + " reset the system (second time-out)");
    }
    ris_ = 1;
    if (IntType::test(ctl_)) scs_.set_pending(exc::kNmi);
    update_line();
    restart();
}

// Must run after every change to RIS, INTEN or INTTYPE, as interrupt() depends on all three. A
// negative irq_ means there is no line to drive.
void Watchdog::update_line() {
    bool high = interrupt();
    if (other_ != nullptr) high = high || other_->interrupt();
    if (irq_ >= 0) context_.irq().set_irq_level(static_cast<unsigned>(irq_), high);
}

void Watchdog::store_load(std::uint32_t value) {
    if (locked() || !store_taken("LOAD")) return;
    load_ = value;
    if (IntEn::test(ctl_)) restart();
}

void Watchdog::store_ctl(std::uint32_t value) {
    if (locked() || !store_taken("CTL")) return;
    const bool was_on = IntEn::test(ctl_);
    ctl_ = value | (ctl_ & IntEn::mask) | Wrc::mask;  // INTEN stays once set
    // Only the change from off to on starts the count; storing CTL again while it runs does not
    // put off the time-out.
    if (!was_on && IntEn::test(ctl_)) restart();
    update_line();
}

void Watchdog::store_icr(std::uint32_t /*value*/) {
    if (locked() || !store_taken("ICR")) return;
    ris_ = 0;
    update_line();
    if (IntEn::test(ctl_)) restart();
}

void Watchdog::store_test(std::uint32_t value) {
    if (!store_taken("TEST")) return;
    test_ = value;
}

void Watchdog::store_lock(std::uint32_t value) {
    if (!store_taken("LOCK")) return;
    lock_ = value == kUnlockKey ? 0u : 1u;
}

}  // namespace board
