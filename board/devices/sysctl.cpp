#include "devices/sysctl.hpp"

#include <cstdio>
#include <utility>

#include "platform.hpp"

namespace board {

namespace {

Picos period_of(std::uint64_t hz) { return (kPicosPerSecond + hz / 2) / hz; }


constexpr std::array<const char*, 32> kRisBits = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "PLLLRIS"};
constexpr std::array<const char*, 32> kPllStatBits = {"LOCK"};
// One bit per instance (run-mode clock gates, presence and ready bits).
constexpr std::array<const char*, 32> kPorts = {"A", "B", "C", "D", "E", "F"};
constexpr std::array<const char*, 32> kInstances = {"0", "1", "2", "3", "4", "5", "6", "7"};
constexpr Access RO = Access::ReadOnly, RW = Access::ReadWrite;
constexpr Store M = Store::Merge;

constexpr Register kRegisters[] = {
    {SysCtl::kRis, "RIS", RO, 1, M, kRisBits.data()},
    {SysCtl::kMisc, "MISC", RW, 1, Store::Lanes},
    {SysCtl::kRcc, "RCC"},
    {SysCtl::kRcc2, "RCC2"},
    {SysCtl::kPllFreq0, "PLLFREQ0"},
    {SysCtl::kPllFreq1, "PLLFREQ1"},
    {SysCtl::kPllStat, "PLLSTAT", RO, 1, M, kPllStatBits.data()},
    {SysCtl::kPpBase + 0x04, "PPTIMER", RO, 1, M, kInstances.data()},
    {SysCtl::kPpBase + 0x08, "PPGPIO", RO, 1, M, kPorts.data()},
    {SysCtl::kPpBase + 0x18, "PPUART", RO, 1, M, kInstances.data()},
    {SysCtl::kPpBase + 0x20, "PPI2C", RO, 1, M, kInstances.data()},
    {SysCtl::kPpBase + 0x5C, "PPWTIMER", RO, 1, M, kInstances.data()},
    {SysCtl::kPpBase + 0x40, "PPPWM", RO, 1, M, kInstances.data()},
    {SysCtl::kRcgcBase + 0x04, "RCGCTIMER", RW, 1, M, kInstances.data()},
    {SysCtl::kRcgcBase + 0x08, "RCGCGPIO", RW, 1, M, kPorts.data()},
    {SysCtl::kRcgcBase + 0x18, "RCGCUART", RW, 1, M, kInstances.data()},
    {SysCtl::kRcgcBase + 0x20, "RCGCI2C", RW, 1, M, kInstances.data()},
    {SysCtl::kRcgcBase + 0x5C, "RCGCWTIMER", RW, 1, M, kInstances.data()},
    {SysCtl::kRcgcBase + 0x40, "RCGCPWM", RW, 1, M, kInstances.data()},
    {SysCtl::kPrBase + 0x04, "PRTIMER", RO, 1, M, kInstances.data()},
    {SysCtl::kPrBase + 0x08, "PRGPIO", RO, 1, M, kPorts.data()},
    {SysCtl::kPrBase + 0x18, "PRUART", RO, 1, M, kInstances.data()},
    {SysCtl::kPrBase + 0x20, "PRI2C", RO, 1, M, kInstances.data()},
    {SysCtl::kPrBase + 0x5C, "PRWTIMER", RO, 1, M, kInstances.data()},
    {SysCtl::kPrBase + 0x40, "PRPWM", RO, 1, M, kInstances.data()},
};

using RccMoscDis = Bit<0>;
using RccIoscDis = Bit<1>;
using RccOscSrc = Field<4, 2>;
using RccXtal = Field<6, 5>;
using RccBypass = Bit<11>;
using RccPwrDn = Bit<13>;
using RccUseSysDiv = Bit<22>;
using RccSysDiv = Field<23, 4>;
using Rcc2OscSrc2 = Field<4, 3>;
using Rcc2SysDiv2Lsb = Bit<22>;
using Rcc2SysDiv2 = Field<23, 6>;
using Rcc2Div400 = Bit<30>;
using Rcc2UseRcc2 = Bit<31>;
using PllFreq0Mint = Field<0, 10>;
using PllFreq0Mfrac = Field<10, 10>;
using PllFreq1N = Field<0, 5>;
using PllFreq1Q = Field<8, 5>;

}  // namespace

