// The 12-bit analog-to-digital converters ADC0 (0x40038000) and ADC1
// (0x40039000): four sample sequencers each, 0 to 3.3 V, 1 us a conversion.
//
// ACTSS   bit n enables sequencer n; 16 BUSY (reads 1 while converting)
// RIS     bit n: sequencer n finished a step with IE set
// IM      bit n passes RIS bit n to the sequencer's device interrupt
// ISC     reads RIS & IM; a 1 stored clears that RIS bit
// OSTAT   bit n: sequencer n's FIFO overflowed (w1c)
// EMUX    4 bits a sequencer: 0 processor (PSSI), 5 timer, 0xF always
// USTAT   bit n: sequencer n's FIFO read while empty (w1c)
// SSPRI   2 bits a sequencer (bits 1:0, 5:4, 9:8, 13:12), 0 first
// PSSI    bit n starts sequencer n (processor trigger)
// SAC     2:0 hardware averaging of 2^n conversions a step (up to 64)
// CTL     stored only (the internal reference is the only one modelled)
// Sequencer n at 0x040 + 0x20 n: SSMUX (4 bits a step: AINk), SSCTL (4 bits
// a step: 0 D, 1 END, 2 IE, 3 TS), SSFIFO (the oldest result, a load takes
// it), SSFSTAT (3:0 TPTR, 7:4 HPTR, 8 EMPTY, 12 FULL). Depths and FIFO
// sizes: sequencer 0 eight steps, 1 and 2 four, 3 one.
//
// Model choices where the chip's description is silent:
// - One converter serves the sequencers one after another; of those
//   triggered, the one with the lowest SSPRI value goes first (the lower
//   number on a tie). A trigger of a sequencer that is already waiting or
//   converting is taken once.
// - A step takes 2^SAC conversions of 1 us each (whatever the system clock);
//   each conversion samples its input at its start and the step's result is
//   the rounded mean. The result enters the FIFO at the end of the step; a
//   step with IE sets RIS then. The sequence ends at the step with END or
//   after the sequencer's last step.
// - A result that finds the FIFO full is lost and sets OSTAT; a load of an
//   empty FIFO reads 0 and sets USTAT.
// - Triggers: PSSI starts an enabled sequencer whatever its EMUX; 5 (timer)
//   sequencers start when a general-purpose timer with its ADC trigger
//   enabled times out (timer_trigger(), called by the board's timers); 0xF
//   sequencers restart as soon as they end while enabled. Other EMUX codes
//   (comparators, GPIO, PWM) never trigger.
// - Inputs: AIN0..11 are the pins of the analog table below; the voltage is
//   the scenario's for that pin (0 V for a pin it does not list), and only
//   while the pin's AMSEL bit is 1 (otherwise the converter reads 0 and
//   the model reports it once). Codes are round(V x 4096 / 3.3) clamped to
//   0..4095. The temperature sensor (TS) gives
//   (147.5 - T) x 4096 / (75 x 3.3) for the scenario's die temperature.
//   The differential (D) bit is not modelled: the step converts its input
//   single-ended (reported once). AIN12 and above read 0 (reported).
// - The interrupt of sequencer n is the block's device interrupt + n (the
//   four are consecutive on both converters).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/device.hpp"
#include "core/dma_request.hpp"
#include "scenario/scenario.hpp"

namespace board {

class BuildContext;
struct BlockEntry;
class GpioPort;

class Adc final : public Device, public DmaRequester {
public:
    // uDMA: sequencer n's line asks for single transfers while its FIFO holds a result.
    [[nodiscard]] DmaLevel dma_level(unsigned n) const override {
        return {n < kSequencers && !fifo_[n].empty(), false};
    }
    static constexpr std::uint32_t kActss = 0x000, kRis = 0x004, kIm = 0x008, kIsc = 0x00C, kOstat = 0x010,
                                   kEmux = 0x014, kUstat = 0x018, kSspri = 0x020, kPssi = 0x028, kSac = 0x030,
                                   kCtl = 0x038;
    static constexpr std::uint32_t kSeqBase = 0x040, kSeqStride = 0x20;
    static constexpr std::uint32_t kSsmux = 0x00, kSsctl = 0x04, kSsfifo = 0x08, kSsfstat = 0x0C;
    [[nodiscard]] static constexpr std::uint32_t seq_offset(unsigned n, std::uint32_t reg) {
        return kSeqBase + kSeqStride * n + reg;
    }
    static constexpr unsigned kSequencers = 4;
    static constexpr std::array<unsigned, kSequencers> kDepth{8, 4, 4, 1};
    static constexpr Picos kConversion = kPicosPerSecond / 1'000'000;  // 1 us
    static constexpr std::uint32_t kEmuxProcessor = 0x0, kEmuxTimer = 0x5, kEmuxAlways = 0xF;
    using Busy = Bit<16>;
    using Empty = Bit<8>;
    using Full = Bit<12>;
    using StepD = Bit<0>;
    using StepEnd = Bit<1>;
    using StepIe = Bit<2>;
    using StepTs = Bit<3>;

