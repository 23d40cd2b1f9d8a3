/*
 * Tracks which exceptions are pending, active and enabled, and picks the one the core should take.
 * Register stores, device lines and set_pending change these sets and then call
 * update_pending_any, which caches whether anything is takeable and asks the clock for attention.
 * execution_priority gives the threshold that exception_to_take must beat; on_entry and on_return
 * then move the chosen exception into and out of the active set. lines_ and allowed_ repeat level_
 * and enabled_ by exception number, so both copies have to change together.
 */
#include "core/scs.hpp"

#include "core/coresight_id.hpp"
#include "core/fault_status.hpp"

#include "core/build.hpp"

namespace board {
namespace {
// With only the top three bits kept, priorities go in steps of 0x20 from 0 to 0xE0, and a lower
// value is more urgent.
constexpr std::uint8_t kPriorityBits = 0xE0;  // three implemented priority bits
constexpr std::uint32_t kPriorityWord = 0xE0E0E0E0u;

// ICSR: NMIPENDSET 31, PENDSVSET 28, PENDSVCLR 27, PENDSTSET 26, PENDSTCLR 25
// (stores); ISRPENDING 22, VECTPENDING 20:12, RETTOBASE 11, VECTACTIVE 8:0.
constexpr std::uint32_t kNmiPendSet = 1u << 31, kPendSvSet = 1u << 28, kPendSvClr = 1u << 27, kPendStSet = 1u << 26,
                        kPendStClr = 1u << 25, kIsrPending = 1u << 22, kRetToBase = 1u << 11;
// AIRCR: VECTKEY 31:16 (0x05FA to store, reads 0xFA05), PRIGROUP 10:8,
// SYSRESETREQ 2.
using VectKey = Field<16, 16>;
constexpr std::uint32_t kVectKey = 0x05FA, kVectKeyStat = 0xFA05u << 16, kSysResetReq = 1u << 2;
// CCR: STKALIGN 9, BFHFNMIGN 8, DIV_0_TRP 4, UNALIGN_TRP 3, USERSETMPEND 1,
// NONBASETHRDENA 0.
constexpr std::uint32_t kStkAlign = 1u << 9;
// SHCSR: MEMFAULTENA 16, BUSFAULTENA 17, USGFAULTENA 18 (the active bits read
// the exception state).
constexpr std::uint32_t kFaultEnables = 0x70000;

// Cortex-M4 r0p1; its floating-point unit's features (single precision,
// square root, divide, rounding modes; fused multiply-add, half precision,
// default NaN, flush to zero).
constexpr std::uint32_t kCpuid = 0x410FC241, kMvfr0 = 0x10110021, kMvfr1 = 0x11000011;

constexpr auto kId = core_component_id(0x0C, 0x0B).words();
}  // namespace

std::span<const Register> Scs::register_table() {
    // The priority bytes of the device interrupts there are.
    static constexpr auto kIprWritable = [] {
        // 139 interrupts need 35 words. The last one covers interrupts 136 to 138 only, so its
        // mask is 0x00E0E0E0 and its top byte cannot be written.
        std::array<std::uint32_t, kIprWords> w{};
        for (unsigned n = 0; n < kDeviceIrqs; ++n) w[n / 4] |= std::uint32_t{kPriorityBits} << (8 * (n % 4));
        return w;
    }();
    // Interrupts 0 to 138 end at bit 10 of word 4. The callbacks stop there, so the higher bits
    // and words 5 to 7 read zero and ignore stores.
    constexpr std::uint16_t kIrqWords = 8;  // the NVIC's bit arrays: room for 256 interrupts
    // Static because the returned span refers to this array after the call. ICTR works out as (139
    // + 31) / 32 - 1 = 4, for five words.
    static constexpr Register kRegisters[] = {
        // The number of 32-interrupt words implemented, less one.
        {.offset = 0x004, .name = "ICTR", .access = Access::ReadOnly, .reset = (kDeviceIrqs + 31) / 32 - 1},
        // Set-enable, clear-enable, set-pending, clear-pending: a stored 1
        // acts, a 0 changes nothing; they read the enables or the pending
        // bits (a line that is high pends its interrupt while it is not active).
        {.offset = 0x100, .name = "ISER", .count = kIrqWords, .store = Store::Lanes,
         .peek = reg_peek<&Scs::peek_enabled>(), .write = reg_write<&Scs::store_set_enable>()},
        {.offset = 0x180, .name = "ICER", .count = kIrqWords, .store = Store::Lanes,
         .peek = reg_peek<&Scs::peek_enabled>(), .write = reg_write<&Scs::store_clear_enable>()},
        {.offset = 0x200, .name = "ISPR", .count = kIrqWords, .store = Store::Lanes,
         .peek = reg_peek<&Scs::peek_pending>(), .write = reg_write<&Scs::store_set_pending>()},
        {.offset = 0x280, .name = "ICPR", .count = kIrqWords, .store = Store::Lanes,
         .peek = reg_peek<&Scs::peek_pending>(), .write = reg_write<&Scs::store_clear_pending>()},
        {.offset = 0x300, .name = "IABR", .access = Access::ReadOnly, .count = kIrqWords,
         .peek = reg_peek<&Scs::peek_active>()},
        {.offset = 0x400, .name = "IPR", .count = kIprWords, .writables = kIprWritable, .words = reg_words<&Scs::ipr_>()},
        {.offset = 0xD00, .name = "CPUID", .access = Access::ReadOnly, .reset = kCpuid},
        // Pends and clears NMI, PendSV and SysTick; reads the exception state.
        {.offset = 0xD04, .name = "ICSR", .store = Store::Lanes, .reset = kRetToBase,
         .writable = kNmiPendSet | kPendSvSet | kPendSvClr | kPendStSet | kPendStClr,
         .peek = reg_peek<&Scs::peek_icsr>(), .write = reg_write<&Scs::store_icsr>()},
        {.offset = 0xD08, .name = "VTOR", .writable = 0xFFFFFF80u, .field = reg_field(&Scs::vtor_)},
        // A store needs VECTKEY; SYSRESETREQ asks for a system reset.
        {.offset = 0xD0C, .name = "AIRCR", .reset = kVectKeyStat,
         .writable = VectKey::mask | PriGroup::mask | kSysResetReq, .field = reg_field(&Scs::aircr_),
         .write = reg_write<&Scs::store_aircr>()},
        {.offset = 0xD10, .name = "SCR", .writable = 0x16, .field = reg_field(&Scs::scr_)},
        {.offset = 0xD14, .name = "CCR", .reset = kStkAlign, .writable = 0x31B, .field = reg_field(&Scs::ccr_)},
        // SHPR1-3: the priorities of exceptions 4-15.
        {.offset = 0xD18, .name = "SHPR", .count = 3, .writable = kPriorityWord, .words = reg_words<&Scs::shpr_>()},
        {.offset = 0xD24, .name = "SHCSR", .writable = kFaultEnables, .field = reg_field(&Scs::shcsr_),
         .peek = reg_peek<&Scs::peek_shcsr>()},
        // Fault status: set by the core, cleared by a stored 1.
        {.offset = 0xD28, .name = "CFSR", .store = Store::Lanes, .bits = kCfsrBitNames.data(), .writable = 0,
         .w1c = 0xFFFFFFFFu, .field = reg_field(&Scs::cfsr_)},
        {.offset = 0xD2C, .name = "HFSR", .store = Store::Lanes, .bits = kHfsrBitNames.data(), .writable = 0,
         .w1c = 0xFFFFFFFFu, .field = reg_field(&Scs::hfsr_)},
        {.offset = 0xD34, .name = "MMFAR", .field = reg_field(&Scs::mmfar_)},
        {.offset = 0xD38, .name = "BFAR", .field = reg_field(&Scs::bfar_)},
        // CP10 and CP11 access.
        {.offset = 0xD88, .name = "CPACR", .writable = 0x00F00000, .field = reg_field(&Scs::cpacr_)},
        // Pends a device interrupt by number.
        {.offset = 0xF00, .name = "STIR", .access = Access::WriteOnly, .writable = 0x1FF,
         .write = reg_write<&Scs::store_stir>()},
        // ASPEN, LSPEN and LSPACT (the core sets LSPACT and the other bits).
        {.offset = 0xF34, .name = "FPCCR", .reset = 0xC0000000u, .writable = 0xC0000001u, .field = reg_field(&Scs::fpccr_)},
        {.offset = 0xF38, .name = "FPCAR", .writable = ~7u, .field = reg_field(&Scs::fpcar_)},
        {.offset = 0xF3C, .name = "FPDSCR", .writable = 0x07C00000, .field = reg_field(&Scs::fpdscr_)},
        {.offset = 0xF40, .name = "MVFR0", .access = Access::ReadOnly, .reset = kMvfr0},
        {.offset = 0xF44, .name = "MVFR1", .access = Access::ReadOnly, .reset = kMvfr1},
        {.offset = CoreSightId::kFirst, .name = "SCS_ID", .access = Access::ReadOnly, .count = CoreSightId::kWords,
         .resets = kId},
    };
    return kRegisters;
}

Scs::Scs(BuildContext& context, const BlockEntry& /*entry*/) : Scs(context.clock()) {}

// lines_ and allowed_ are not visited because they can be derived. They are rebuilt only on
// loading, after level_ and enabled_ have their loaded values; otherwise takeable() would work
// from the old sets.
void Scs::visit_state(StateVisitor& v) {
    v("pending", pending_);
    v("active", active_);
    v("enabled", enabled_);
    v("level", level_);
    v("pending_any", pending_any_);
    visit_registers(v);
    if (v.loading()) sync_sets();
}

void Scs::sync_sets() {
    lines_.reset();
    allowed_.reset();
    // System exceptions have no enable bit here, so they are allowed from the start. Number 0 is
    // left out because it is no exception.
    for (unsigned e = 1; e < exc::kFirstDevice; ++e) allowed_[e] = true;
    for (unsigned n = 0; n < kDeviceIrqs; ++n) {
        lines_[exc::kFirstDevice + n] = level_[n];
        allowed_[exc::kFirstDevice + n] = enabled_[n];
    }
}

// Line levels are forgotten too: a device line that is high across the reset counts again only
// after another set_irq_level(n, true). With every set empty nothing can be takeable, so the flag
// is cleared directly, without update_pending_any.
void Scs::reset() {
    pending_.reset();
    active_.reset();
    enabled_.reset();
    level_.reset();
    reset_registers();
    pending_any_ = false;
    sync_sets();
}

// Ignores the enables, so a disabled interrupt can be pending without being takeable. A latched
// bit counts even while the exception is active, and makes it run again after its return; a high
// line counts only while it is not active, or a running handler would keep pending itself.
bool Scs::is_pending(unsigned e) const {
    if (pending_[e]) return true;
    if (e >= exc::kFirstDevice) {
        const unsigned n = e - exc::kFirstDevice;
        return level_[n] && !active_[e];
    }
    return false;
}

// Must follow every change to pending_, active_, lines_ or allowed_: exception_to_take returns at
// once when the flag is false, so a stale flag would hide an exception. Priorities and masks play
// no part here, so a true flag does not mean that something will be taken.
void Scs::update_pending_any() {
    const bool any = takeable().any();
    pending_any_ = any;
    if (any) device_clock().attend_now();  // the core looks at its next block boundary
}

int Scs::group_priority(unsigned e) const {
    if (e == exc::kNmi) return -2;
    if (e == exc::kHardFault) return -1;
    // Exceptions below 4 other than NMI and hard fault have no priority byte and keep 0.
    std::uint8_t p = 0;
    if (e >= exc::kFirstDevice) {
        p = irq_priority(e - exc::kFirstDevice);
    } else if (e >= 4) {
        p = system_priority(e);
    }
    // PRIGROUP splits the byte: bits above (PRIGROUP + 1) are the group priority.
    const unsigned sub_bits = PriGroup::extract(aircr_) + 1;
    // With PRIGROUP 5, sub_bits is 6 and the mask 0xC0, so priority 0x60 gives group priority
    // 0x40. With PRIGROUP 7 the shift is 8 and the cast leaves a mask of 0: all configurable
    // priorities become equal and none preempts another.
    return static_cast<int>(p & static_cast<std::uint8_t>(0xFFu << sub_bits));
}

// Takes the lowest, most urgent value among the active exceptions and the three masks. It starts
// from 256, above the largest priority byte, so in thread mode even an exception at 0xE0 can be
// taken.
int Scs::execution_priority(bool primask, std::uint32_t basepri, bool faultmask) const {
    int prio = kThreadPriority;
    for (std::size_t e = active_._Find_first(); e < kExceptions; e = active_._Find_next(e)) {
        if (e == 0) continue;
        const int p = group_priority(static_cast<unsigned>(e));
        if (p < prio) prio = p;
    }
    // A BASEPRI of 0 means no masking, not priority 0. A value of 0x40 holds off exceptions at
    // 0x40 and above, because exception_to_take needs a strictly lower number.
    if (basepri != 0 && static_cast<int>(basepri & kPriorityBits) < prio) prio = static_cast<int>(basepri & kPriorityBits);
    // PRIMASK leaves only hard fault and NMI able to preempt, FAULTMASK only NMI. The comparisons
    // keep a mask from weakening a more urgent level, such as the -2 of an active NMI.
    if (primask && prio > 0) prio = 0;
    if (faultmask && prio > -1) prio = -1;
    return prio;
}

std::optional<unsigned> Scs::exception_to_take(int execution_priority) const {
    if (!pending_any_) return std::nullopt;
    std::optional<unsigned> best;
    int best_prio = execution_priority;
    const auto candidates = takeable();
    for (std::size_t e = candidates._Find_first(); e < kExceptions; e = candidates._Find_next(e)) {
        if (e == 0) continue;
        const int p = group_priority(static_cast<unsigned>(e));
        // Strictly less, so an exception never preempts its own level. As the scan goes upwards,
        // the lowest number wins among equals: interrupts 3 and 7 both at 0x40 give exception 19.
        if (p < best_prio) {
            best_prio = p;
            best = static_cast<unsigned>(e);
        }
    }
    return best;
}

// Clears the latched bit. A device line that is still high needs no clearing, since takeable()
// leaves out the lines of active exceptions.
void Scs::on_entry(unsigned e) {
    pending_[e] = false;
    active_[e] = true;
    update_pending_any();
}

// The active bit goes first, so that a line still high counts in the update and in the test after
// it. A latched pending bit is not reported here; the listener hears only of a pend that comes
// from the line.
void Scs::on_return(unsigned e) {
    active_[e] = false;
    update_pending_any();
    // A device line still high pends its interrupt again.
    if (pend_listener_ && e >= exc::kFirstDevice && !pending_[e] && is_pending(e)) pend_listener_(e);
}

void Scs::set_pending(unsigned e) {
    if (e > 0 && e < kExceptions) {
        // Sampled before the change, so the listener is called only when the exception was not
        // pending yet. If a high line already pends it, the bit is still latched and outlasts the
        // line. Exception 0 and numbers past the last are ignored.
        const bool was = is_pending(e);
        pending_[e] = true;
        update_pending_any();
        if (!was && pend_listener_) pend_listener_(e);
    }
}

// The level is not latched into pending_: a line that rises and falls before entry leaves nothing
// pending. A rise while the interrupt is active is not reported here but by on_return, if the line
// is still high then.
void Scs::set_irq_level(unsigned n, bool high) {
    if (n >= kDeviceIrqs || level_[n] == high) return;
    const bool was = is_pending(exc::kFirstDevice + n);
    level_[n] = high;
    lines_[exc::kFirstDevice + n] = high;
    update_pending_any();
    if (pend_listener_ && !was && is_pending(exc::kFirstDevice + n)) pend_listener_(exc::kFirstDevice + n);
}

// Only the three configurable faults have an enable here; any other number gives false.
bool Scs::fault_enabled(unsigned e) const {
    switch (e) {
    case exc::kMemManage: return (shcsr_ & (1u << 16)) != 0;
    case exc::kBusFault: return (shcsr_ & (1u << 17)) != 0;
    case exc::kUsageFault: return (shcsr_ & (1u << 18)) != 0;
    default: return false;
    }
}

std::uint32_t Scs::peek_enabled(std::uint32_t off) const {
    std::uint32_t v = 0;
    // The bit arrays start at multiples of 0x80, so masking with 0x7F leaves the offset within the
    // array and the same formula serves each of them. Offset 0x184 gives word 1, whose bit 0 is
    // interrupt 32.
    const unsigned first = ((off & 0x7F) / 4) * 32;
    for (unsigned b = 0; b < 32 && first + b < kDeviceIrqs; ++b) v |= enabled_[first + b] ? 1u << b : 0;
    return v;
}

std::uint32_t Scs::peek_pending(std::uint32_t off) const {
    std::uint32_t v = 0;
    const unsigned first = ((off & 0x7F) / 4) * 32;
    for (unsigned b = 0; b < 32 && first + b < kDeviceIrqs; ++b) {
        // Goes through is_pending rather than pending_, so that a high line shows as pending
        // without a latched bit.
        v |= is_pending(exc::kFirstDevice + first + b) ? 1u << b : 0;
    }
    return v;
}

std::uint32_t Scs::peek_active(std::uint32_t off) const {
    std::uint32_t v = 0;
    const unsigned first = ((off & 0x7F) / 4) * 32;
    for (unsigned b = 0; b < 32 && first + b < kDeviceIrqs; ++b) {
        v |= active_[exc::kFirstDevice + first + b] ? 1u << b : 0;
    }
    return v;
}

namespace {
// Calls fn with each device interrupt whose bit is set in word `off` of an
// NVIC bit array.
template <class Fn>
void for_each_irq(std::uint32_t off, std::uint32_t v, Fn&& fn) {
    // Offset 0x204 with value 0x5 selects interrupts 32 and 34. Bits beyond interrupt 138 are
    // dropped, which keeps the callers' bitset indexes in range.
    const unsigned first = ((off & 0x7F) / 4) * 32;
    for (unsigned b = 0; b < 32 && first + b < Scs::kDeviceIrqs; ++b) {
        if (v & (1u << b)) fn(first + b);
    }
}
}  // namespace

// An interrupt that is already pending can become takeable by this store alone, hence the update.
void Scs::store_set_enable(std::uint32_t off, std::uint32_t v, std::uint32_t /*lanes*/) {
    for_each_irq(off, v, [&](unsigned n) {
        enabled_[n] = true;
        allowed_[exc::kFirstDevice + n] = true;
    });
    update_pending_any();
}

// The pending and active bits stay as they are: a disabled interrupt still reads as pending and
// can be taken once it is enabled again.
void Scs::store_clear_enable(std::uint32_t off, std::uint32_t v, std::uint32_t /*lanes*/) {
    for_each_irq(off, v, [&](unsigned n) {
        enabled_[n] = false;
        allowed_[exc::kFirstDevice + n] = false;
    });
    update_pending_any();
}

void Scs::store_set_pending(std::uint32_t off, std::uint32_t v, std::uint32_t /*lanes*/) {
    for_each_irq(off, v, [&](unsigned n) { pending_[exc::kFirstDevice + n] = true; });
    update_pending_any();
}

void Scs::store_clear_pending(std::uint32_t off, std::uint32_t v, std::uint32_t /*lanes*/) {
    // Only the latched bit goes. While the device line is high and the interrupt inactive, it
    // remains pending.
    for_each_irq(off, v, [&](unsigned n) { pending_[exc::kFirstDevice + n] = false; });
    update_pending_any();
}

std::uint32_t Scs::peek_icsr() const {
    // Without a source for the exception number, VECTACTIVE reads 0.
    const unsigned active = ipsr_ ? ipsr_() : 0;
    std::uint32_t v = active & 0x1FF;
    std::optional<unsigned> pend;
    for (unsigned e = 1; e < kExceptions && !pend; ++e) {
        if (is_pending(e) && (e < exc::kFirstDevice || enabled_[e - exc::kFirstDevice])) pend = e;
    }
    // Exception 21, which is device interrupt 5, appears as 0x15000.
    if (pend) v |= (*pend & 0x1FF) << 12;
    // Unlike the search above, this also counts interrupts that are disabled.
    bool device_pending = false;
    for (unsigned n = 0; n < kDeviceIrqs && !device_pending; ++n) device_pending = is_pending(exc::kFirstDevice + n);
    if (device_pending) v |= kIsrPending;
    // Set with no active exception as well as with one, which agrees with the reset value in the
    // register table.
    if (active_.count() <= 1) v |= kRetToBase;
    if (pending_[exc::kSysTick]) v |= kPendStSet;
    if (pending_[exc::kPendSv]) v |= kPendSvSet;
    if (pending_[exc::kNmi]) v |= kNmiPendSet;
    return v;
}

void Scs::store_icsr(std::uint32_t v) {
    // Each clear comes after its set, so a store with both bits leaves the exception not pending.
    // Zero bits change nothing, and NMI has no clear bit.
    if (v & kNmiPendSet) pending_[exc::kNmi] = true;
    if (v & kPendSvSet) pending_[exc::kPendSv] = true;
    if (v & kPendSvClr) pending_[exc::kPendSv] = false;
    if (v & kPendStSet) pending_[exc::kSysTick] = true;
    if (v & kPendStClr) pending_[exc::kSysTick] = false;
    update_pending_any();
}

void Scs::store_aircr(std::uint32_t v) {
    if (VectKey::extract(v) != kVectKey) return;  // ignored without the key
    // Only PRIGROUP is kept, under the key value that reads return: storing 0x05FA0300 makes the
    // register read 0xFA050300. SYSRESETREQ acts once and never reads back as set.
    aircr_ = kVectKeyStat | (v & PriGroup::mask);
    if ((v & kSysResetReq) && reset_request_) reset_request_();
    // New grouping can let a pending exception preempt where it could not before, so the core is
    // made to look again if anything is takeable.
    update_pending_any();
}

// The active bits are added at each read and never stored; shcsr_ itself holds just the fault
// enables.
std::uint32_t Scs::peek_shcsr() const {
    std::uint32_t v = shcsr_;
    if (active_[exc::kMemManage]) v |= 1u << 0;
    if (active_[exc::kBusFault]) v |= 1u << 1;
    if (active_[exc::kUsageFault]) v |= 1u << 3;
    if (active_[exc::kSvCall]) v |= 1u << 7;
    return v;
}

void Scs::store_stir(std::uint32_t v) {
    // The value is a device interrupt number, so 5 pends exception 21. The register accepts up to
    // 511, and numbers from 139 on pend nothing.
    if (v < kDeviceIrqs) pending_[exc::kFirstDevice + v] = true;
    update_pending_any();
}

}  // namespace board