SysCtl::SysCtl(Clock& clock, std::span<const Gate> present)
    : Device(clock), clock_(clock), pll_lock_(clock, [this] { on_pll_lock(); }) {
    for (const Gate& g : present) {
        const int cls = class_of(g.rcgc_offset);
        if (cls >= 0 && g.bit < kMaxInstances) present_[static_cast<unsigned>(cls)] |= 1u << g.bit;
    }
    for (unsigned cls = 0; cls < kClasses; ++cls) {
        for (unsigned bit = 0; bit < kMaxInstances; ++bit) {
            ready_.emplace_back(clock, [this, cls, bit] {
                pr_[cls] |= 1u << bit;
                ++gate_generation_;
            });
        }
    }
    reset();
}

SysCtl::SysCtl(BuildContext& context, const BlockEntry& /*entry*/) : SysCtl(context.clock(), platform_gates()) {}

std::span<const Register> SysCtl::register_table() { return kRegisters; }

void SysCtl::visit_state(StateVisitor& v) {
    v("ris", ris_);
    v("rcc", rcc_);
    v("rcc2", rcc2_);
    v("pllfreq0", pllfreq0_);
    v("pllfreq1", pllfreq1_);
    v("pll_powered", pll_powered_);
    v("pll_locked", pll_locked_);
    v("pll_lock", pll_lock_);
    v("rcgc", rcgc_);
    v("pr", pr_);
    for (Event& e : ready_) v("ready", e);
    v("hz", hz_);
    v("conditions", conditions_);
    std::uint64_t n = clock_changes_.size();
    v("clock_changes", n);
    if (v.loading()) clock_changes_.resize(v.room_for(n) ? static_cast<std::size_t>(n) : 0);
    for (ClockChange& c : clock_changes_) {
        v("when", c.when);
        v("hz", c.hz);
    }
    if (v.loading()) {
        ++gate_generation_;
        clock_.set_cycle_ps(period_of(hz_));
        sysclk_.restore_hz(hz_);
        piosc_.set_running(piosc_enabled());
    }
}

void SysCtl::reset() {
    pll_lock_.cancel();
    for (Event& e : ready_) e.cancel();
    ris_ = 0;
    rcc_ = kRccReset;
    rcc2_ = kRcc2Reset;
    pllfreq0_ = kPllFreq0Reset;
    pllfreq1_ = kPllFreq1Reset;
    pll_powered_ = false;
    pll_locked_ = false;
    rcgc_.fill(0);
    pr_.fill(0);
    ++gate_generation_;
    conditions_ = 0;
    update_pll_power();
    recompute();
    clock_.set_cycle_ps(period_of(hz_));
}

int SysCtl::class_of(std::uint32_t gate_offset) {
    for (unsigned i = 0; i < kClasses; ++i)
        if (kClassOffset[i] == gate_offset) return static_cast<int>(i);
    return -1;
}

bool SysCtl::peripheral_ready(Gate gate) const {
    const int cls = class_of(gate.rcgc_offset);
    return cls >= 0 && gate.bit < kMaxInstances && ((pr_[static_cast<unsigned>(cls)] >> gate.bit) & 1u) != 0;
}

bool SysCtl::clock_enabled(Gate gate) const {
    const int cls = class_of(gate.rcgc_offset);
    return cls >= 0 && gate.bit < kMaxInstances && ((rcgc_[static_cast<unsigned>(cls)] >> gate.bit) & 1u) != 0;
}

bool SysCtl::present(Gate gate) const {
    const int cls = class_of(gate.rcgc_offset);
    return cls >= 0 && gate.bit < kMaxInstances && ((present_[static_cast<unsigned>(cls)] >> gate.bit) & 1u) != 0;
}

void SysCtl::add_clock_listener(std::function<void(std::uint64_t)> listener) {
    sysclk_.subscribe([this, l = std::move(listener)] { l(hz_); });
}

