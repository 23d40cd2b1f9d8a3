/*
 * Models a microcontroller's system control registers and turns stores to them into a system clock
 * frequency and per-peripheral ready bits. A static register table routes each access to a stored
 * field or a callback. Clock stores update the PLL's power state first, then recompute() picks the
 * frequency, publishes it and reports new misuse. Gate and reset stores go through set_rcgc() or
 * set_sr() to follow_gate(), which schedules or drops a ready event. gate_generation_ is raised
 * whenever the answer of peripheral_ready() may change, so it must move with pr_ and hbctl_.
 */
#include "devices/sysctl.hpp"

#include <cctype>
#include <cstdio>
#include <utility>

#include "core/build.hpp"

namespace board {

namespace {

// Rounds to the nearest picosecond by adding half the divisor: 80 MHz gives 12,500 and 66,666,667
// Hz gives 15,000. hz must not be 0; recompute() replaces a zero result before it gets here.
Picos period_of(std::uint64_t hz) { return (kPicosPerSecond + hz / 2) / hz; }


// The index is the bit number, so the six nulls put PLLLRIS at bit 6, where kPllLRis has it.
constexpr std::array<const char*, 32> kRisBits = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "PLLLRIS"};
constexpr std::array<const char*, 32> kPllStatBits = {"LOCK"};
constexpr std::array<const char*, 32> kRescNames = {"EXT", "POR", "BOR", "WDT0", "SW", "WDT1", nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   "MOSCFAIL"};
// One bit per instance (run-mode clock gates, presence, reset and ready bits).
constexpr std::array<const char*, 32> kPorts = {"A", "B", "C", "D", "E", "F"};
constexpr std::array<const char*, 32> kInstances = {"0", "1", "2", "3", "4", "5", "6", "7"};

// Register names of each gate class, in kGateClasses order.
constexpr std::array<std::string_view, 16> kPpNames = {"PPWD",  "PPTIMER", "PPGPIO", "PPDMA",  "PPHIB",  "PPUART",
                                                       "PPSSI", "PPI2C",   "PPUSB",  "PPCAN",  "PPADC",  "PPACMP",
                                                       "PPPWM", "PPQEI",   "PPEEPROM", "PPWTIMER"};
// The four name arrays are indexed by the same class number as kGateClasses. A class added there
// needs its name at the same position in each of them, or registers appear under a neighbour's
// name.
constexpr std::array<std::string_view, 16> kSrNames = {"SRWD",  "SRTIMER", "SRGPIO", "SRDMA",  "SRHIB",  "SRUART",
                                                       "SRSSI", "SRI2C",   "SRUSB",  "SRCAN",  "SRADC",  "SRACMP",
                                                       "SRPWM", "SRQEI",   "SREEPROM", "SRWTIMER"};
constexpr std::array<std::string_view, 16> kRcgcNames = {"RCGCWD",  "RCGCTIMER", "RCGCGPIO", "RCGCDMA",  "RCGCHIB",
                                                         "RCGCUART", "RCGCSSI",  "RCGCI2C",  "RCGCUSB",  "RCGCCAN",
                                                         "RCGCADC", "RCGCACMP",  "RCGCPWM",  "RCGCQEI",  "RCGCEEPROM",
                                                         "RCGCWTIMER"};
constexpr std::array<std::string_view, 16> kPrNames = {"PRWD",  "PRTIMER", "PRGPIO", "PRDMA",  "PRHIB",  "PRUART",
                                                       "PRSSI", "PRI2C",   "PRUSB",  "PRCAN",  "PRADC",  "PRACMP",
                                                       "PRPWM", "PRQEI",   "PREEPROM", "PRWTIMER"};

// The legacy gates: bit n of RCGC0/1/2 is instance `bit` of gate class `offset`.
struct LegacyBit {
    // Selects the legacy register; store_legacy() gets the same number from the address, (0x104 -
    // 0x100) / 4 = 1.
    unsigned reg;  // 0, 1, 2
    unsigned bit;
    // Must be an offset listed in kGateClasses: the users cast the result of class_of() to
    // unsigned and index with it unchecked, so -1 would run far out of the arrays.
    std::uint32_t offset;
    unsigned instance;
};
// For example {1, 17, 0x04, 1} ties bit 17 of RCGC1 to bit 1 of RCGCTIMER. Instances without a
// row, such as timers 4 and 5, cannot be seen or changed through the legacy registers.
constexpr LegacyBit kLegacy[] = {
    {0, 3, 0x00, 0},  {0, 6, 0x14, 0},  {0, 16, 0x38, 0}, {0, 17, 0x38, 1}, {0, 20, 0x40, 0}, {0, 24, 0x34, 0},
    {0, 25, 0x34, 1}, {0, 28, 0x00, 1},
    {1, 0, 0x18, 0},  {1, 1, 0x18, 1},  {1, 2, 0x18, 2},  {1, 4, 0x1C, 0},  {1, 5, 0x1C, 1},  {1, 8, 0x44, 0},
    {1, 9, 0x44, 1},  {1, 12, 0x20, 0}, {1, 14, 0x20, 1}, {1, 16, 0x04, 0}, {1, 17, 0x04, 1}, {1, 18, 0x04, 2},
    {1, 19, 0x04, 3}, {1, 24, 0x3C, 0},
    {2, 0, 0x08, 0},  {2, 1, 0x08, 1},  {2, 2, 0x08, 2},  {2, 3, 0x08, 3},  {2, 4, 0x08, 4},  {2, 5, 0x08, 5},
    {2, 13, 0x0C, 0}, {2, 16, 0x28, 0},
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


// Built at compile time as 12 single registers followed by four runs of 16, one run for each of
// PP, SR, RCGC and PR. The return type is deduced, so this definition has to stay above
// register_table(), which uses it.
constexpr auto SysCtl::make_register_table() {
    constexpr std::size_t kFixed = 12;
    std::array<Register, kFixed + 4 * kClasses> t{};
    // Counts the single registers only and has to end at kFixed. The loop below places its rows
    // from kFixed on, so another single register means raising kFixed too.
    std::size_t n = 0;
    t[n++] = {.offset = kRis, .name = "RIS", .access = Access::ReadOnly, .bits = kRisBits.data(),
              .field = reg_field(&SysCtl::ris_)};
    // Clears RIS bits; reads the masked status (no mask is modelled: 0).
    t[n++] = {.offset = kMisc, .name = "MISC", .store = Store::Lanes, .writable = 0, .w1c = kPllLRis,
              .field = reg_field(&SysCtl::ris_), .peek = reg_peek<&SysCtl::peek_zero>()};
    // store_resc() ANDs the stored value into the register, so firmware can clear a cause but not
    // set one: 0x3 with a store of 0x1 leaves 0x1.
    t[n++] = {.offset = kResc, .name = "RESC", .bits = kRescNames.data(), .reset = kResetPor, .writable = SysCtl::kRescBits,
              .field = reg_field(&SysCtl::resc_), .write = reg_write<&SysCtl::store_resc>()};
    t[n++] = {.offset = kRcc, .name = "RCC", .reset = kRccReset, .field = reg_field(&SysCtl::rcc_),
              .then = reg_then<&SysCtl::after_rcc>()};
    // The aperture choice is part of peripheral_ready(), so after_hbctl() raises gate_generation_
    // although no ready bit changes.
    t[n++] = {.offset = kGpioHbCtl, .name = "GPIOHBCTL", .bits = kPorts.data(), .writable = 0x3F,
              .field = reg_field(&SysCtl::hbctl_), .then = reg_then<&SysCtl::after_hbctl>()};
    t[n++] = {.offset = kRcc2, .name = "RCC2", .reset = kRcc2Reset, .field = reg_field(&SysCtl::rcc2_),
              .then = reg_then<&SysCtl::after_rcc2>()};
    // The legacy registers have no field of their own. Reads are assembled from rcgc_ and stores
    // are spread into it, so the two views cannot drift apart.
    t[n++] = {.offset = kRcgc0, .name = "RCGC0", .peek = reg_peek<&SysCtl::peek_legacy>(),
              .write = reg_write<&SysCtl::store_legacy>()};
    t[n++] = {.offset = kRcgc1, .name = "RCGC1", .peek = reg_peek<&SysCtl::peek_legacy>(),
              .write = reg_write<&SysCtl::store_legacy>()};
    t[n++] = {.offset = kRcgc2, .name = "RCGC2", .peek = reg_peek<&SysCtl::peek_legacy>(),
              .write = reg_write<&SysCtl::store_legacy>()};
    // Either frequency register leads to a recompute with the lock state as it is: with the PLL
    // locked and in use, the clock moves at once.
    t[n++] = {.offset = kPllFreq0, .name = "PLLFREQ0", .reset = kPllFreq0Reset,
              .writable = PllFreq0Mint::mask | PllFreq0Mfrac::mask, .field = reg_field(&SysCtl::pllfreq0_),
              .then = reg_then<&SysCtl::after_pll_freq>()};
    t[n++] = {.offset = kPllFreq1, .name = "PLLFREQ1", .reset = kPllFreq1Reset,
              .writable = PllFreq1N::mask | PllFreq1Q::mask, .field = reg_field(&SysCtl::pllfreq1_),
              .then = reg_then<&SysCtl::after_pll_freq>()};
    t[n++] = {.offset = kPllStat, .name = "PLLSTAT", .access = Access::ReadOnly, .bits = kPllStatBits.data(),
              .peek = reg_peek<&SysCtl::peek_pll_stat>()};
    for (std::size_t c = 0; c < kClasses; ++c) {
        const std::uint32_t off = kGateClasses[c].offset;
        // GPIO instances are named by port letter, the other classes by number.
        const char* const* bits = off == 0x08 ? kPorts.data() : kInstances.data();
        // The reset value here is what the part has, while peek_pp() returns present_, the gates
        // given to the constructor.
        t[kFixed + c] = {.offset = kPpBase + off, .name = kPpNames[c], .access = Access::ReadOnly, .bits = bits,
                         .reset = kGateClasses[c].present, .peek = reg_peek<&SysCtl::peek_pp>()};
        t[kFixed + kClasses + c] = {.offset = kSrBase + off, .name = kSrNames[c], .bits = bits,
                                    .peek = reg_peek<&SysCtl::peek_sr>(), .write = reg_write<&SysCtl::store_sr>()};
        t[kFixed + 2 * kClasses + c] = {.offset = kRcgcBase + off, .name = kRcgcNames[c], .bits = bits,
                                        .peek = reg_peek<&SysCtl::peek_rcgc>(),
                                        .write = reg_write<&SysCtl::store_rcgc>()};
        t[kFixed + 3 * kClasses + c] = {.offset = kPrBase + off, .name = kPrNames[c], .access = Access::ReadOnly,
                                        .bits = bits, .peek = reg_peek<&SysCtl::peek_pr>()};
    }
    return t;
}

// The table has static storage, so the returned span stays valid for the life of the program.
std::span<const Register> SysCtl::register_table() {
    static constexpr auto kRegisters = make_register_table();
    return kRegisters;
}

// The callbacks made here capture this, so the object must stay at its address once constructed.
SysCtl::SysCtl(Clock& clock, std::span<const Gate> present, std::span<const AbsentBlock> absent)
    : Device(clock), clock_(clock), absent_(absent.begin(), absent.end()), pll_lock_(clock, [this] { on_pll_lock(); }) {
    for (const Gate& g : present) {
        // A gate with an unknown class offset or a bit of 8 or more is skipped without a report,
        // and later queries for it answer false.
        const int cls = class_of(g.rcgc_offset);
        if (cls >= 0 && g.bit < kMaxInstances) {
            present_[static_cast<unsigned>(cls)] |= 1u << g.bit;
            modelled_[static_cast<unsigned>(cls)] |= 1u << g.bit;
        }
    }
    // Runs after the loop above so that absence wins: a gate found in both lists stays present but
    // loses its modelled bit, and follow_gate() then never makes it ready.
    for (const AbsentBlock& a : absent_) {
        const int cls = class_of(a.gate.rcgc_offset);
        if (cls >= 0 && a.gate.bit < kMaxInstances) {
            present_[static_cast<unsigned>(cls)] |= 1u << a.gate.bit;
            modelled_[static_cast<unsigned>(cls)] &= ~(1u << a.gate.bit);
        }
    }
    // The nesting order fixes the index cls * kMaxInstances + bit that follow_gate() uses: UART 2
    // is 5 * 8 + 2 = 42. Growing a deque at its end leaves the existing events where they are.
    for (unsigned cls = 0; cls < kClasses; ++cls) {
        for (unsigned bit = 0; bit < kMaxInstances; ++bit) {
            ready_.emplace_back(clock, [this, cls, bit] {
                pr_[cls] |= 1u << bit;
                ++gate_generation_;
            });
        }
    }
    // Needs the ready events to exist, since it cancels them. The class is final, so the virtual
    // call reaches this class's own reset().
    reset();
}

namespace {

// A gated block that has no factory and is not marked absent lands in neither list, so by itself
// it does not make its gate present.
std::vector<Gate> modelled_gates(std::span<const BlockEntry> blocks) {
    std::vector<Gate> out;
    for (const BlockEntry& b : blocks)
        if (b.gate && b.model.make != nullptr && !b.model.absent) out.push_back(*b.gate);
    return out;
}
// The name is kept as a view, so the text behind the entry's name must outlive the SysCtl.
std::vector<SysCtl::AbsentBlock> absent_blocks(std::span<const BlockEntry> blocks) {
    std::vector<SysCtl::AbsentBlock> out;
    for (const BlockEntry& b : blocks)
        if (b.gate && b.model.absent) out.push_back({*b.gate, b.name, b.base});
    return out;
}

}  // namespace

SysCtl::SysCtl(BuildContext& context, const BlockEntry& /*entry*/)
    : SysCtl(context.clock(), modelled_gates(context.blocks()), absent_blocks(context.blocks())) {}

// Saving and loading walk the same sequence, so the order of the calls is the state's layout.
// present_, modelled_ and absent_ are left out because the constructor supplies them.
void SysCtl::visit_state(StateVisitor& v) {
    visit_registers(v);
    v("pll_powered", pll_powered_);
    v("pll_locked", pll_locked_);
    v("pll_lock", pll_lock_);
    v("rcgc", rcgc_);
    v("sr", sr_);
    v("pr", pr_);
    for (Event& e : ready_) v("ready", e);
    v("hz", hz_);
    v("conditions", conditions_);
    // When saving, n carries the size out; when loading, it is overwritten and the vector is
    // resized to it before the loop fills the entries. If room_for() refuses the count, the log
    // becomes empty.
    std::uint64_t n = clock_changes_.size();
    v("clock_changes", n);
    if (v.loading()) clock_changes_.resize(v.room_for(n) ? static_cast<std::size_t>(n) : 0);
    for (ClockChange& c : clock_changes_) {
        v("when", c.when);
        v("hz", c.hz);
    }
    // Rebuilds what follows from the loaded fields without calling recompute(), which could log a
    // clock change or report a condition again. The generation is raised, not restored, so that a
    // reader holding an earlier number sees a difference.
    if (v.loading()) {
        ++gate_generation_;
        clock_.set_cycle_ps(period_of(hz_));
        sysclk_.restore_hz(hz_);
        piosc_.set_running(piosc_enabled());
    }
}

void SysCtl::reset() {
    // Pending events go first; a lock or ready event left from before the reset would otherwise
    // set its bit afterwards.
    pll_lock_.cancel();
    for (Event& e : ready_) e.cancel();
    reset_registers();
    pll_powered_ = false;
    pll_locked_ = false;
    rcgc_.fill(0);
    sr_.fill(0);
    pr_.fill(0);
    ++gate_generation_;
    // Forgetting the standing conditions lets the same misuse be reported again after a reset.
    conditions_ = 0;
    piosc_.set_running(piosc_enabled());
    update_pll_power();
    // Needs the reset register values and the cleared lock. It derives 16 MHz from PIOSC, and logs
    // a change if the clock ran at another frequency before.
    recompute();
    // recompute() sets the period only when the frequency changes, so a reset at an unchanged 16
    // MHz, as in the constructor, needs this call.
    clock_.set_cycle_ps(period_of(hz_));
}

bool SysCtl::peripheral_ready(Gate gate) const {
    const int cls = class_of(gate.rcgc_offset);
    if (cls < 0 || gate.bit >= kMaxInstances || ((pr_[static_cast<unsigned>(cls)] >> gate.bit) & 1u) == 0) return false;
    if (gate.aperture == Gate::Any) return true;
    // With bit 5 of GPIOHBCTL set, port F answers through its Ahb aperture and not through the
    // other one. A gate marked Any skipped this test above.
    const bool high = ((hbctl_ >> gate.bit) & 1u) != 0;
    return gate.aperture == Gate::Ahb ? high : !high;
}

// Tells only that the gate bit is set; the block may still be waiting for its ready event, be held
// in reset or have no model.
bool SysCtl::clock_enabled(Gate gate) const {
    const int cls = class_of(gate.rcgc_offset);
    return cls >= 0 && gate.bit < kMaxInstances && ((rcgc_[static_cast<unsigned>(cls)] >> gate.bit) & 1u) != 0;
}

bool SysCtl::present(Gate gate) const {
    const int cls = class_of(gate.rcgc_offset);
    return cls >= 0 && gate.bit < kMaxInstances && ((present_[static_cast<unsigned>(cls)] >> gate.bit) & 1u) != 0;
}

// The listener is handed hz_, which recompute() has updated by the time it calls sysclk_.set_hz().
void SysCtl::add_clock_listener(std::function<void(std::uint64_t)> listener) {
    sysclk_.subscribe([this, l = std::move(listener)] { l(hz_); });
}

// Resolves which register is in charge, so that the rest of the clock code need not look at
// USERCC2. Setting or clearing that bit alone can therefore change the source, the divider and the
// PLL's power.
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

// RCC's two-bit field reaches only cases 0 to 3; the higher values need RCC2's three-bit field.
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
// MFRAC / 1024) / (Q + 1); the system divider, always on with the PLL, gets
// VCO / 2 and divides by SYSDIV + 1, or with DIV400 the VCO itself and a
// 7-bit divisor (SYSDIV2 : SYSDIV2LSB) + 1.
std::uint64_t SysCtl::pll_output_hz(const Settings& s) const {
    // At reset MINT is 50, MFRAC 0, N 1 and Q 0, so the VCO runs at 16 MHz / 2 x 50 = 400 MHz.
    const std::uint64_t mint = PllFreq0Mint::extract(pllfreq0_);
    const std::uint64_t mfrac = PllFreq0Mfrac::extract(pllfreq0_);
    const std::uint64_t n = PllFreq1N::extract(pllfreq1_);
    const std::uint64_t q = PllFreq1Q::extract(pllfreq1_);
    // The factor 1024 keeps MFRAC exact in integers and is cancelled in den. The largest product
    // is about 1.7e13, well within 64 bits.
    const std::uint64_t num = kCrystalHz * (mint * 1024 + mfrac);
    std::uint64_t den = 1024 * (n + 1) * (q + 1);
    // From a 400 MHz VCO, SYSDIV2 = 2 with LSB 0 divides by 5 and gives 80 MHz. SYSDIV2 = 2 with
    // LSB 1 divides by 6 and gives 66,666,667 Hz after rounding.
    if (s.rcc2 && s.div400) {
        den *= ((static_cast<std::uint64_t>(s.sysdiv) << 1) | (s.sysdiv2_lsb ? 1u : 0u)) + 1;
    } else {
        // SYSDIV = 4 from the same VCO divides by 10 and gives 40 MHz.
        den *= 2 * (static_cast<std::uint64_t>(s.sysdiv) + 1);
    }
    // Rounds to the nearest hertz. MINT and MFRAC both 0 give 0, which recompute() catches.
    return (num + den / 2) / den;
}

void SysCtl::update_pll_power() {
    const bool powered = !settings().pwrdn;
    // Acts on edges only, so a store that leaves the PLL powered neither restarts the lock delay
    // nor drops a lock already reached.
    if (powered == pll_powered_) return;
    pll_powered_ = powered;
    if (powered) {
        pll_lock_.after(kPllLockDelay);
    } else {
        // Without the cancel, a PLL switched off during its lock delay would still report a lock.
        pll_lock_.cancel();
        pll_locked_ = false;
    }
}

// The recompute here is what moves a waiting system clock from the oscillator to the PLL when
// BYPASS was cleared early.
void SysCtl::on_pll_lock() {
    pll_locked_ = true;
    ris_ |= kPllLRis;
    recompute();
}

void SysCtl::after_rcc() {
    piosc_.set_running(piosc_enabled());
    // Must come before recompute(), which trusts pll_locked_: powering down a PLL in use has to
    // drop the lock first, or the clock would stay on the PLL.
    update_pll_power();
    recompute();
}

// Leaves PIOSC alone, since its disable bit exists only in RCC.
void SysCtl::after_rcc2() {
    update_pll_power();
    recompute();
}

void SysCtl::recompute() {
    const Settings s = settings();
    unsigned cond = 0;
    if (s.oscsrc >= 4 && s.oscsrc <= 6) cond |= kCondReservedSrc;
    // This condition and the next exclude each other through pwrdn, so an early BYPASS is reported
    // either as powered down or as not yet locked.
    if (!s.bypass && s.pwrdn) cond |= kCondPllOff;
    if (!s.bypass && !s.pwrdn && !pll_locked_) cond |= kCondBypassBeforeLock;
    if (s.oscsrc == 0 && RccMoscDis::test(rcc_)) cond |= kCondMainOscOff;
    if ((s.oscsrc == 1 || s.oscsrc == 2) && RccIoscDis::test(rcc_)) cond |= kCondPioscOff;
    if (!s.pwrdn && s.oscsrc == 0 && RccXtal::extract(rcc_) != kXtal16MHz) cond |= kCondXtal;

    std::uint64_t hz = 0;
    // A lock implies power, because update_pll_power() clears it on power-down, so pwrdn needs no
    // test here.
    if (!s.bypass && pll_locked_) {
        hz = pll_output_hz(s);
    } else {
        hz = oscillator_hz(s);
        // PIOSC at 16 MHz with a divider field of 3 gives 4 MHz.
        if (s.use_sysdiv) hz /= static_cast<std::uint64_t>(s.sysdiv) + 1;
    }
    // Only the PLL path can get here: the slowest oscillator, 30 kHz, divided by at most 64 is
    // still above 0.
    if (hz == 0) {
        cond |= kCondZeroHz;
        hz = hz_;
    }
    if (hz > kMaxHz) cond |= kCondOverspeed;
    // Keeps only conditions that were not standing before: 0x80 followed by 0x84 reports 0x04. One
    // that goes away and comes back is reported again.
    const unsigned fresh = cond & ~conditions_;
    conditions_ = cond;

    if (hz != hz_) {
        // The field and the clock period are updated before set_hz(), so that subscribers already
        // see the new frequency and cycle length.
        hz_ = hz;
        clock_.set_cycle_ps(period_of(hz));
        clock_changes_.push_back(ClockChange{clock_.now(), hz});
        sysclk_.set_hz(hz);
    }
    // Comes last because the overspeed message prints hz_, which must be the new value.
    report_conditions(fresh);
}

// One store can raise several conditions, so each bit is tested on its own.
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
    if (fresh & kCondOverspeed) {
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "system clock of %llu Hz is above the part's 80 MHz (RCC 0x%08X, RCC2 0x%08X); the board runs at it",
                      static_cast<unsigned long long>(hz_), static_cast<unsigned>(rcc_), static_cast<unsigned>(rcc2_));
        report(buf);
    }
}

