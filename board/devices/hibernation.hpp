// Hibernation block at 0x400FC000, on its own 32.768 kHz clock, device
// interrupt 43; its gate is RCGCHIB bit 0. Battery-backed: a system reset
// leaves it as it is (its counter runs on), and with --nvm its words and
// its counter are kept across runs.
//
// RTCC 0x000 (seconds, read-only), RTCM0 0x004 (match seconds), RTCLD 0x00C
// (a store loads RTCC and clears the sub-seconds), CTL 0x010 (0 RTCEN, 1
// HIBREQ, 3 RTCWEN, 4 PINWEN, 6 CLK32EN, 31 WRC), IM 0x014, RIS 0x018, MIS
// 0x01C, IC 0x020 (w1c) with bits 0 RTCALT0 (the match) and 4 WC (a store
// done), RTCT 0x024 (trim, kept), RTCSS 0x028 (14:0 RTCSSC the sub-seconds
// in 1/32768 s, read-only; 30:16 RTCSSM the sub-seconds of the match),
// DATA 0x030-0x06F (16 words).
//
// The counter runs while CLK32EN and RTCEN are both 1: RTCSSC counts the
// 32.768 kHz clock, RTCC the seconds. The match is RTCC = RTCM0 with
// RTCSSC = RTCSSM: RIS.RTCALT0 rises (the interrupt with IM's bit).
//
// Timing: every store to the block takes 3 clocks of 32.768 kHz (92 us):
// CTL.WRC reads 0 until then, and RIS.WC rises at the end.
//
// Choices where the part's description is silent:
// - A store while WRC = 0 is ignored and reported.
// - HIBREQ with RTCWEN: the core is powered off until the match, when the
//   chip wakes with a system reset (the block's state kept, RIS.RTCALT0
//   set). The board keeps running the core until then (firmware waits in a
//   loop after HIBREQ, as it must for the power-off to take effect);
//   PINWEN is kept, the WAKE pin is not modelled. HIBREQ without RTCWEN or
//   PINWEN is reported (the chip would never wake).
// - RTCT is kept but does not trim the counter.
// - A system reset of the chip (system_reset()) changes nothing: the block
//   has its own supply. reset() is the state of a first power-up (a new
//   battery).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/clock.hpp"
#include "core/device.hpp"

namespace board {

class BuildContext;
struct BlockEntry;

class Hibernation final : public Device {
public:
    static constexpr std::uint32_t kRtcc = 0x000, kRtcm0 = 0x004, kRtcld = 0x00C, kCtl = 0x010, kIm = 0x014,
                                   kRis = 0x018, kMis = 0x01C, kIc = 0x020, kRtct = 0x024, kRtcss = 0x028,
                                   kData = 0x030;
    static constexpr unsigned kDataWords = 16;
    using RtcEn = Bit<0>;
    using HibReq = Bit<1>;
    using RtcWEn = Bit<3>;
    using PinWEn = Bit<4>;
    using Clk32En = Bit<6>;
    using Wrc = Bit<31>;
    using RtcAlt0 = Bit<0>;
    using Wc = Bit<4>;
    static constexpr std::uint64_t kHz = 32768;
    static constexpr unsigned kWriteClocks = 3;

    // What the board does at a wake from hibernation (a system reset).
    using WakeFn = void (*)(void* context);
    explicit Hibernation(Clock& clock);
    Hibernation(BuildContext& context, const BlockEntry& entry);

    [[nodiscard]] std::string_view name() const override { return "hib"; }
    // A power-on of the block itself (a new battery: the register contract's
    // reset); a system reset of the chip leaves the block as it is.
    void reset() override { new_battery(); }
    void system_reset() override {}
    [[nodiscard]] std::span<const Register> registers() const override { return register_table(); }
    [[nodiscard]] static std::span<const Register> register_table();
    void visit_state(StateVisitor& v) override;

    // The state of a first power-up (a new battery).
    void new_battery();
    // The counter in 1/32768 s (seconds << 15 | sub-seconds).
    [[nodiscard]] std::uint64_t ticks() const;
    // What --nvm keeps: the words, the counter, match and control bits.
    struct Kept {
        std::array<std::uint32_t, kDataWords> data{};
        std::uint64_t ticks = 0;
        std::uint32_t rtcm0 = 0, rtcssm = 0, ctl = 0, im = 0;
    };
    [[nodiscard]] Kept kept() const;
    void restore(const Kept& k);
    [[nodiscard]] bool interrupt() const { return (ris_ & im_) != 0; }

private:
    [[nodiscard]] bool running() const { return RtcEn::test(ctl_) && Clk32En::test(ctl_); }
    [[nodiscard]] bool store_taken(std::string_view reg);
    void set_ticks(std::uint64_t t);
    void schedule_match();
    void on_match();
    void on_write_done();
    void update_line();
    [[nodiscard]] std::uint32_t peek_rtcc() const { return static_cast<std::uint32_t>(ticks() >> 15); }
    [[nodiscard]] std::uint32_t peek_rtcss() const {
        return (rtcssm_ << 16) | static_cast<std::uint32_t>(ticks() & 0x7FFFu);
    }
    [[nodiscard]] std::uint32_t peek_ctl() const {
        return (ctl_ & ~Wrc::mask) | (clock_.now() >= busy_until_ ? Wrc::mask : 0u);
    }
    [[nodiscard]] std::uint32_t peek_mis() const { return ris_ & im_; }
    [[nodiscard]] std::uint32_t peek_data(std::uint32_t offset) const { return data_[(offset - kData) / 4]; }
    void store_rtcm0(std::uint32_t value);
    void store_rtcld(std::uint32_t value);
    void store_ctl(std::uint32_t value);
    void store_im(std::uint32_t value);
    void store_ic(std::uint32_t value);
    void store_rtct(std::uint32_t value);
    void store_rtcss(std::uint32_t value);
    void store_data(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);

    Clock& clock_;
    IrqSink* irq_sink_ = nullptr;
    int irq_ = -1;
    BuildContext* context_ = nullptr;
    std::uint32_t rtcm0_ = 0, rtcssm_ = 0, ctl_ = 0, im_ = 0, ris_ = 0, rtct_ = 0x7FFF;
    std::array<std::uint32_t, kDataWords> data_{};
    std::uint64_t base_ticks_ = 0;  // the counter at anchor_
    Picos anchor_ = 0;
    Picos busy_until_ = 0;
    bool wake_pending_ = false;
    Event match_;
    Event write_done_;
};

}  // namespace board