SysCtl::Settings SysCtl::settings() const {
    Settings s{};
    s.rcc2 = Rcc2UseRcc2::test(rcc2_);
    s.use_sysdiv = RccUseSysDiv::test(rcc_);
    if (s.rcc2) {
        s.oscsrc = Rcc2OscSrc2::extract(rcc2_);
        s.bypass = RccBypass::test(rcc2_);
        s.pwrdn = RccPwrDn::test(rcc2_);
        s.sysdiv = Rcc2SysDiv2::extract(rcc2_);
        s.div400 = Rcc2Div400::test(rcc2_);
        s.sysdiv2_lsb = Rcc2SysDiv2Lsb::test(rcc2_);
    } else {
        s.oscsrc = RccOscSrc::extract(rcc_);
        s.bypass = RccBypass::test(rcc_);
        s.pwrdn = RccPwrDn::test(rcc_);
        s.sysdiv = RccSysDiv::extract(rcc_);
        s.div400 = false;
        s.sysdiv2_lsb = false;
    }
    return s;
}

std::uint64_t SysCtl::oscillator_hz(const Settings& s) const {
    switch (s.oscsrc) {
    case 0: return kCrystalHz;
    case 1: return kPioscHz;
    case 2: return kPioscHz / 4;
    case 3: return kLfioscHz;
    case 7: return kHibernateOscHz;  // RCC2 only
    default: return kPioscHz;        // reserved (reported)
    }
}

// The system clock through the PLL. VCO = 16 MHz / (N + 1) x (MINT +
// MFRAC / 1024) / (Q + 1); the system divider gets VCO / 2, or with DIV400
// the VCO itself and a 7-bit divisor (SYSDIV2 : SYSDIV2LSB).
std::uint64_t SysCtl::pll_output_hz(const Settings& s) const {
    const std::uint64_t mint = PllFreq0Mint::extract(pllfreq0_);
    const std::uint64_t mfrac = PllFreq0Mfrac::extract(pllfreq0_);
    const std::uint64_t n = PllFreq1N::extract(pllfreq1_);
    const std::uint64_t q = PllFreq1Q::extract(pllfreq1_);
    const std::uint64_t num = kCrystalHz * (mint * 1024 + mfrac);
    std::uint64_t den = 1024 * (n + 1) * (q + 1);
    if (s.rcc2 && s.div400) {
        if (s.use_sysdiv) den *= ((static_cast<std::uint64_t>(s.sysdiv) << 1) | (s.sysdiv2_lsb ? 1u : 0u)) + 1;
    } else {
        den *= 2;
        if (s.use_sysdiv) den *= static_cast<std::uint64_t>(s.sysdiv) + 1;
    }
    return (num + den / 2) / den;
}

void SysCtl::update_pll_power() {
    const bool powered = !settings().pwrdn;
    if (powered == pll_powered_) return;
    pll_powered_ = powered;
    if (powered) {
        pll_lock_.after(kPllLockDelay);
    } else {
        pll_lock_.cancel();
        pll_locked_ = false;
    }
}

void SysCtl::on_pll_lock() {
    pll_locked_ = true;
    ris_ |= kPllLRis;
    recompute();
}

void SysCtl::recompute() {
    const Settings s = settings();
    unsigned cond = 0;
    if (s.oscsrc >= 4 && s.oscsrc <= 6) cond |= kCondReservedSrc;
    if (!s.bypass && s.pwrdn) cond |= kCondPllOff;
    if (!s.bypass && !s.pwrdn && !pll_locked_) cond |= kCondBypassBeforeLock;
    if (s.oscsrc == 0 && RccMoscDis::test(rcc_)) cond |= kCondMainOscOff;
    if ((s.oscsrc == 1 || s.oscsrc == 2) && RccIoscDis::test(rcc_)) cond |= kCondPioscOff;
    if (!s.pwrdn && s.oscsrc == 0 && RccXtal::extract(rcc_) != kXtal16MHz) cond |= kCondXtal;

    std::uint64_t hz = 0;
    if (!s.bypass && pll_locked_) {
        hz = pll_output_hz(s);
    } else {
        hz = oscillator_hz(s);
        if (s.use_sysdiv) hz /= static_cast<std::uint64_t>(s.sysdiv) + 1;
    }
    if (hz == 0) {
        cond |= kCondZeroHz;
        hz = hz_;
    }
    report_conditions(cond & ~conditions_);
    conditions_ = cond;

    if (hz != hz_) {
        hz_ = hz;
        clock_.set_cycle_ps(period_of(hz));
        clock_changes_.push_back(ClockChange{clock_.now(), hz});
        sysclk_.set_hz(hz);
    }
}

