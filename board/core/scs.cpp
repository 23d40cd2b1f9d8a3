#include "core/scs.hpp"

#include "core/coresight_id.hpp"

#include "core/build.hpp"

namespace board {
namespace {
constexpr std::uint8_t kPriorityBits = 0xE0;  // three implemented priority bits

constexpr Register kRegisters[] = {
    {0x004, "ICTR", Access::ReadOnly},
    {0x100, "ISER", Access::ReadWrite, 8, Store::Lanes},
    {0x180, "ICER", Access::ReadWrite, 8, Store::Lanes},
    {0x200, "ISPR", Access::ReadWrite, 8, Store::Lanes},
    {0x280, "ICPR", Access::ReadWrite, 8, Store::Lanes},
    {0x300, "IABR", Access::ReadOnly, 8},
    {0x400, "IPR", Access::ReadWrite, (Scs::kDeviceIrqs + 3) / 4},
    {0xD00, "CPUID", Access::ReadOnly},
    {0xD04, "ICSR", Access::ReadWrite, 1, Store::Lanes},
    {0xD08, "VTOR"},
    {0xD0C, "AIRCR"},
    {0xD10, "SCR"},
    {0xD14, "CCR"},
    {0xD18, "SHPR", Access::ReadWrite, 3},
    {0xD24, "SHCSR"},
    {0xD28, "CFSR", Access::ReadWrite, 1, Store::Lanes},
    {0xD2C, "HFSR", Access::ReadWrite, 1, Store::Lanes},
    {0xD34, "MMFAR"},
    {0xD38, "BFAR"},
    {0xD88, "CPACR"},
    {0xF00, "STIR", Access::WriteOnly},
    {0xF34, "FPCCR"},
    {0xF38, "FPCAR"},
    {0xF3C, "FPDSCR"},
    {CoreSightId::kFirst, "SCS_ID", Access::ReadOnly, 12},
};

constexpr CoreSightId kId = core_component_id(0x0C, 0x0B);
}  // namespace

Scs::Scs(BuildContext& context, const BlockEntry& /*entry*/) : Scs(context.clock()) {}

std::span<const Register> Scs::register_table() { return kRegisters; }

void Scs::visit_state(StateVisitor& v) {
    v("pending", pending_);
    v("active", active_);
    v("enabled", enabled_);
    v("level", level_);
    v("irq_priority", irq_priority_);
    v("shpr", shpr_);
    v("pending_any", pending_any_);
    v("vtor", vtor_);
    v("prigroup", prigroup_);
    v("scr", scr_);
    v("ccr", ccr_);
    v("shcsr", shcsr_);
    v("cfsr", cfsr_);
    v("hfsr", hfsr_);
    v("mmfar", mmfar_);
    v("bfar", bfar_);
    v("cpacr", cpacr_);
    v("fpccr", fpccr_);
    v("fpcar", fpcar_);
    v("fpdscr", fpdscr_);
    if (v.loading()) sync_sets();
}

void Scs::sync_sets() {
    lines_.reset();
    allowed_.reset();
    for (unsigned e = 1; e < exc::kFirstDevice; ++e) allowed_[e] = true;
    for (unsigned n = 0; n < kDeviceIrqs; ++n) {
        lines_[exc::kFirstDevice + n] = level_[n];
        allowed_[exc::kFirstDevice + n] = enabled_[n];
    }
}

void Scs::reset() {
    pending_.reset();
    active_.reset();
    enabled_.reset();
    level_.reset();
    irq_priority_.fill(0);
    shpr_.fill(0);
    vtor_ = prigroup_ = scr_ = shcsr_ = 0;
    ccr_ = 1u << 9;  // STKALIGN
    cfsr_ = hfsr_ = mmfar_ = bfar_ = cpacr_ = 0;
    fpccr_ = 0xC0000000;
    fpcar_ = fpdscr_ = 0;
    pending_any_ = false;
    sync_sets();
}

bool Scs::is_pending(unsigned e) const {
    if (pending_[e]) return true;
    if (e >= exc::kFirstDevice) {
        const unsigned n = e - exc::kFirstDevice;
        return level_[n] && !active_[e];
    }
    return false;
}

void Scs::update_pending_any() {
    const bool any = takeable().any();
    pending_any_ = any;
    if (any) device_clock().attend_now();  // the core looks at its next block boundary
}

int Scs::group_priority(unsigned e) const {
    if (e == exc::kNmi) return -2;
    if (e == exc::kHardFault) return -1;
    std::uint8_t p = 0;
    if (e >= exc::kFirstDevice) {
        p = irq_priority_[e - exc::kFirstDevice];
    } else if (e >= 4) {
        p = shpr_[e - 4];
    }
    // PRIGROUP splits the byte: bits above (PRIGROUP + 1) are the group priority.
    const unsigned sub_bits = prigroup_ + 1;
    return static_cast<int>(p & static_cast<std::uint8_t>(0xFFu << sub_bits));
}

int Scs::execution_priority(bool primask, std::uint32_t basepri, bool faultmask) const {
    int prio = kThreadPriority;
    for (std::size_t e = active_._Find_first(); e < kExceptions; e = active_._Find_next(e)) {
        if (e == 0) continue;
        const int p = group_priority(static_cast<unsigned>(e));
        if (p < prio) prio = p;
    }
    if (basepri != 0 && static_cast<int>(basepri & kPriorityBits) < prio) prio = static_cast<int>(basepri & kPriorityBits);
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
        if (p < best_prio) {
            best_prio = p;
            best = static_cast<unsigned>(e);
        }
    }
    return best;
}

