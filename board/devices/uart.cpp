/*
 * Models a UART whose frames take their full time on a simulated clock. Bytes stored to DR wait in
 * a transmit FIFO; try_start moves one into the shifter and schedules end_frame, which delivers it
 * to the sink or, in loopback, to the receive side, and then calls try_start for the next.
 * Incoming bytes queue on the line and pass one at a time through start_rx_frame, end_rx_frame and
 * land_byte into the receive FIFO. Both directions set bits in ris_, from which update_irq derives
 * one interrupt level, so a change to ris_ or im_ must be followed by that call.
 */
#include "devices/uart.hpp"

#include <array>
#include <bit>
#include <span>
#include <utility>

#include "devices/gpio.hpp"
#include "devices/sysctl.hpp"
#include "core/build.hpp"

namespace board {

namespace {

// The index is the bit number, so BUSY is bit 3; the 24 entries not listed are null.
constexpr std::array<const char*, 32> kFrBits = {nullptr, nullptr, nullptr, "BUSY", "RXFE", "TXFF", "RXFF", "TXFE"};


// round(k * num / den) without overflowing k * num.
Picos edge(std::uint64_t num, std::uint64_t den, unsigned k) {
    // Splitting num into q * den + r leaves just the small remainder to be multiplied before the
    // division. For num = 10, den = 4, k = 3: q = 2, r = 2, giving 6 + (6 + 2) / 4 = 8, which is
    // 7.5 rounded up. With the largest divisor num is about 4.2 x 10^18, so k * num would pass 64
    // bits from k = 5 on.
    const std::uint64_t q = num / den;
    const std::uint64_t r = num % den;
    return k * q + (k * r + den / 2) / den;
}

constexpr std::size_t kTriggers[] = {2, 4, 8, 12, 14};  // 1/8 .. 7/8 of 16

}  // namespace

// The three frame and timeout events keep a pointer to this object, so a Uart must stay at its
// address for as long as they can fire.
Uart::Uart(Clock& clock, ClockSource& sysclk, ClockSource& piosc, Pins pins, std::string name, IrqSink* irq,
           unsigned device_irq)
    : Device(clock),
      clock_(clock),
      pins_(pins),
      name_(std::move(name)),
      frame_(clock, [](void* self) { static_cast<Uart*>(self)->end_frame(); }, this),
      irq_(irq),
      device_irq_(device_irq),
      rx_frame_(clock, [this] { end_rx_frame(); }),
      rx_timeout_(clock, [this] { on_rx_timeout(); }) {
    sysclk_.connect(sysclk);
    piosc_.connect(piosc);
    reset();
}

// In a block entry pins[0] is the receive pin and pins[1] the transmit pin. The pin function is
// taken from the transmit entry and serves for both.
Uart::Uart(BuildContext& context, const BlockEntry& entry)
    : Uart(context.clock(), context.sysctl().sysclk(), context.sysctl().piosc(),
           Pins{&context.gpio(entry.pins[1].port), entry.pins[1].pin, entry.pins[1].function, &context.gpio(entry.pins[0].port),
                entry.pins[0].pin},
           std::string(entry.name), &context.irq(), static_cast<unsigned>(entry.irq)) {}

// One constant table serves all instances. The .then hooks see the new value already in its field,
// as stored_lcrh and stored_cc rely on. RIS and ICR share ris_: one reads it, the other clears
// bits in it.
std::span<const Register> Uart::register_table() {
    static constexpr Register kRegisters[] = {
        // A store queues a byte (the upper lanes are the receive errors); a load takes the oldest received one.
        {.offset = kDr, .name = "DR", .store = Store::Lanes, .stable = false, .peek = reg_peek<&Uart::peek_dr>(),
         .read = reg_read<&Uart::load_dr>(), .write = reg_write<&Uart::store_dr>()},
        // RSR as read, ECR as stored: any store clears the errors.
        {.offset = kRsr, .name = "RSR", .writable = 0, .field = reg_field(&Uart::rsr_),
         .write = reg_write<&Uart::store_ecr>()},
        {.offset = kFr, .name = "FR", .access = Access::ReadOnly, .bits = kFrBits.data(), .reset = kFrRxfe | kFrTxfe,
         .peek = reg_peek<&Uart::peek_fr>()},
        {.offset = kIlpr, .name = "ILPR"},  // IrDA is not modelled: reads 0, stores dropped
        {.offset = kIbrd, .name = "IBRD", .writable = 0xFFFFu, .field = reg_field(&Uart::ibrd_),
         .then = reg_then<&Uart::stored_config>()},
        {.offset = kFbrd, .name = "FBRD", .writable = 0x3Fu, .field = reg_field(&Uart::fbrd_),
         .then = reg_then<&Uart::stored_config>()},
        {.offset = kLcrh, .name = "LCRH", .writable = 0xFFu, .field = reg_field(&Uart::lcrh_),
         .then = reg_then<&Uart::stored_lcrh>()},
        {.offset = kCtl, .name = "CTL", .reset = kCtlReset, .writable = 0xFFFFu, .field = reg_field(&Uart::ctl_),
         .then = reg_then<&Uart::try_start>()},
        {.offset = kIfls, .name = "IFLS", .reset = 0x12, .writable = IflsTx::mask | IflsRx::mask,
         .field = reg_field(&Uart::ifls_)},
        {.offset = kIm, .name = "IM", .writable = kIntMask, .field = reg_field(&Uart::im_),
         .then = reg_then<&Uart::update_irq>()},
        {.offset = kRis, .name = "RIS", .access = Access::ReadOnly, .field = reg_field(&Uart::ris_)},
        {.offset = kMis, .name = "MIS", .access = Access::ReadOnly, .peek = reg_peek<&Uart::peek_mis>()},
        // Clears the RIS bits stored as ones.
        {.offset = kIcr, .name = "ICR", .access = Access::WriteOnly, .store = Store::Lanes, .writable = 0,
         .w1c = kIntMask, .field = reg_field(&Uart::ris_), .then = reg_then<&Uart::update_irq>()},
        {.offset = kDmaCtl, .name = "DMACTL", .writable = kDmaRx | kDmaTx, .field = reg_field(&Uart::dmactl_),
         .then = reg_then<&Uart::update_irq>()},
        {.offset = kCc, .name = "CC", .writable = 0xFu, .field = reg_field(&Uart::cc_),
         .then = reg_then<&Uart::stored_cc>()},
    };
    return kRegisters;
}

// Saving and loading walk the same sequence. The latched divisor is kept apart from IBRD and FBRD
// because they differ between a divisor store and the next LCRH store.
void Uart::visit_state(StateVisitor& v) {
    visit_registers(v);
    v("ibrd_latched", ibrd_latched_);
    v("fbrd_latched", fbrd_latched_);
    fifo_.visit(v, "tx_fifo");
    v("shifting", shifting_);
    v("frame", frame_);
    v("divisor_reported", divisor_reported_);
    v("lost", lost_);
    v("unrouted", unrouted_);
    v("sent", sent_);
    rx_fifo_.visit(v, "rx_fifo");
    v("rx_line", rx_line_);
    v("rx_frame", rx_frame_);
    v("rx_timeout", rx_timeout_);
    v("line", line_);
    v("received", received_);
    v("rx_dropped", rx_dropped_);
    v("overruns", overruns_);
}

// Writes the element count and then the elements by index; loading pushes them back in that same
// order, so the queue order is kept.
template <class T>
void Uart::Ring<T>::visit(StateVisitor& v, std::string_view name) {
    std::uint64_t n = size();
    v(name, n);
    if (v.loading()) {
        // A loaded count above the FIFO depth would overrun the ring, so the state is rejected and
        // the ring ends up empty.
        if (n > kFifoDepth) {
            v.reject();
            n = 0;
        }
        clear();
        for (std::uint64_t i = 0; i < n; ++i) {
            T e{};
            v(name, e);
            push_back(e);
        }
    } else {
        for (std::size_t i = 0; i < size(); ++i) {
            T e = at(i);
            v(name, e);
        }
    }
}

// Pending events are cancelled along with the queues they work on; end_rx_frame takes the front of
// rx_line_ without checking that there is one. line_ is not touched here: update_irq compares it
// with the reset registers and tells the interrupt sink if the level changes. Counters such as
// sent_ and lost_ keep their values.
void Uart::reset() {
    frame_.cancel();
    rx_frame_.cancel();
    rx_timeout_.cancel();
    rx_fifo_.clear();
    rx_line_.clear();
    reset_registers();
    update_irq();
    fifo_.clear();
    shifting_ = 0;
    ibrd_latched_ = fbrd_latched_ = 0;
    divisor_reported_ = false;
}

void Uart::attach_wave(WaveSink& wave, std::string_view wire_name) {
    wave_ = &wave;
    wire_ = wave.add_wire(wire_name, true);
}

void Uart::attach_rx_wave(WaveSink& wave, std::string_view wire_name) {
    rx_wave_ = &wave;
    rx_wire_ = wave.add_wire(wire_name, true);
}

std::uint64_t Uart::source_hz() const {
    // CC 5 is the 16 MHz internal oscillator; 0 (and, reported, any other
    // value) the system clock.
    return cc_ == kCcPiosc ? piosc_.hz() : sysclk_.hz();
}

// Leaves the bit time as the fraction num / den in picoseconds, so that rounding happens once, in
// edge(). The divisor is in 64ths and a bit takes 16 source clocks, or 8 with HSE, hence 4 or 8
// times the source rate. At 16 MHz with divisor 556 (8 + 44/64), den is 64,000,000 and a bit lasts
// 8,687,500 ps.
inline bool Uart::timing(Timing& t) const {
    const std::uint32_t d = divisor();
    // Filled in before the check because line_settings reports the source rate even when there is
    // no valid baud rate.
    t.source_hz = source_hz();
    if (d < 64 || t.source_hz == 0) return false;
    t.num = static_cast<std::uint64_t>(d) * kPicosPerSecond;
    t.den = ((ctl_ & kCtlHse) ? 8u : 4u) * t.source_hz;
    return true;
}

// Start, data, optional parity and stop bits: 8 data bits without parity and with one stop bit
// make 10; the longest frame has 12.
inline unsigned Uart::frame_bits() const {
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
    // With SPS the parity bit is fixed: 'S' is always 0 and 'M' always 1, as draw_frame draws
    // them.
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

// Rounds the whole frame once instead of multiplying a rounded bit time, so the error does not
// grow with the number of bits.
Picos Uart::frame_time_ps() const {
    Timing t{};
    return timing(t) ? edge(t.num, t.den, frame_bits()) : 0;
}

std::uint32_t Uart::peek_dr() const { return rx_fifo_.empty() ? 0 : rx_fifo_.front(); }

std::uint32_t Uart::peek_mis() const { return ris_ & im_; }

std::uint32_t Uart::peek_fr() const {
    std::uint32_t fr = 0;
    if (rx_fifo_.empty()) fr |= kFrRxfe;
    if (rx_fifo_.size() >= capacity()) fr |= kFrRxff;
    if (fifo_.empty()) fr |= kFrTxfe;
    if (fifo_.size() >= capacity()) fr |= kFrTxff;
    // BUSY also covers bytes that wait while the transmitter is disabled, not just a frame on its
    // way.
    if (frame_.pending() || !fifo_.empty()) fr |= kFrBusy;
    return fr;
}

void Uart::note_config_store(const char* reg) {
    if (ctl_ & kCtlUarten) report(std::string(reg) + " stored while UARTEN = 1");
}

void Uart::store_dr(std::uint32_t, std::uint32_t value, std::uint32_t lanes) {
    // The data byte is lane 0; the upper lanes of DR are error flags.
    if (lanes & 0xFFu) queue_byte(static_cast<std::uint8_t>(value));
}

void Uart::store_ecr(std::uint32_t) { rsr_ = 0; }

void Uart::stored_config(std::uint32_t offset) { note_config_store(offset == kIbrd ? "IBRD" : "FBRD"); }

// IBRD and FBRD take effect through this copy, so a baud rate change has to end with an LCRH store
// even if the line format stays the same. Clearing divisor_reported_ lets a bad new divisor be
// reported again, and try_start sends bytes that were held back by the old one.
void Uart::stored_lcrh() {
    note_config_store("LCRH");
    ibrd_latched_ = ibrd_;
    fbrd_latched_ = fbrd_;
    divisor_reported_ = false;
    if (lcrh_ & kLcrhBrk) report("LCRH.BRK (send break) is not modelled");
    try_start();
}

void Uart::stored_cc() {
    note_config_store("CC");
    if (cc_ != kCcSysClk && cc_ != kCcPiosc)
        report("reserved CC value " + std::to_string(cc_) + "; the system clock is used");
}

// A byte that finds the FIFO full is dropped and shows up just in lost_.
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

// The 1 returned without FIFOs suits the receive side; transmit callers use 0 in that case
// instead. Level values above 4 fall back to index 2, which is 8 entries.
inline std::size_t Uart::trigger(unsigned level) const {
    if (!(lcrh_ & kLcrhFen)) return 1;
    return kTriggers[level < 5 ? level : 2];
}

// Bits 8 to 11 of an entry are its error flags and go to RSR with the load. The receive interrupt
// falls once fewer entries than the trigger are left, the timeout interrupt just when the FIFO is
// empty. Loading from an empty FIFO returns 0 and leaves RSR as it was.
std::uint32_t Uart::load_dr() {
    if (rx_fifo_.empty()) return 0;
    const std::uint16_t v = rx_fifo_.front();
    rx_fifo_.pop_front();
    if (dmactl_ != 0) dma_kick();
    rsr_ = (v >> 8) & 0xFu;
    if (rx_fifo_.size() < trigger(IflsRx::extract(ifls_))) ris_ &= ~kIntRx;
    if (rx_fifo_.empty()) ris_ &= ~kIntRt;
    update_irq();
    return v;
}

// Without a receive port there is no pin to route, so the input counts as connected.
bool Uart::rx_routed() const {
    return pins_.rx_port == nullptr || pins_.rx_port->pin_function(pins_.rx_pin) == pins_.function;
}

void Uart::receive_line(std::uint8_t byte) {
    rx_line_.push_back(byte);
    if (!rx_frame_.pending()) start_rx_frame();
}

// Loops just while there is no valid baud rate, dropping the queued bytes one by one. Otherwise
// the front byte stays in rx_line_ until end_rx_frame removes it, and its duration is fixed here.
void Uart::start_rx_frame() {
    while (!rx_line_.empty()) {
        const Picos frame = frame_time_ps();
        if (frame != 0) {
            Timing t{};
            if (rx_wave_ != nullptr && timing(t)) draw_frame(*rx_wave_, rx_wire_, rx_line_.front(), clock_.now(), t);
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

// On overrun the new byte is lost and the newest entry already in the FIFO carries the flag, so
// software learns of it when it loads that entry. Such a byte counts in overruns_, not in
// received_ or rx_dropped_.
void Uart::land_byte(std::uint8_t byte, bool routed) {
    if ((ctl_ & kCtlUarten) && (ctl_ & kCtlRxe) && routed) {
        if (rx_fifo_.size() >= capacity()) {
            ++overruns_;
            ris_ |= kIntOe;
            rsr_ |= kDrOe >> 8;
            rx_fifo_.back() = static_cast<std::uint16_t>(rx_fifo_.back() | kDrOe);
        } else {
            rx_fifo_.push_back(static_cast<std::uint16_t>(byte & ((1u << data_bits()) - 1u)));
            if (dmactl_ != 0) dma_kick();
            ++received_;
            if (rx_fifo_.size() >= trigger(IflsRx::extract(ifls_))) ris_ |= kIntRx;
        }
        const Picos bit = bit_time_ps();
        // 32 bit times after the byte; with a bit of 8,687,500 ps that is 278,000,000 ps. A byte
        // lost to overrun arms it too.
        if (bit != 0) rx_timeout_.after(32 * bit);
        update_irq();
    } else {
        ++rx_dropped_;
    }
}

void Uart::on_rx_timeout() {
    // load_dr does not cancel the timeout, so it can fire after the FIFO has been emptied and must
    // then do nothing.
    if (rx_fifo_.empty()) return;
    ris_ |= kIntRt;
    update_irq();
}

// The sink is called just when the level changes; line_ remembers what it was last told, so
// calling this more often than needed sends nothing extra.
void Uart::update_irq() {
    if (dmactl_ != 0) dma_kick();
    const bool level = (ris_ & im_) != 0;
    if (level == line_) return;
    line_ = level;
    if (irq_ != nullptr) irq_->set_irq_level(device_irq_, level);
}

// For 0x41 with 8 data bits and no parity, levels is 0x282: bits 1 and 7 from the data, bit 9 the
// stop bit. Comparing each bit with the one before leaves changes = 0x387, so six edges are drawn,
// at bits 0, 1, 2, 7, 8 and 9.
void Uart::draw_frame(WaveSink& wave, int wire, std::uint8_t byte, Picos start, const Timing& t) const {
    const unsigned nd = data_bits();
    const std::uint32_t data = byte & ((1u << nd) - 1u);
    // The line's level in each bit: start (0), data LSB first, parity, stop.
    std::uint32_t levels = data << 1;
    unsigned last = nd + 1;
    if (lcrh_ & kLcrhPen) {
        bool parity = false;
        // Sticky parity ignores the data. Otherwise 0x41, with two ones, gets parity 0 when EPS
        // selects even and 1 when it selects odd.
        if (lcrh_ & kLcrhSps)
            parity = !(lcrh_ & kLcrhEps);
        else
            parity = ((std::popcount(data) & 1) != 0) == ((lcrh_ & kLcrhEps) != 0);
        levels |= static_cast<std::uint32_t>(parity) << last;
        ++last;
    }
    levels |= 1u << last;  // stop bit(s), then idle
    // Bit k begins edge(num, den, k) after the start: formed once per timing.
    if (t.num != edge_num_ || t.den != edge_den_) {
        for (unsigned k = 0; k < edge_at_.size(); ++k) edge_at_[k] = edge(t.num, t.den, k);
        edge_num_ = t.num;
        edge_den_ = t.den;
    }
    // Only the bits that change the level (the start bit always): the line
    // is idle high before a frame, and a bit equal to the one before it
    // leaves the line as it is.
    std::uint32_t changes = ((levels ^ (levels << 1 | 1u)) | 1u) & ((2u << last) - 1u);
    std::array<WaveSink::Edge, 32> edges;  // a frame has at most 12 bits
    std::size_t n = 0;
    while (changes != 0) {
        const auto k = static_cast<unsigned>(std::countr_zero(changes));
        // Clears the lowest set bit, so the edges come out in order of time.
        changes &= changes - 1;
        edges[n++] = WaveSink::Edge{start + edge_at_[k], wire, ((levels >> k) & 1u) != 0};
    }
    wave.changes(std::span<const WaveSink::Edge>(edges.data(), n));
}

// Called whenever something may have removed an obstacle: a byte queued, a CTL or LCRH store, or a
// frame ended. It returns without effect if a frame is under way, nothing waits or the transmitter
// is off.
void Uart::try_start() {
    if (frame_.pending() || fifo_.empty()) return;
    if (!(ctl_ & kCtlUarten) || !(ctl_ & kCtlTxe)) return;
    Timing t{};
    if (!timing(t)) {
        // Reported once per divisor, as each further byte queued would otherwise repeat the
        // message.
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
    if (dmactl_ != 0) dma_kick();
    if (!(ctl_ & kCtlEot)) {
        const std::size_t level = (lcrh_ & kLcrhFen) ? trigger(IflsTx::extract(ifls_)) : 0;
        // The interrupt marks the fall through the level and not the state below it: with level 8,
        // going from 9 entries to 8 raises it, from 8 to 7 does not.
        if (before > level && fifo_.size() <= level) {
            ris_ |= kIntTx;
            update_irq();
        }
    }
    const Picos start = clock_.now();
    const unsigned nbits = frame_bits();
    if (frame_cache_.num != t.num || frame_cache_.den != t.den || frame_cache_.bits != nbits) {
        frame_cache_ = FrameCache{t.num, t.den, nbits, edge(t.num, t.den, nbits)};
    }

    if (wave_ != nullptr && routed() && !(ctl_ & kCtlLbe)) draw_frame(*wave_, wire_, shifting_, start, t);
    // The end is fixed at the start of the frame, so a later change of divisor or clock does not
    // move it.
    frame_.at(start + frame_cache_.length);
}

// Routing is looked up again here, so a pin rerouted during the frame decides whether the byte
// counts as sent.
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
    // The next frame starts at the very instant this one ends, so queued bytes follow back to
    // back. The end-of-transmission check has to come after it, since just then is it known that
    // nothing more is being sent.
    try_start();
    if ((ctl_ & kCtlEot) && !frame_.pending() && fifo_.empty()) {
        ris_ |= kIntTx;
        update_irq();
    }
}

}  // namespace board

namespace board {

// uDMA: receive single while a byte waits, burst at the receive trigger
// level; transmit single while the FIFO has room, burst at or below the
// transmit trigger level; each only with its DMACTL bit.
DmaLevel Uart::dma_level(unsigned line) const {
    if (line == 0 && (dmactl_ & kDmaRx)) {
        const std::size_t level = (lcrh_ & kLcrhFen) ? trigger(IflsRx::extract(ifls_)) : 1;
        return {!rx_fifo_.empty(), rx_fifo_.size() >= level};
    }
    if (line == 1 && (dmactl_ & kDmaTx)) {
        const std::size_t level = (lcrh_ & kLcrhFen) ? trigger(IflsTx::extract(ifls_)) : 0;
        return {fifo_.size() < capacity(), fifo_.size() <= level};
    }
    return {};
}

}  // namespace board
