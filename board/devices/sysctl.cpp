#include "devices/sysctl.hpp"

#include <cstdio>
#include <utility>

namespace board {

namespace {

Picos period_of(std::uint64_t hz) { return (kPicosPerSecond + hz / 2) / hz; }

}  // namespace

SysCtl::SysCtl(Clock& clock) : clock_(clock) { reset(); }

SysCtl::~SysCtl() {
    clock_.cancel(pll_event_);
    for (auto& cls : ready_event_)
        for (EventId id : cls) clock_.cancel(id);
}

void SysCtl::reset() {
    clock_.cancel(pll_event_);
    pll_event_ = 0;
    for (auto& cls : ready_event_) {
        for (EventId& id : cls) {
            clock_.cancel(id);
            id = 0;
        }
    }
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
    return cls >= 0 && gate.bit < kMaxInstances && ((kPresent[static_cast<unsigned>(cls)] >> gate.bit) & 1u) != 0;
}

void SysCtl::add_clock_listener(std::function<void(std::uint64_t)> listener) {
    clock_listeners_.push_back(std::move(listener));
}

SysCtl::Settings SysCtl::settings() const {
    Settings s{};
    s.rcc2 = (rcc2_ & kUseRcc2) != 0;
    s.use_sysdiv = (rcc_ & kUseSysDiv) != 0;
    if (s.rcc2) {
        s.oscsrc = (rcc2_ >> 4) & 7u;
        s.bypass = (rcc2_ & kBypass) != 0;
        s.pwrdn = (rcc2_ & kPwrDn) != 0;
        s.sysdiv = (rcc2_ >> 23) & 0x3Fu;
        s.div400 = (rcc2_ & kDiv400) != 0;
        s.sysdiv2_lsb = (rcc2_ & kSysDiv2Lsb) != 0;
    } else {
        s.oscsrc = (rcc_ >> 4) & 3u;
        s.bypass = (rcc_ & kBypass) != 0;
        s.pwrdn = (rcc_ & kPwrDn) != 0;
        s.sysdiv = (rcc_ >> 23) & 0xFu;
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
    const std::uint64_t mint = pllfreq0_ & 0x3FFu;
    const std::uint64_t mfrac = (pllfreq0_ >> 10) & 0x3FFu;
    const std::uint64_t n = pllfreq1_ & 0x1Fu;
    const std::uint64_t q = (pllfreq1_ >> 8) & 0x1Fu;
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
        pll_event_ = clock_.after(kPllLockDelay, [this] { on_pll_lock(); });
    } else {
        clock_.cancel(pll_event_);
        pll_event_ = 0;
        pll_locked_ = false;
    }
}

void SysCtl::on_pll_lock() {
    pll_event_ = 0;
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
    if (s.oscsrc == 0 && (rcc_ & kMoscDis) != 0) cond |= kCondMainOscOff;
    if ((s.oscsrc == 1 || s.oscsrc == 2) && (rcc_ & kIoscDis) != 0) cond |= kCondPioscOff;
    if (!s.pwrdn && s.oscsrc == 0 && ((rcc_ >> 6) & 0x1Fu) != kXtal16MHz) cond |= kCondXtal;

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
    report(cond & ~conditions_);
    conditions_ = cond;

    if (hz != hz_) {
        hz_ = hz;
        clock_.set_cycle_ps(period_of(hz));
        clock_changes_.push_back(ClockChange{clock_.now(), hz});
        for (const auto& l : clock_listeners_) l(hz);
    }
}

void SysCtl::report(unsigned fresh) {
    const Picos now = clock_.now();
    if (fresh & kCondBypassBeforeLock)
        violations_.add(now, "BYPASS cleared while the PLL is not locked; the system clock stays on the oscillator "
                             "until the PLL locks");
    if (fresh & kCondPllOff)
        violations_.add(now, "BYPASS cleared while the PLL is powered down; the system clock stays on the oscillator");
    if (fresh & kCondMainOscOff) violations_.add(now, "main oscillator selected while it is disabled (MOSCDIS = 1)");
    if (fresh & kCondPioscOff)
        violations_.add(now, "internal oscillator selected while it is disabled (IOSCDIS = 1)");
    if (fresh & kCondXtal) {
        char buf[128];
        std::snprintf(buf, sizeof buf,
                      "XTAL = 0x%02X does not name the board's 16 MHz crystal (0x15) while the PLL runs from it",
                      static_cast<unsigned>((rcc_ >> 6) & 0x1Fu));
        violations_.add(now, buf);
    }
    if (fresh & kCondReservedSrc) violations_.add(now, "reserved oscillator source in RCC2.OSCSRC2; modelled as PIOSC");
    if (fresh & kCondZeroHz) violations_.add(now, "PLL settings give a 0 Hz system clock; the previous clock is kept");
}

std::uint32_t SysCtl::read_word(std::uint32_t offset) const {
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
        return cls >= 0 ? kPresent[static_cast<unsigned>(cls)] : 0;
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

std::uint32_t SysCtl::read(std::uint32_t offset, unsigned size) {
    return subword_read(read_word(offset & ~3u), offset, size);
}

void SysCtl::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    const std::uint32_t aligned = offset & ~3u;
    write_word(aligned, subword_merge(read_word(aligned), offset, value, size));
}

void SysCtl::write_word(std::uint32_t offset, std::uint32_t value) {
    switch (offset) {
    case kMisc: ris_ &= ~(value & kPllLRis); return;
    case kRcc:
        rcc_ = value;
        update_pll_power();
        recompute();
        return;
    case kRcc2:
        rcc2_ = value;
        update_pll_power();
        recompute();
        return;
    case kPllFreq0:
        pllfreq0_ = value & 0xFFFFFu;
        recompute();
        return;
    case kPllFreq1:
        pllfreq1_ = value & 0x1F1Fu;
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
    value &= kPresent[cls];
    const std::uint32_t old = rcgc_[cls];
    rcgc_[cls] = value;
    for (unsigned bit = 0; bit < kMaxInstances; ++bit) {
        const std::uint32_t m = 1u << bit;
        if ((old & m) && !(value & m)) {
            clock_.cancel(ready_event_[cls][bit]);
            ready_event_[cls][bit] = 0;
            pr_[cls] &= ~m;
            ++gate_generation_;
        } else if (!(old & m) && (value & m)) {
            ready_event_[cls][bit] = clock_.after(clock_.cycles_to_ps(kReadyCycles), [this, cls, bit, m] {
                ready_event_[cls][bit] = 0;
                pr_[cls] |= m;
                ++gate_generation_;
            });
        }
    }
}

}  // namespace board