// ---- clock gates -------------------------------------------------------------------

std::uint32_t SysCtl::peek_pp(std::uint32_t offset) const { return present_[static_cast<unsigned>(class_of(offset - kPpBase))]; }
// Subtracting the bank's base leaves the class offset: 0x508 - 0x500 = 0x08, the GPIO class. The
// offset must belong to one of the table's rows, since class_of() is not checked for -1.
std::uint32_t SysCtl::peek_sr(std::uint32_t offset) const { return sr_[static_cast<unsigned>(class_of(offset - kSrBase))]; }
std::uint32_t SysCtl::peek_rcgc(std::uint32_t offset) const { return rcgc_[static_cast<unsigned>(class_of(offset - kRcgcBase))]; }
std::uint32_t SysCtl::peek_pr(std::uint32_t offset) const { return pr_[static_cast<unsigned>(class_of(offset - kPrBase))]; }

void SysCtl::store_rcgc(std::uint32_t offset, std::uint32_t value, std::uint32_t /*lanes*/) {
    set_rcgc(static_cast<unsigned>(class_of(offset - kRcgcBase)), value);
}

void SysCtl::store_sr(std::uint32_t offset, std::uint32_t value, std::uint32_t /*lanes*/) {
    set_sr(static_cast<unsigned>(class_of(offset - kSrBase)), value);
}