void Scs::on_entry(unsigned e) {
    pending_[e] = false;
    active_[e] = true;
    update_pending_any();
}

void Scs::on_return(unsigned e) {
    active_[e] = false;
    update_pending_any();
    // A device line still high pends its interrupt again.
    if (pend_listener_ && e >= exc::kFirstDevice && !pending_[e] && is_pending(e)) pend_listener_(e);
}

void Scs::set_pending(unsigned e) {
    if (e > 0 && e < kExceptions) {
        const bool was = is_pending(e);
        pending_[e] = true;
        update_pending_any();
        if (!was && pend_listener_) pend_listener_(e);
    }
}

void Scs::set_irq_level(unsigned n, bool high) {
    if (n >= kDeviceIrqs || level_[n] == high) return;
    const bool was = is_pending(exc::kFirstDevice + n);
    level_[n] = high;
    lines_[exc::kFirstDevice + n] = high;
    update_pending_any();
    if (pend_listener_ && !was && is_pending(exc::kFirstDevice + n)) pend_listener_(exc::kFirstDevice + n);
}

bool Scs::fault_enabled(unsigned e) const {
    switch (e) {
    case exc::kMemManage: return (shcsr_ & (1u << 16)) != 0;
    case exc::kBusFault: return (shcsr_ & (1u << 17)) != 0;
    case exc::kUsageFault: return (shcsr_ & (1u << 18)) != 0;
    default: return false;
    }
}

std::uint32_t Scs::peek_reg(std::uint32_t off) const {
    if (CoreSightId::holds(off)) return kId.read(off);
    if (off >= 0x100 && off < 0x120) {  // ISER
        std::uint32_t v = 0;
        const unsigned first = (off - 0x100) * 8;
        for (unsigned b = 0; b < 32 && first + b < kDeviceIrqs; ++b) v |= enabled_[first + b] ? 1u << b : 0;
        return v;
    }
    if (off >= 0x180 && off < 0x1A0) return peek_reg(off - 0x80);  // ICER reads the enables
    if ((off >= 0x200 && off < 0x220) || (off >= 0x280 && off < 0x2A0)) {  // ISPR / ICPR
        std::uint32_t v = 0;
        const unsigned first = ((off & 0x7F) / 4) * 32;
        for (unsigned b = 0; b < 32 && first + b < kDeviceIrqs; ++b) {
            v |= is_pending(exc::kFirstDevice + first + b) ? 1u << b : 0;
        }
        return v;
    }
    if (off >= 0x300 && off < 0x320) {  // IABR
        std::uint32_t v = 0;
        const unsigned first = (off - 0x300) * 8;
        for (unsigned b = 0; b < 32 && first + b < kDeviceIrqs; ++b) {
            v |= active_[exc::kFirstDevice + first + b] ? 1u << b : 0;
        }
        return v;
    }
    if (off >= 0x400 && off < 0x400 + kDeviceIrqs) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < 4 && off - 0x400 + i < kDeviceIrqs; ++i) v |= static_cast<std::uint32_t>(irq_priority_[off - 0x400 + i]) << (8 * i);
        return v;
    }
    if (off >= 0xD18 && off < 0xD24) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(shpr_[off - 0xD18 + i]) << (8 * i);
        return v;
    }
    switch (off) {
    case 0x004: return (kDeviceIrqs + 31) / 32 - 1;  // ICTR
    case 0xD00: return 0x410FC241;  // CPUID: Cortex-M4 r0p1
    case 0xD04: {  // ICSR
        const unsigned active = ipsr_ ? ipsr_() : 0;
        std::uint32_t v = active & 0x1FF;
        std::optional<unsigned> pend;
        for (unsigned e = 1; e < kExceptions && !pend; ++e) {
            if (is_pending(e) && (e < exc::kFirstDevice || enabled_[e - exc::kFirstDevice])) pend = e;
        }
        if (pend) v |= (*pend & 0x1FF) << 12;
        bool device_pending = false;
        for (unsigned n = 0; n < kDeviceIrqs && !device_pending; ++n) device_pending = is_pending(exc::kFirstDevice + n);
        if (device_pending) v |= 1u << 22;
        if (active_.count() <= 1) v |= 1u << 11;  // RETTOBASE
        if (pending_[exc::kSysTick]) v |= 1u << 26;
        if (pending_[exc::kPendSv]) v |= 1u << 28;
        if (pending_[exc::kNmi]) v |= 1u << 31;
        return v;
    }
    case 0xD08: return vtor_;
    case 0xD0C: return 0xFA050000u | (prigroup_ << 8);
    case 0xD10: return scr_;
    case 0xD14: return ccr_;
    case 0xD24: {
        std::uint32_t v = shcsr_ & 0x70000;
        if (active_[exc::kMemManage]) v |= 1u << 0;
        if (active_[exc::kBusFault]) v |= 1u << 1;
        if (active_[exc::kUsageFault]) v |= 1u << 3;
        if (active_[exc::kSvCall]) v |= 1u << 7;
        return v;
    }
    case 0xD28: return cfsr_;
    case 0xD2C: return hfsr_;
    case 0xD34: return mmfar_;
    case 0xD38: return bfar_;
    case 0xD88: return cpacr_;
    case 0xF34: return fpccr_;
    case 0xF38: return fpcar_;
    case 0xF3C: return fpdscr_;
    default: return 0;
    }
}

