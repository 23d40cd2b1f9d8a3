#include "devices/uart.hpp"

#include <bit>
#include <utility>

#include "devices/gpio.hpp"
#include "devices/sysctl.hpp"
#include "platform.hpp"

namespace board {

namespace {

constexpr Register kRegisters[] = {
    {Uart::kDr, "DR", Access::ReadWrite, 1, Store::Lanes},
    {Uart::kRsr, "RSR"},
    {Uart::kFr, "FR", Access::ReadOnly},
    {Uart::kIlpr, "ILPR"},
    {Uart::kIbrd, "IBRD"},
    {Uart::kFbrd, "FBRD"},
    {Uart::kLcrh, "LCRH"},
    {Uart::kCtl, "CTL"},
    {Uart::kCc, "CC"},
};

// round(k * num / den) without overflowing k * num.
Picos edge(std::uint64_t num, std::uint64_t den, unsigned k) {
    const std::uint64_t q = num / den;
    const std::uint64_t r = num % den;
    return k * q + (k * r + den / 2) / den;
}

}  // namespace

Uart::Uart(Clock& clock, ClockSource& sysclk, ClockSource& piosc, Pins pins, std::string name)
    : Device(clock), clock_(clock), pins_(pins), name_(std::move(name)), frame_(clock, [this] { end_frame(); }) {
    sysclk_.connect(sysclk);
    piosc_.connect(piosc);
    reset();
}

Uart::Uart(BuildContext& context, const BlockSpec& spec)
    : Uart(context.clock(), context.sysctl().sysclk(), context.sysctl().piosc(),
           Pins{&context.gpio(spec.pins[1].port), spec.pins[1].pin, spec.pins[1].function}, std::string(spec.name)) {}

std::span<const Register> Uart::registers() const { return kRegisters; }

void Uart::visit_state(StateVisitor& v) {
    v("ibrd", ibrd_);
    v("fbrd", fbrd_);
    v("lcrh", lcrh_);
    v("ctl", ctl_);
    v("cc", cc_);
    v("ibrd_latched", ibrd_latched_);
    v("fbrd_latched", fbrd_latched_);
    v("tx_fifo", fifo_);
    v("shifting", shifting_);
    v("frame", frame_);
    v("divisor_reported", divisor_reported_);
    v("lost", lost_);
    v("unrouted", unrouted_);
    v("sent", sent_);
}

void Uart::reset() {
    frame_.cancel();
    fifo_.clear();
    shifting_ = 0;
    ibrd_ = fbrd_ = lcrh_ = cc_ = 0;
    ibrd_latched_ = fbrd_latched_ = 0;
    ctl_ = kCtlReset;
    divisor_reported_ = false;
}

void Uart::attach_wave(WaveSink& wave, std::string_view wire_name) {
    wave_ = &wave;
    wire_ = wave.add_wire(wire_name, true);
}

std::uint64_t Uart::source_hz() const {
    // CC 5 is the 16 MHz internal oscillator; 0 (and, reported, any other
    // value) the system clock.
    return cc_ == kCcPiosc ? piosc_.hz() : sysclk_.hz();
}

bool Uart::timing(Timing& t) const {
    const std::uint32_t d = divisor();
    t.source_hz = source_hz();
    if (d < 64 || t.source_hz == 0) return false;
    t.num = static_cast<std::uint64_t>(d) * kPicosPerSecond;
    t.den = ((ctl_ & kCtlHse) ? 8u : 4u) * t.source_hz;
    return true;
}

unsigned Uart::frame_bits() const {
    return 1 + data_bits() + ((lcrh_ & kLcrhPen) ? 1u : 0u) + ((lcrh_ & kLcrhStp2) ? 2u : 1u);
}

bool Uart::routed() const { return pins_.tx_port->pin_function(pins_.tx_pin) == pins_.function; }

Uart::LineSettings Uart::line_settings() const {
    LineSettings s{};
    Timing t{};
    const bool ok = timing(t);
    s.source_hz = t.source_hz;
    s.baud = ok ? static_cast<double>(t.den) / static_cast<double>(divisor()) : 0.0;
    s.data_bits = data_bits();
    if (!(lcrh_ & kLcrhPen))
        s.parity = 'N';
    else if (lcrh_ & kLcrhSps)
        s.parity = (lcrh_ & kLcrhEps) ? 'S' : 'M';
    else
        s.parity = (lcrh_ & kLcrhEps) ? 'E' : 'O';
    s.stop_bits = (lcrh_ & kLcrhStp2) ? 2 : 1;
    s.fifo = (lcrh_ & kLcrhFen) != 0;
    return s;
}

Picos Uart::bit_time_ps() const {
    Timing t{};
    return timing(t) ? edge(t.num, t.den, 1) : 0;
}

Picos Uart::frame_time_ps() const {
    Timing t{};
    return timing(t) ? edge(t.num, t.den, frame_bits()) : 0;
}

std::uint32_t Uart::peek_reg(std::uint32_t offset) const {
    switch (offset) {
    case kDr: return 0;  // receive FIFO empty
    case kFr: {
        std::uint32_t fr = kFrRxfe;
        if (fifo_.empty()) fr |= kFrTxfe;
        if (fifo_.size() >= capacity()) fr |= kFrTxff;
        if (frame_.pending() || !fifo_.empty()) fr |= kFrBusy;
        return fr;
    }
    case kIbrd: return ibrd_;
    case kFbrd: return fbrd_;
    case kLcrh: return lcrh_;
    case kCtl: return ctl_;
    case kCc: return cc_;
    default: return 0;
    }
}


void Uart::note_config_store(const char* reg) {
    if (ctl_ & kCtlUarten) report(std::string(reg) + " stored while UARTEN = 1");
}

void Uart::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
    switch (offset) {
    case kDr:
        // The data byte is lane 0; the upper lanes of DR are error flags.
        if (lanes & 0xFFu) queue_byte(static_cast<std::uint8_t>(value));
        break;
    case kIbrd:
        note_config_store("IBRD");
        ibrd_ = value & 0xFFFFu;
        break;
    case kFbrd:
        note_config_store("FBRD");
        fbrd_ = value & 0x3Fu;
        break;
    case kLcrh:
        note_config_store("LCRH");
        lcrh_ = value & 0xFFu;
        ibrd_latched_ = ibrd_;
        fbrd_latched_ = fbrd_;
        divisor_reported_ = false;
        if (lcrh_ & kLcrhBrk) report("LCRH.BRK (send break) is not modelled");
        try_start();
        break;
    case kCtl: {
        const std::uint32_t old = ctl_;
        ctl_ = value & 0xFFFFu;
        if ((ctl_ & kCtlLbe) && !(old & kCtlLbe))
            report("CTL.LBE (loopback) is not modelled; frames still go to the pin");
        try_start();
        break;
    }
    case kCc:
        note_config_store("CC");
        cc_ = value & 0xFu;
        if (cc_ != kCcSysClk && cc_ != kCcPiosc)
            report("reserved CC value " + std::to_string(cc_) + "; the system clock is used");
        break;
    default: break;  // RSR/ECR and ILPR: not modelled
    }
}

