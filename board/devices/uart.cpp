#include "devices/uart.hpp"

#include <array>
#include <bit>
#include <utility>

#include "devices/gpio.hpp"
#include "devices/sysctl.hpp"
#include "core/build.hpp"

namespace board {

namespace {

constexpr std::array<const char*, 32> kFrBits = {nullptr, nullptr, nullptr, "BUSY", "RXFE", "TXFF", "RXFF", "TXFE"};

constexpr Register kRegisters[] = {
    {Uart::kDr, "DR", Access::ReadWrite, 1, Store::Lanes},
    {Uart::kRsr, "RSR"},
    {Uart::kFr, "FR", Access::ReadOnly, 1, Store::Merge, kFrBits.data()},
    {Uart::kIlpr, "ILPR"},
    {Uart::kIbrd, "IBRD"},
    {Uart::kFbrd, "FBRD"},
    {Uart::kLcrh, "LCRH"},
    {Uart::kCtl, "CTL"},
    {Uart::kIfls, "IFLS"},
    {Uart::kIm, "IM"},
    {Uart::kRis, "RIS", Access::ReadOnly},
    {Uart::kMis, "MIS", Access::ReadOnly},
    {Uart::kIcr, "ICR", Access::WriteOnly, 1, Store::Lanes},
    {Uart::kCc, "CC"},
};

// round(k * num / den) without overflowing k * num.
Picos edge(std::uint64_t num, std::uint64_t den, unsigned k) {
    const std::uint64_t q = num / den;
    const std::uint64_t r = num % den;
    return k * q + (k * r + den / 2) / den;
}

constexpr std::size_t kTriggers[] = {2, 4, 8, 12, 14};  // 1/8 .. 7/8 of 16

}  // namespace

Uart::Uart(Clock& clock, ClockSource& sysclk, ClockSource& piosc, Pins pins, std::string name, IrqSink* irq,
           unsigned device_irq)
    : Device(clock),
      clock_(clock),
      pins_(pins),
      name_(std::move(name)),
      frame_(clock, [this] { end_frame(); }),
      irq_(irq),
      device_irq_(device_irq),
      rx_frame_(clock, [this] { end_rx_frame(); }),
      rx_timeout_(clock, [this] { on_rx_timeout(); }) {
    sysclk_.connect(sysclk);
    piosc_.connect(piosc);
    reset();
}

Uart::Uart(BuildContext& context, const BlockEntry& entry)
    : Uart(context.clock(), context.sysctl().sysclk(), context.sysctl().piosc(),
           Pins{&context.gpio(entry.pins[1].port), entry.pins[1].pin, entry.pins[1].function, &context.gpio(entry.pins[0].port),
                entry.pins[0].pin},
           std::string(entry.name), &context.irq(), static_cast<unsigned>(entry.irq)) {}

std::span<const Register> Uart::register_table() { return kRegisters; }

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
    v("ifls", ifls_);
    v("im", im_);
    v("ris", ris_);
    v("rsr", rsr_);
    v("rx_fifo", rx_fifo_);
    v("rx_line", rx_line_);
    v("rx_frame", rx_frame_);
    v("rx_timeout", rx_timeout_);
    v("line", line_);
    v("received", received_);
    v("rx_dropped", rx_dropped_);
    v("overruns", overruns_);
}

void Uart::reset() {
    frame_.cancel();
    rx_frame_.cancel();
    rx_timeout_.cancel();
    rx_fifo_.clear();
    rx_line_.clear();
    ifls_ = 0x12;
    im_ = ris_ = rsr_ = 0;
    update_irq();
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
    case kDr: return rx_fifo_.empty() ? 0 : rx_fifo_.front();
    case kRsr: return rsr_;
    case kIfls: return ifls_;
    case kIm: return im_;
    case kRis: return ris_;
    case kMis: return ris_ & im_;
    case kFr: {
        std::uint32_t fr = 0;
        if (rx_fifo_.empty()) fr |= kFrRxfe;
        if (rx_fifo_.size() >= capacity()) fr |= kFrRxff;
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
        (void)old;
        try_start();
        break;
    }
    case kCc:
        note_config_store("CC");
        cc_ = value & 0xFu;
        if (cc_ != kCcSysClk && cc_ != kCcPiosc)
            report("reserved CC value " + std::to_string(cc_) + "; the system clock is used");
        break;
    case kRsr: rsr_ = 0; break;  // ECR: a store clears the errors
    case kIfls: ifls_ = value & (IflsTx::mask | IflsRx::mask); break;
    case kIm:
        im_ = value & kIntMask;
        update_irq();
        break;
    case kIcr:
        ris_ &= ~value;
        update_irq();
        break;
    default: break;  // ILPR: not modelled
    }
}