// Gathers scattered gates into one word: bit 1 of RCGCTIMER shows up as bit 17 when which is 1.
std::uint32_t SysCtl::legacy_gates(unsigned which) const {
    std::uint32_t v = 0;
    for (const LegacyBit& l : kLegacy) {
        if (l.reg != which) continue;
        const unsigned cls = static_cast<unsigned>(class_of(l.offset));
        if ((rcgc_[cls] >> l.instance) & 1u) v |= 1u << l.bit;
    }
    return v;
}

void SysCtl::store_legacy(std::uint32_t offset, std::uint32_t value, std::uint32_t /*lanes*/) {
    store_legacy_gates((offset - kRcgc0) / 4, value);
}

void SysCtl::store_legacy_gates(unsigned which, std::uint32_t value) {
    // Starting from the current gates preserves instances that have no legacy bit: with RCGCTIMER
    // at 0x30, storing 1 << 16 to RCGC1 yields 0x31.
    std::array<std::uint32_t, kClasses> next = rcgc_;
    for (const LegacyBit& l : kLegacy) {
        if (l.reg != which) continue;
        const unsigned cls = static_cast<unsigned>(class_of(l.offset));
        if ((value >> l.bit) & 1u) {
            next[cls] |= 1u << l.instance;
        } else {
            next[cls] &= ~(1u << l.instance);
        }
    }
    // Each changed class is applied once with its final value; unchanged classes are not touched.
    for (unsigned cls = 0; cls < kClasses; ++cls)
        if (next[cls] != rcgc_[cls]) set_rcgc(cls, next[cls]);
}