    // The voltage on AINk at a time; the die temperature at a time.
    struct Inputs {
        // Ports of the pins (index 'A' - port letter), null when absent: the
        // pin's AMSEL bit is looked up there.
        std::array<const GpioPort*, 6> ports{};
        const Scenario* scenario = nullptr;
    };
    // The input pins AIN0..11.
    static constexpr std::array<std::pair<char, unsigned>, 12> kAin{{{'E', 3}, {'E', 2}, {'E', 1}, {'E', 0},
                                                                     {'D', 3}, {'D', 2}, {'D', 1}, {'D', 0},
                                                                     {'E', 5}, {'E', 4}, {'B', 4}, {'B', 5}}};

    Adc(Clock& clock, Inputs inputs, std::string name, IrqSink* irq, unsigned first_irq);
    Adc(BuildContext& context, const BlockEntry& entry);

    [[nodiscard]] std::string_view name() const override { return name_; }
    void reset() override;
    [[nodiscard]] std::span<const Register> registers() const override { return register_table(); }
    [[nodiscard]] static std::span<const Register> register_table();
    void visit_state(StateVisitor& v) override;
    [[nodiscard]] bool read_is_stable(std::uint32_t offset) const override;

    // A timer's ADC trigger: starts the enabled sequencers whose EMUX is 5.
    void timer_trigger();
    // The code a conversion of AINk (or the temperature sensor) gives at t.
    [[nodiscard]] std::uint32_t sample(unsigned ain, bool ts, Picos t);

private:
    void trigger(std::uint32_t mask);
    void start_next();
    void on_step();
    void update_irq();
    [[nodiscard]] Picos step_time() const;
    [[nodiscard]] unsigned sequencer_of(std::uint32_t offset) const { return (offset - kSeqBase) / kSeqStride; }

    // Register callbacks.
    [[nodiscard]] std::uint32_t peek_actss() const;
    void store_actss(std::uint32_t value);
    void store_emux(std::uint32_t value);
    [[nodiscard]] std::uint32_t peek_isc() const { return ris_ & im_; }
    void store_pssi(std::uint32_t value);
    [[nodiscard]] std::uint32_t peek_ssmux(std::uint32_t offset) const { return mux_[sequencer_of(offset)]; }
    void store_ssmux(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);
    [[nodiscard]] std::uint32_t peek_ssctl(std::uint32_t offset) const { return sctl_[sequencer_of(offset)]; }
    void store_ssctl(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);
    [[nodiscard]] std::uint32_t peek_ssfifo(std::uint32_t offset) const;
    std::uint32_t load_ssfifo(std::uint32_t offset);
    [[nodiscard]] std::uint32_t peek_ssfstat(std::uint32_t offset) const;
    void then_irq() { update_irq(); }

    Clock& clock_;
    Inputs inputs_;
    std::string name_;
    IrqSink* irq_;
    unsigned first_irq_;

    std::uint32_t actss_ = 0, ris_ = 0, im_ = 0, ostat_ = 0, emux_ = 0, ustat_ = 0, sspri_ = 0, sac_ = 0,
                  ctl_ = 0;
    std::array<std::uint32_t, kSequencers> mux_{}, sctl_{};
    std::array<std::deque<std::uint16_t>, kSequencers> fifo_;
    // FIFO pointers (SSFSTAT HPTR, TPTR), counted modulo the depth.
    std::array<std::uint32_t, kSequencers> head_{}, tail_{};
    std::uint32_t waiting_ = 0;  // sequencers triggered, not yet converting
    int busy_ = -1;              // the sequencer converting, -1 none
    unsigned step_ = 0;
    std::array<bool, kSequencers> lines_{};
    std::uint32_t reported_ = 0;  // reported-once kinds
    Event step_done_;
};

}  // namespace board
