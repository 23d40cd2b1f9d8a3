#include "devices/uart.hpp"

#include <bit>
#include <utility>

#include "devices/sysctl.hpp"

namespace board {

namespace {

// round(k * num / den) without overflowing k * num.
Picos edge(std::uint64_t num, std::uint64_t den, unsigned k) {
    const std::uint64_t q = num / den;
    const std::uint64_t r = num % den;
    return k * q + (k * r + den / 2) / den;
}

}  // namespace

Uart::Uart(Clock& clock, const SysCtl& sysctl, const PinMux& tx_port, unsigned tx_pin, unsigned tx_function,
           std::string name)
    : clock_(clock),
      sysctl_(sysctl),
      tx_port_(tx_port),
      tx_pin_(tx_pin),
      tx_function_(tx_function),
      name_(std::move(name)) {
    reset();
}

Uart::~Uart() { clock_.cancel(frame_event_); }

void Uart::reset() {
    clock_.cancel(frame_event_);
    frame_event_ = 0;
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
    return cc_ == kCcPiosc ? SysCtl::kPioscHz : sysctl_.sysclk_hz();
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

bool Uart::routed() const { return tx_port_.pin_function(tx_pin_) == tx_function_; }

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

std::uint32_t Uart::read_word(std::uint32_t offset) const {
    switch (offset) {
    case kDr: return 0;  // receive FIFO empty
    case kFr: {
        std::uint32_t fr = kFrRxfe;
        if (fifo_.empty()) fr |= kFrTxfe;
        if (fifo_.size() >= capacity()) fr |= kFrTxff;
        if (frame_event_ != 0 || !fifo_.empty()) fr |= kFrBusy;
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

std::uint32_t Uart::read(std::uint32_t offset, unsigned size) {
    return subword_read(read_word(offset & ~3u), offset, size);
}

void Uart::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    const std::uint32_t aligned = offset & ~3u;
    if (aligned == kDr) {
        // The data byte is lane 0; the upper lanes of DR are error flags.
        if (lane_mask(offset, size) & 0xFFu) queue_byte(static_cast<std::uint8_t>(subword_merge(0, offset, value, size)));
        return;
    }
    write_word(aligned, subword_merge(read_word(aligned), offset, value, size));
}

void Uart::note_config_store(const char* reg) {
    if (ctl_ & kCtlUarten) violations_.add(clock_.now(), std::string(reg) + " stored while UARTEN = 1");
}

void Uart::write_word(std::uint32_t offset, std::uint32_t value) {
    switch (offset) {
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
        if (lcrh_ & kLcrhBrk) violations_.add(clock_.now(), "LCRH.BRK (send break) is not modelled");
        try_start();
        break;
    case kCtl: {
        const std::uint32_t old = ctl_;
        ctl_ = value & 0xFFFFu;
        if ((ctl_ & kCtlLbe) && !(old & kCtlLbe))
            violations_.add(clock_.now(), "CTL.LBE (loopback) is not modelled; frames still go to the pin");
        try_start();
        break;
    }
    case kCc:
        note_config_store("CC");
        cc_ = value & 0xFu;
        if (cc_ != kCcSysClk && cc_ != kCcPiosc)
            violations_.add(clock_.now(), "reserved CC value " + std::to_string(cc_) + "; the system clock is used");
        break;
    default: break;  // DR handled by write(); RSR/ECR, ILPR and interrupts not modelled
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
    if (frame_event_ != 0 || fifo_.empty()) return;
    if (!(ctl_ & kCtlUarten) || !(ctl_ & kCtlTxe)) return;
    Timing t{};
    if (!timing(t)) {
        if (!divisor_reported_) {
            violations_.add(clock_.now(), "baud divisor below 1 (IBRD = " + std::to_string(ibrd_latched_) +
                                              ", FBRD = " + std::to_string(fbrd_latched_) + "); nothing is sent");
            divisor_reported_ = true;
        }
        return;
    }
    if (cc_ == kCcPiosc && !sysctl_.piosc_enabled())
        violations_.add(clock_.now(), "frame clocked from the internal oscillator while it is disabled");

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
    frame_event_ = clock_.at(start + edge(t.num, t.den, nbits), [this] { end_frame(); });
}

void Uart::end_frame() {
    frame_event_ = 0;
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