void Uart::queue_byte(std::uint8_t byte) {
    if (fifo_.size() >= capacity()) {
        ++lost_;
        return;
    }
    fifo_.push_back(byte);
    try_start();
}

void Uart::try_start() {
    if (frame_.pending() || fifo_.empty()) return;
    if (!(ctl_ & kCtlUarten) || !(ctl_ & kCtlTxe)) return;
    Timing t{};
    if (!timing(t)) {
        if (!divisor_reported_) {
            report("baud divisor below 1 (IBRD = " + std::to_string(ibrd_latched_) +
                                              ", FBRD = " + std::to_string(fbrd_latched_) + "); nothing is sent");
            divisor_reported_ = true;
        }
        return;
    }
    if (cc_ == kCcPiosc && !piosc_.running())
        report("frame clocked from the internal oscillator while it is disabled");

    shifting_ = fifo_.front();
    fifo_.pop_front();
    const Picos start = clock_.now();
    const unsigned nbits = frame_bits();

    if (wave_ != nullptr && routed()) {
        const unsigned nd = data_bits();
        const std::uint32_t data = shifting_ & ((1u << nd) - 1u);
        unsigned k = 0;
        wave_->change(wire_, false, start + edge(t.num, t.den, k++));  // start bit
        for (unsigned i = 0; i < nd; ++i) wave_->change(wire_, ((data >> i) & 1u) != 0, start + edge(t.num, t.den, k++));
        if (lcrh_ & kLcrhPen) {
            bool parity = false;
            if (lcrh_ & kLcrhSps)
                parity = !(lcrh_ & kLcrhEps);
            else
                parity = ((std::popcount(data) & 1) != 0) == ((lcrh_ & kLcrhEps) != 0);
            wave_->change(wire_, parity, start + edge(t.num, t.den, k++));
        }
        wave_->change(wire_, true, start + edge(t.num, t.den, k));  // stop bit(s), then idle
    }
    frame_.at(start + edge(t.num, t.den, nbits));
}

void Uart::end_frame() {
    const auto byte = static_cast<std::uint8_t>(shifting_ & ((1u << data_bits()) - 1u));
    if (routed()) {
        ++sent_;
        if (sink_) sink_(byte, clock_.now());
    } else {
        ++unrouted_;
    }
    try_start();
}

}  // namespace board