void SysCtl::set_rcgc(unsigned cls, std::uint32_t value) {
    // Bits of instances that are not present are dropped, so they read back as 0 and start
    // nothing.
    value &= present_[cls];
    const std::uint32_t old = rcgc_[cls];
    // Must precede the loop, because follow_gate() reads the new gate from rcgc_.
    rcgc_[cls] = value;
    for (unsigned bit = 0; bit < kMaxInstances; ++bit) {
        const std::uint32_t m = 1u << bit;
        if ((old ^ value) & m) follow_gate(cls, bit);
        // Reports on the 0 to 1 edge only, so rewriting a gate that is already set stays quiet.
        if ((value & m) && !(old & m) && !(modelled_[cls] & m)) {
            for (const AbsentBlock& a : absent_) {
                if (a.gate.rcgc_offset != kGateClasses[cls].offset || a.gate.bit != bit) continue;
                std::string name;
                // Turns a name such as can_0 into CAN0. The cast to unsigned char matters because
                // toupper() is undefined for negative values other than EOF.
                for (char c : a.name)
                    if (c != '_') name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
                char buf[200];
                std::snprintf(buf, sizeof buf,
                              "no model of %s at 0x%08X: its clock gate (%s bit %u) is set, its ready bit (%s) stays 0",
                              name.c_str(), static_cast<unsigned>(a.base),
                              std::string(kRcgcNames[cls]).c_str(), bit, std::string(kPrNames[cls]).c_str());
                report(buf);
            }
        }
    }
}