void Scs::write_reg(std::uint32_t off, std::uint32_t v, std::uint32_t /*lanes*/) {
    auto for_bits = [&](std::uint32_t base_off, auto&& fn) {
        const unsigned first = ((off - base_off) / 4) * 32;
        for (unsigned b = 0; b < 32 && first + b < kDeviceIrqs; ++b) {
            if (v & (1u << b)) fn(first + b);
        }
    };
    if (off >= 0x100 && off < 0x120) {
        for_bits(0x100, [&](unsigned n) {
            enabled_[n] = true;
            allowed_[exc::kFirstDevice + n] = true;
        });
    } else if (off >= 0x180 && off < 0x1A0) {
        for_bits(0x180, [&](unsigned n) {
            enabled_[n] = false;
            allowed_[exc::kFirstDevice + n] = false;
        });
    } else if (off >= 0x200 && off < 0x220) {
        for_bits(0x200, [&](unsigned n) { pending_[exc::kFirstDevice + n] = true; });
    } else if (off >= 0x280 && off < 0x2A0) {
        for_bits(0x280, [&](unsigned n) { pending_[exc::kFirstDevice + n] = false; });
    } else if (off >= 0x400 && off < 0x400 + kDeviceIrqs) {
        for (unsigned i = 0; i < 4 && off - 0x400 + i < kDeviceIrqs; ++i) {
            irq_priority_[off - 0x400 + i] = static_cast<std::uint8_t>((v >> (8 * i)) & kPriorityBits);
        }
    } else if (off >= 0xD18 && off < 0xD24) {
        for (unsigned i = 0; i < 4; ++i) shpr_[off - 0xD18 + i] = static_cast<std::uint8_t>((v >> (8 * i)) & kPriorityBits);
    } else {
        switch (off) {
        case 0xD04:
            if (v & (1u << 31)) pending_[exc::kNmi] = true;
            if (v & (1u << 28)) pending_[exc::kPendSv] = true;
            if (v & (1u << 27)) pending_[exc::kPendSv] = false;
            if (v & (1u << 26)) pending_[exc::kSysTick] = true;
            if (v & (1u << 25)) pending_[exc::kSysTick] = false;
            break;
        case 0xD08: vtor_ = v & 0xFFFFFF80u; break;
        case 0xD0C:
            if ((v >> 16) == 0x05FA) {
                prigroup_ = (v >> 8) & 7;
                if ((v & (1u << 2)) && reset_request_) reset_request_();
            }
            break;
        case 0xD10: scr_ = v & 0x16; break;
        case 0xD14: ccr_ = v & 0x31B; break;
        case 0xD24: shcsr_ = v & 0x70000; break;
        case 0xD28: cfsr_ &= ~v; break;
        case 0xD2C: hfsr_ &= ~v; break;
        case 0xD34: mmfar_ = v; break;
        case 0xD38: bfar_ = v; break;
        case 0xD88: cpacr_ = v & 0x00F00000; break;
        case 0xF00:  // STIR
            if ((v & 0x1FF) < kDeviceIrqs) pending_[exc::kFirstDevice + (v & 0x1FF)] = true;
            break;
        case 0xF34: fpccr_ = (fpccr_ & ~0xC0000001u) | (v & 0xC0000001u); break;
        case 0xF38: fpcar_ = v & ~7u; break;
        case 0xF3C: fpdscr_ = v & 0x07C00000; break;
        default: break;
        }
    }
    update_pending_any();
}

}  // namespace board