void SysCtl::report_conditions(unsigned fresh) {
    if (fresh & kCondBypassBeforeLock)
        report("BYPASS cleared while the PLL is not locked; the system clock stays on the oscillator "
                             "until the PLL locks");
    if (fresh & kCondPllOff)
        report("BYPASS cleared while the PLL is powered down; the system clock stays on the oscillator");
    if (fresh & kCondMainOscOff) report("main oscillator selected while it is disabled (MOSCDIS = 1)");
    if (fresh & kCondPioscOff)
        report("internal oscillator selected while it is disabled (IOSCDIS = 1)");
    if (fresh & kCondXtal) {
        char buf[128];
        std::snprintf(buf, sizeof buf,
                      "XTAL = 0x%02X does not name the board's 16 MHz crystal (0x15) while the PLL runs from it",
                      static_cast<unsigned>(RccXtal::extract(rcc_)));
        report(buf);
    }
    if (fresh & kCondReservedSrc) report("reserved oscillator source in RCC2.OSCSRC2; modelled as PIOSC");
    if (fresh & kCondZeroHz) report("PLL settings give a 0 Hz system clock; the previous clock is kept");
}

std::uint32_t SysCtl::peek_reg(std::uint32_t offset) const {
    switch (offset) {
    case kRis: return ris_;
    case kMisc: return 0;  // masked status; no interrupt mask is modelled
    case kRcc: return rcc_;
    case kRcc2: return rcc2_;
    case kPllFreq0: return pllfreq0_;
    case kPllFreq1: return pllfreq1_;
    case kPllStat: return pll_locked_ ? kPllLock : 0;
    default: break;
    }
    if (offset >= kPpBase && offset < kPpBase + 0x100) {
        const int cls = class_of(offset - kPpBase);
        return cls >= 0 ? present_[static_cast<unsigned>(cls)] : 0;
    }
    if (offset >= kRcgcBase && offset < kRcgcBase + 0x100) {
        const int cls = class_of(offset - kRcgcBase);
        return cls >= 0 ? rcgc_[static_cast<unsigned>(cls)] : 0;
    }
    if (offset >= kPrBase && offset < kPrBase + 0x100) {
        const int cls = class_of(offset - kPrBase);
        return cls >= 0 ? pr_[static_cast<unsigned>(cls)] : 0;
    }
    return 0;
}

void SysCtl::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t /*lanes*/) {
    switch (offset) {
    case kMisc: ris_ &= ~(value & kPllLRis); return;
    case kRcc:
        rcc_ = value;
        piosc_.set_running(piosc_enabled());
        update_pll_power();
        recompute();
        return;
    case kRcc2:
        rcc2_ = value;
        update_pll_power();
        recompute();
        return;
    case kPllFreq0:
        pllfreq0_ = value & (PllFreq0Mint::mask | PllFreq0Mfrac::mask);
        recompute();
        return;
    case kPllFreq1:
        pllfreq1_ = value & (PllFreq1N::mask | PllFreq1Q::mask);
        recompute();
        return;
    default: break;
    }
    if (offset >= kRcgcBase && offset < kRcgcBase + 0x100) {
        const int cls = class_of(offset - kRcgcBase);
        if (cls >= 0) set_rcgc(static_cast<unsigned>(cls), value);
    }
    // RIS, PLLSTAT, PP and PR are read-only; other offsets are not modelled.
}

void SysCtl::set_rcgc(unsigned cls, std::uint32_t value) {
    value &= present_[cls];
    const std::uint32_t old = rcgc_[cls];
    rcgc_[cls] = value;
    for (unsigned bit = 0; bit < kMaxInstances; ++bit) {
        const std::uint32_t m = 1u << bit;
        if ((old & m) && !(value & m)) {
            ready_[cls * kMaxInstances + bit].cancel();
            pr_[cls] &= ~m;
            ++gate_generation_;
        } else if (!(old & m) && (value & m)) {
            ready_[cls * kMaxInstances + bit].after(clock_.cycles_to_ps(kReadyCycles));
        }
    }
}

}  // namespace board