void SysCtl::set_sr(unsigned cls, std::uint32_t value) {
    value &= present_[cls];
    const std::uint32_t old = sr_[cls];
    sr_[cls] = value;
    for (unsigned bit = 0; bit < kMaxInstances; ++bit) {
        const std::uint32_t m = 1u << bit;
        if (((old ^ value) & m) == 0) continue;
        // Drops the ready bit before the block is reset on a set bit; on a cleared bit it starts
        // the ready delay instead.
        follow_gate(cls, bit);
        // Only setting the bit calls back; releasing it does not reset the block a second time.
        // The callback is optional.
        if ((value & m) && block_reset_) block_reset_(Gate{kGateClasses[cls].offset, bit});
    }
}

void SysCtl::follow_gate(unsigned cls, unsigned bit) {
    const std::uint32_t m = 1u << bit;
    Event& ready = ready_[cls * kMaxInstances + bit];
    // Ready needs the gate on, the reset released and a model on the board. Both RCGC and SR
    // changes come through here, so either order of stores gives the same outcome.
    const bool want = (rcgc_[cls] & m) && !(sr_[cls] & m) && (modelled_[cls] & m);
    if (!want) {
        // Also covers a gate switched off within its delay, whose event would otherwise set the
        // ready bit later.
        ready.cancel();
        if (pr_[cls] & m) {
            pr_[cls] &= ~m;
            ++gate_generation_;
        }
    } else if (!(pr_[cls] & m) && !ready.pending()) {
        // The delay is converted at the current cycle period: 3 cycles at 16 MHz are 187,500 ps.
        ready.after(clock_.cycles_to_ps(kReadyCycles));
    }
}

}  // namespace board
