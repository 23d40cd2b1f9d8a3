#include "devices/hibernation.hpp"

#include <array>
#include <string>

#include "devices/sysctl.hpp"
#include "core/build.hpp"

namespace board {

namespace {

constexpr std::array<const char*, 32> kCtlBits = {"RTCEN", "HIBREQ", nullptr, "RTCWEN", "PINWEN", nullptr, "CLK32EN",
                                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, "WRC"};
constexpr std::array<const char*, 32> kIntBits = {"RTCALT0", nullptr, nullptr, nullptr, "WC"};
constexpr std::uint32_t kCtlBitsKept = Hibernation::RtcEn::mask | Hibernation::HibReq::mask |
                                       Hibernation::RtcWEn::mask | Hibernation::PinWEn::mask |
                                       Hibernation::Clk32En::mask;
constexpr std::uint32_t kIntMask = Hibernation::RtcAlt0::mask | Hibernation::Wc::mask;

// One clock of 32.768 kHz is 244140625 / 8 ps exactly.
constexpr std::uint64_t kEighthsPs = 244'140'625;
static_assert(kEighthsPs * Hibernation::kHz == 8 * kPicosPerSecond);

// Time of `ticks` clocks, rounded up to the picosecond.
Picos ticks_to_ps(std::uint64_t ticks) { return ticks / 8 * kEighthsPs + (ticks % 8 * kEighthsPs + 7) / 8; }

}  // namespace

std::span<const Register> Hibernation::register_table() {
    static constexpr Register kRegisters[] = {
        {.offset = kRtcc, .name = "RTCC", .access = Access::ReadOnly, .stable = false,
         .peek = reg_peek<&Hibernation::peek_rtcc>()},
        {.offset = kRtcm0, .name = "RTCM0", .field = reg_field(&Hibernation::rtcm0_),
         .write = reg_write<&Hibernation::store_rtcm0>()},
        {.offset = kRtcld, .name = "RTCLD", .access = Access::WriteOnly, .write = reg_write<&Hibernation::store_rtcld>()},
        {.offset = kCtl, .name = "CTL", .bits = kCtlBits.data(), .reset = Wrc::mask, .writable = kCtlBitsKept,
         .stable = false, .field = reg_field(&Hibernation::ctl_), .peek = reg_peek<&Hibernation::peek_ctl>(),
         .write = reg_write<&Hibernation::store_ctl>()},
        {.offset = kIm, .name = "IM", .bits = kIntBits.data(), .writable = kIntMask, .field = reg_field(&Hibernation::im_),
         .write = reg_write<&Hibernation::store_im>()},
        {.offset = kRis, .name = "RIS", .access = Access::ReadOnly, .bits = kIntBits.data(), .stable = false,
         .field = reg_field(&Hibernation::ris_)},
        {.offset = kMis, .name = "MIS", .access = Access::ReadOnly, .bits = kIntBits.data(), .stable = false,
         .peek = reg_peek<&Hibernation::peek_mis>()},
        {.offset = kIc, .name = "IC", .access = Access::WriteOnly, .write = reg_write<&Hibernation::store_ic>()},
        {.offset = kRtct, .name = "RTCT", .reset = 0x7FFF, .writable = 0xFFFF, .field = reg_field(&Hibernation::rtct_),
         .write = reg_write<&Hibernation::store_rtct>()},
        {.offset = kRtcss, .name = "RTCSS", .stable = false, .peek = reg_peek<&Hibernation::peek_rtcss>(),
         .write = reg_write<&Hibernation::store_rtcss>()},
        {.offset = kData, .name = "DATA", .count = kDataWords, .peek = reg_peek<&Hibernation::peek_data>(),
         .write = reg_write<&Hibernation::store_data>()},
    };
    return kRegisters;
}

Hibernation::Hibernation(Clock& clock)
    : Device(clock), clock_(clock), match_(clock, [this] { on_match(); }), write_done_(clock, [this] { on_write_done(); }) {
    new_battery();
}

Hibernation::Hibernation(BuildContext& context, const BlockEntry& entry) : Hibernation(context.clock()) {
    irq_sink_ = &context.irq();
    irq_ = entry.irq;
    context_ = &context;
}

void Hibernation::new_battery() {
    match_.cancel();
    write_done_.cancel();
    reset_registers();
    data_.fill(0);
    base_ticks_ = 0;
    anchor_ = clock_.now();
    busy_until_ = 0;
    wake_pending_ = false;
    update_line();
}

void Hibernation::visit_state(StateVisitor& v) {
    visit_registers(v);
    v("data", data_);
    v("rtcssm", rtcssm_);
    v("base_ticks", base_ticks_);
    v("anchor", anchor_);
    v("busy_until", busy_until_);
    v("wake_pending", wake_pending_);
    v("match", match_);
    v("write_done", write_done_);
}

std::uint64_t Hibernation::ticks() const {
    if (!running()) return base_ticks_;
    const Picos dt = clock_.now() - anchor_;
    return base_ticks_ + dt / kEighthsPs * 8 + dt % kEighthsPs * 8 / kEighthsPs;
}

void Hibernation::set_ticks(std::uint64_t t) {
    base_ticks_ = t & ((std::uint64_t{1} << 47) - 1);
    anchor_ = clock_.now();
    schedule_match();
}

void Hibernation::schedule_match() {
    match_.cancel();
    if (!running()) return;
    const std::uint64_t target = (static_cast<std::uint64_t>(rtcm0_) << 15) | (rtcssm_ & 0x7FFFu);
    const std::uint64_t now = ticks();
    if (target <= now) return;  // passed: the counter wraps only after 2^32 s
    // The tick that reaches the target: anchor + time of (target - base) clocks.
    match_.at(anchor_ + ticks_to_ps(target - base_ticks_));
}

void Hibernation::on_match() {
    ris_ |= RtcAlt0::mask;
    update_line();
    if (wake_pending_ && RtcWEn::test(ctl_) && context_ != nullptr) {
        wake_pending_ = false;
        ctl_ &= ~HibReq::mask;
        // A wake from hibernation starts the chip as from power-on (the
        // reset cause register's POR); this block keeps its state.
        context_->request_system_reset(SysCtl::kResetPor, "the hibernation block woke the chip (RTC match)");
    }
}

bool Hibernation::store_taken(std::string_view reg) {
    if (clock_.now() < busy_until_) {
        report("store to " + std::string(reg) + " while CTL.WRC = 0 (the previous store is under way; ignored)");
        return false;
    }
    busy_until_ = clock_.now() + ticks_to_ps(kWriteClocks);
    write_done_.at(busy_until_);
    return true;
}

void Hibernation::on_write_done() {
    ris_ |= Wc::mask;
    update_line();
}

void Hibernation::update_line() {
    if (irq_sink_ != nullptr && irq_ >= 0) irq_sink_->set_irq_level(static_cast<unsigned>(irq_), interrupt());
}

void Hibernation::store_rtcm0(std::uint32_t value) {
    if (!store_taken("RTCM0")) return;
    rtcm0_ = value;
    schedule_match();
}

void Hibernation::store_rtcld(std::uint32_t value) {
    if (!store_taken("RTCLD")) return;
    set_ticks(static_cast<std::uint64_t>(value) << 15);
}

void Hibernation::store_ctl(std::uint32_t value) {
    if (!store_taken("CTL")) return;
    const std::uint64_t t = ticks();
    ctl_ = (value & kCtlBitsKept) | Wrc::mask;
    set_ticks(t);
    if (HibReq::test(ctl_)) {
        if (!RtcWEn::test(ctl_) && !PinWEn::test(ctl_)) {
            report("CTL.HIBREQ with neither RTCWEN nor PINWEN: nothing would wake the chip");
        }
        wake_pending_ = RtcWEn::test(ctl_) && running();
    }
}

void Hibernation::store_im(std::uint32_t value) {
    if (!store_taken("IM")) return;
    im_ = value & kIntMask;
    update_line();
}

void Hibernation::store_ic(std::uint32_t value) {
    if (!store_taken("IC")) return;
    ris_ &= ~(value & kIntMask);
    update_line();
}

void Hibernation::store_rtct(std::uint32_t value) {
    if (!store_taken("RTCT")) return;
    rtct_ = value & 0xFFFFu;
}

void Hibernation::store_rtcss(std::uint32_t value) {
    if (!store_taken("RTCSS")) return;
    rtcssm_ = (value >> 16) & 0x7FFFu;
    schedule_match();
}

void Hibernation::store_data(std::uint32_t offset, std::uint32_t value, std::uint32_t /*lanes*/) {
    if (!store_taken("DATA")) return;
    data_[(offset - kData) / 4] = value;
}

Hibernation::Kept Hibernation::kept() const {
    return Kept{data_, ticks(), rtcm0_, rtcssm_, ctl_ & kCtlBitsKept & ~HibReq::mask, im_};
}

void Hibernation::restore(const Kept& k) {
    data_ = k.data;
    rtcm0_ = k.rtcm0;
    rtcssm_ = k.rtcssm & 0x7FFFu;
    ctl_ = (k.ctl & kCtlBitsKept & ~HibReq::mask) | Wrc::mask;
    im_ = k.im & kIntMask;
    set_ticks(k.ticks);
}

}  // namespace board