void Uart::queue_byte(std::uint8_t byte) {
    if (fifo_.size() >= capacity()) {
        ++lost_;
        return;
    }
    fifo_.push_back(byte);
    // Filling the FIFO above its level (or any byte, in end-of-transmission
    // mode) withdraws the transmit interrupt.
    if ((ris_ & kIntTx) && ((ctl_ & kCtlEot) || fifo_.size() > ((lcrh_ & kLcrhFen) ? trigger(IflsTx::extract(ifls_)) : 0))) {
        ris_ &= ~kIntTx;
        update_irq();
    }
    try_start();
}

std::size_t Uart::trigger(unsigned level) const {
    if (!(lcrh_ & kLcrhFen)) return 1;
    return kTriggers[level < 5 ? level : 2];
}

std::uint32_t Uart::read_reg(std::uint32_t offset) {
    if (offset != kDr) return peek_reg(offset);
    if (rx_fifo_.empty()) return 0;
    const std::uint16_t v = rx_fifo_.front();
    rx_fifo_.pop_front();
    rsr_ = (v >> 8) & 0xFu;
    if (rx_fifo_.size() < trigger(IflsRx::extract(ifls_))) ris_ &= ~kIntRx;
    if (rx_fifo_.empty()) ris_ &= ~kIntRt;
    update_irq();
    return v;
}

bool Uart::rx_routed() const {
    return pins_.rx_port == nullptr || pins_.rx_port->pin_function(pins_.rx_pin) == pins_.function;
}

void Uart::receive_line(std::uint8_t byte) {
    rx_line_.push_back(byte);
    if (!rx_frame_.pending()) start_rx_frame();
}

void Uart::start_rx_frame() {
    while (!rx_line_.empty()) {
        const Picos frame = frame_time_ps();
        if (frame != 0) {
            rx_frame_.after(frame);
            return;
        }
        // No valid baud rate: the byte cannot be received.
        rx_line_.pop_front();
        ++rx_dropped_;
    }
}

void Uart::end_rx_frame() {
    const std::uint8_t byte = rx_line_.front();
    rx_line_.pop_front();
    if (ctl_ & kCtlLbe) {
        ++rx_dropped_;  // the RX pin is cut off while in loopback
    } else {
        land_byte(byte, rx_routed());
    }
    start_rx_frame();
}

void Uart::land_byte(std::uint8_t byte, bool routed) {
    if ((ctl_ & kCtlUarten) && (ctl_ & kCtlRxe) && routed) {
        if (rx_fifo_.size() >= capacity()) {
            ++overruns_;
            ris_ |= kIntOe;
            rsr_ |= kDrOe >> 8;
            rx_fifo_.back() = static_cast<std::uint16_t>(rx_fifo_.back() | kDrOe);
        } else {
            rx_fifo_.push_back(static_cast<std::uint16_t>(byte & ((1u << data_bits()) - 1u)));
            ++received_;
            if (rx_fifo_.size() >= trigger(IflsRx::extract(ifls_))) ris_ |= kIntRx;
        }
        const Picos bit = bit_time_ps();
        if (bit != 0) rx_timeout_.after(32 * bit);
        update_irq();
    } else {
        ++rx_dropped_;
    }
}

void Uart::on_rx_timeout() {
    if (rx_fifo_.empty()) return;
    ris_ |= kIntRt;
    update_irq();
}

void Uart::update_irq() {
    const bool level = (ris_ & im_) != 0;
    if (level == line_) return;
    line_ = level;
    if (irq_ != nullptr) irq_->set_irq_level(device_irq_, level);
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
    const std::size_t before = fifo_.size();
    fifo_.pop_front();
    if (!(ctl_ & kCtlEot)) {
        const std::size_t level = (lcrh_ & kLcrhFen) ? trigger(IflsTx::extract(ifls_)) : 0;
        if (before > level && fifo_.size() <= level) {
            ris_ |= kIntTx;
            update_irq();
        }
    }
    const Picos start = clock_.now();
    const unsigned nbits = frame_bits();

    if (wave_ != nullptr && routed() && !(ctl_ & kCtlLbe)) {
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
    if (ctl_ & kCtlLbe) {
        // Loopback: the frame goes to this UART's own receive side, not the pin.
        land_byte(byte, true);
    } else if (routed()) {
        ++sent_;
        if (sink_) sink_(byte, clock_.now());
    } else {
        ++unrouted_;
    }
    try_start();
    if ((ctl_ & kCtlEot) && !frame_.pending() && fifo_.empty()) {
        ris_ |= kIntTx;
        update_irq();
    }
}

}  // namespace board
