/*
 * Models an SPI master whose frames are timed by clock events. A word stored to DR queues in the
 * transmit FIFO, try_start() decides when it may go, start_frame() exchanges it with the device
 * and draws its waveform, and end_frame() puts the answer in the receive FIFO. From there either
 * the next frame follows at once or release_fss() raises the chip select. Code that alters a FIFO,
 * a status or a mask ends in changed(), which brings the interrupt line and the DMA requests up to
 * date.
 */
#include "devices/ssi.hpp"

#include <array>
#include <stdexcept>
#include <string>

#include "core/build.hpp"
#include "devices/gpio.hpp"
#include "devices/sysctl.hpp"

namespace board {

namespace {

// The index is the bit number; entries past the named ones are null.
constexpr std::array<const char*, 32> kSrBits = {"TFE", "TNF", "RNE", "RFF", "BSY"};
constexpr std::array<const char*, 32> kIntBits = {"ROR", "RT", "RX", "TX"};
constexpr std::array<const char*, 32> kCr1Bits = {"LBM", "SSE", "MS", "SOD", "EOT"};
constexpr std::uint32_t kCcPiosc = 5;
// Receive time-out: this many bit times without a frame.
constexpr Picos kTimeoutBits = 32;

}  // namespace

// One constant table serves every instance, as its entries refer to members and not to objects. IM
// and DMACTL name changed() as a follow-up because either can alter the interrupt line or the DMA
// requests with no FIFO activity.
std::span<const Register> Ssi::register_table() {
    static constexpr Register kRegisters[] = {
        {.offset = kCr0, .name = "CR0", .writable = 0xFFFF, .field = reg_field(&Ssi::cr0_),
         .write = reg_write<&Ssi::store_cr0>()},
        {.offset = kCr1, .name = "CR1", .bits = kCr1Bits.data(), .writable = 0x1F, .field = reg_field(&Ssi::cr1_),
         .write = reg_write<&Ssi::store_cr1>()},
        {.offset = kDr, .name = "DR", .store = Store::Lanes, .stable = false, .peek = reg_peek<&Ssi::peek_dr>(),
         .read = reg_read<&Ssi::load_dr>(), .write = reg_write<&Ssi::store_dr>()},
        {.offset = kSr, .name = "SR", .access = Access::ReadOnly, .bits = kSrBits.data(), .reset = kSrTfe | kSrTnf,
         .peek = reg_peek<&Ssi::peek_sr>()},
        {.offset = kCpsr, .name = "CPSR", .writable = 0xFF, .field = reg_field(&Ssi::cpsr_),
         .write = reg_write<&Ssi::store_cpsr>()},
        {.offset = kIm, .name = "IM", .bits = kIntBits.data(), .writable = 0xF, .field = reg_field(&Ssi::im_),
         .then = reg_then<&Ssi::changed>()},
        {.offset = kRis, .name = "RIS", .access = Access::ReadOnly, .bits = kIntBits.data(), .reset = kIntTx,
         .peek = reg_peek<&Ssi::peek_ris>()},
        {.offset = kMis, .name = "MIS", .access = Access::ReadOnly, .bits = kIntBits.data(),
         .peek = reg_peek<&Ssi::peek_mis>()},
        {.offset = kIcr, .name = "ICR", .access = Access::WriteOnly, .store = Store::Lanes,
         .write = reg_write<&Ssi::store_icr>()},
        {.offset = kDmaCtl, .name = "DMACTL", .writable = kDmaRx | kDmaTx, .field = reg_field(&Ssi::dmactl_),
         .then = reg_then<&Ssi::changed>()},
        {.offset = kCc, .name = "CC", .writable = 0xF, .field = reg_field(&Ssi::cc_), .write = reg_write<&Ssi::store_cc>()},
        // Peripheral and cell identification.
        {.offset = 0xFD0, .name = "PERIPHID4", .access = Access::ReadOnly, .reset = 0x00},
        {.offset = 0xFD4, .name = "PERIPHID5", .access = Access::ReadOnly, .reset = 0x00},
        {.offset = 0xFD8, .name = "PERIPHID6", .access = Access::ReadOnly, .reset = 0x00},
        {.offset = 0xFDC, .name = "PERIPHID7", .access = Access::ReadOnly, .reset = 0x00},
        {.offset = 0xFE0, .name = "PERIPHID0", .access = Access::ReadOnly, .reset = 0x22},
        {.offset = 0xFE4, .name = "PERIPHID1", .access = Access::ReadOnly, .reset = 0x00},
        {.offset = 0xFE8, .name = "PERIPHID2", .access = Access::ReadOnly, .reset = 0x18},
        {.offset = 0xFEC, .name = "PERIPHID3", .access = Access::ReadOnly, .reset = 0x01},
        {.offset = 0xFF0, .name = "PCELLID0", .access = Access::ReadOnly, .reset = 0x0D},
        {.offset = 0xFF4, .name = "PCELLID1", .access = Access::ReadOnly, .reset = 0xF0},
        {.offset = 0xFF8, .name = "PCELLID2", .access = Access::ReadOnly, .reset = 0x05},
        {.offset = 0xFFC, .name = "PCELLID3", .access = Access::ReadOnly, .reset = 0xB1},
    };
    return kRegisters;
}

Ssi::PinMap Ssi::pin_map(unsigned instance) {
    switch (instance) {
    case 0: return {'A', {2, 3, 4, 5}, 2};
    case 1: return {'F', {2, 3, 0, 1}, 2};
    case 2: return {'B', {4, 5, 6, 7}, 2};
    case 3: return {'D', {0, 1, 2, 3}, 1};
    default: throw std::out_of_range("the part has no SSI" + std::to_string(instance));
    }
}

// The events and the pin listener capture this, so the object must stay at its address. reset()
// comes last because it needs the clocks, pins and events in place.
Ssi::Ssi(Clock& clock, ClockSource& sysclk, ClockSource& piosc, unsigned instance, GpioPort* port, std::string name,
         IrqSink* irq, unsigned device_irq)
    : Device(clock), clock_(clock), instance_(instance), port_(port), pins_(pin_map(instance)), name_(std::move(name)),
      irq_(irq), device_irq_(device_irq), start_(clock, [this] { try_start(); }), frame_(clock, [this] { end_frame(); }),
      release_(clock, [this] { release_fss(); }), rx_timeout_(clock, [this] { on_rx_timeout(); }) {
    sysclk_.connect(sysclk);
    piosc_.connect(piosc);
    if (port_ != nullptr) {
        // A chip select driven by software: the device follows the pin.
        port_->add_pin_listener([this](unsigned pin, bool, Picos) {
            // While FSS is routed to the SSI, start_frame() and release_fss() set the chip select,
            // so pin changes are ignored here.
            if (pin == pins_.pin[kFss] && !routed(kFss)) set_selected(chip_select_low());
        });
    }
    reset();
}

Ssi::Ssi(BuildContext& context, const BlockEntry& entry)
    : Ssi(context.clock(), context.sysctl().sysclk(), context.sysctl().piosc(), entry.instance,
          &context.gpio(pin_map(entry.instance).port), std::string(entry.name), &context.irq(),
          static_cast<unsigned>(entry.irq)) {}

Ssi::~Ssi() = default;

void Ssi::attach(std::unique_ptr<SpiDevice> device) {
    device_ = std::move(device);
    // A new device starts out deselected. Otherwise set_selected() could take the old device's
    // state for its own and never tell it that chip select is low.
    selected_ = false;
}

void Ssi::attach_wave(WaveSink& wave) {
    wave_ = &wave;
    // The chip's signal names (SSI0Clk ...), unique across the file for
    // tools that ignore scopes.
    wire_[kClk] = wave.add_wire(name_ + "." + name_ + "clk", Spo::test(cr0_));
    wire_[kFss] = wave.add_wire(name_ + "." + name_ + "fss", true);
    wire_[kRx] = wave.add_wire(name_ + "." + name_ + "rx", false);
    wire_[kTx] = wave.add_wire(name_ + "." + name_ + "tx", false);
}

// Events are cancelled first so that no callback of an old frame acts on the cleared state. The
// frames_ and lost_ counters are kept.
void Ssi::reset() {
    start_.cancel();
    frame_.cancel();
    release_.cancel();
    rx_timeout_.cancel();
    reset_registers();
    ris_ = 0;
    tx_fifo_.clear();
    rx_fifo_.clear();
    received_ = 0;
    next_start_ = 0;
    half_bit_ = 0;
    reported_mode_ = reported_format_ = false;
    // Must come before fss_low_ is cleared, which is the only record that the wave still shows FSS
    // low.
    if (fss_low_ && wave_ != nullptr && routed(kFss)) draw(kFss, true, clock_.now());
    fss_low_ = false;
    // The device sees chip select rise before its own reset, so a command that acts on that edge,
    // such as a flash erase, still completes.
    set_selected(false);
    if (device_) device_->reset();
    selected_ = false;
    if (irq_ != nullptr && line_) irq_->set_irq_level(device_irq_, false);
    line_ = false;
}

void Ssi::visit_state(StateVisitor& v) {
    visit_registers(v);
    v("ris", ris_);
    v("tx_fifo", tx_fifo_);
    v("rx_fifo", rx_fifo_);
    v("received", received_);
    v("fss_low", fss_low_);
    v("selected", selected_);
    v("next_start", next_start_);
    v("half_bit", half_bit_);
    v("start", start_);
    v("frame", frame_);
    v("release", release_);
    v("rx_timeout", rx_timeout_);
    v("line", line_);
    v("reported_mode", reported_mode_);
    v("reported_format", reported_format_);
    v("frames", frames_);
    v("lost", lost_);
    bool has_device = device_ != nullptr;
    v("device", has_device);
    // When loading, has_device is what the saved state says. A mismatch with the attached device
    // is rejected, as the device's part of the state would have no counterpart.
    if (has_device != (device_ != nullptr)) {
        v.reject();
    } else if (device_) {
        device_->visit_state(v);
    }
}

// DSS 7 gives 8 bits; the reserved values 0 to 2 give 4.
unsigned Ssi::bits() const {
    const unsigned dss = Dss::extract(cr0_);
    return dss < 3 ? 4 : dss + 1;
}

// Returns 0 when no frame can be timed, which callers must check before starting one. With CPSDVSR
// 2, SCR 7 and 16 MHz, half a bit is 8 clocks or 500,000 ps, so a bit takes 1,000,000 ps. Rounding
// is done on the half, which keeps both halves equal and lets the last clock edge fall exactly on
// the frame's end.
Picos Ssi::bit_time_ps() const {
    const std::uint64_t cpsdvsr = cpsr_ & 0xFEu;
    if (cpsdvsr < 2) return 0;
    const std::uint64_t hz = cc_ == kCcPiosc ? piosc_.hz() : sysclk_.hz();
    if (hz == 0) return 0;
    // Half a bit is a whole number of clocks (CPSDVSR is even).
    const std::uint64_t half_clocks = cpsdvsr / 2 * (1 + Scr::extract(cr0_));
    return 2 * (half_clocks * kPicosPerSecond / hz);
}

bool Ssi::routed(Pin p) const { return port_ == nullptr || port_->pin_function(pins_.pin[p]) == pins_.function; }

bool Ssi::chip_select_low() const {
    if (routed(kFss)) return fss_low_;
    const unsigned pin = pins_.pin[kFss];
    // port_ cannot be null here, since routed() is true without a port. A pin that is not an
    // output counts as high, that is, not selected.
    return port_->is_output(pin) && !port_->pin_level(pin);
}

// Passes on changes only. A repeated select would otherwise look to the device like the start of a
// new command.
void Ssi::set_selected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    if (device_) device_->select(selected);
}

// The time may lie ahead of the clock: start_frame() draws a whole frame in advance.
void Ssi::draw(Pin p, bool level, Picos when) {
    if (wave_ != nullptr && wire_[p] >= 0) wave_->change(wire_[p], level, when);
}

// May be called at any time: it does nothing unless a word is waiting and the line is free. Stores
// to DR, CR1 and CPSR and the end of a frame call it, as each may remove the last obstacle.
void Ssi::try_start() {
    if (!Sse::test(cr1_) || tx_fifo_.empty() || frame_.pending() || start_.pending()) return;
    if (Ms::test(cr1_)) {
        if (!reported_mode_) report("slave mode (CR1.MS = 1) is not modelled: nothing is sent");
        reported_mode_ = true;
        return;
    }
    if (bit_time_ps() == 0) return;
    if (clock_.now() < next_start_) {
        // The event calls try_start() again, so every condition is checked afresh; if SSE was
        // cleared meanwhile, the word stays queued.
        start_.at(next_start_);
        return;
    }
    start_frame();
}

// Needs a word in the transmit FIFO and a valid bit time; both callers check this. The exchange
// with the device happens now, although the answer reaches the receive FIFO only in end_frame().
void Ssi::start_frame() {
    if (Frf::extract(cr0_) != 0 && !reported_format_) {
        report("frame format " + std::to_string(Frf::extract(cr0_)) + " (not SPI) is not modelled: sent as SPI frames");
        reported_format_ = true;
    }
    const Picos t = bit_time_ps();
    // Kept for the whole frame, so a new prescaler or clock cannot shift the end or the release of
    // the frame under way.
    half_bit_ = t / 2;
    const unsigned n = bits();
    const std::uint16_t mask = static_cast<std::uint16_t>((1u << n) - 1u);
    const std::uint16_t word = tx_fifo_.front() & mask;
    tx_fifo_.pop_front();
    const Picos t0 = clock_.now();
    ++frames_;
    if (Lbm::test(cr1_)) {
        // Loopback leaves fss_low_ and the device alone, so the later release finds nothing to
        // raise.
        received_ = word;
    } else {
        const bool fss = routed(kFss);
        if (fss && !fss_low_) draw(kFss, false, t0);
        // Set even if FSS is not routed; chip_select_low() then goes by the GPIO pin instead. It
        // has to precede set_selected(), which takes its level from it.
        fss_low_ = true;
        set_selected(chip_select_low());
        const bool reach = device_ && selected_ && routed(kClk) && routed(kTx);
        received_ = reach ? static_cast<std::uint16_t>(device_->exchange(word, n) & mask) : 0;
        // Tested after the exchange: the device has still taken the word even if its answer cannot
        // come back.
        if (!routed(kRx)) received_ = 0;
        const bool sph = Sph::test(cr0_), spo = Spo::test(cr0_);
        // With SPH = 1 the data changes on the leading clock edge, half a bit into the frame.
        const Picos first = sph ? t0 + half_bit_ : t0;
        for (unsigned k = 0; k < n; ++k) {
            const Picos at = first + static_cast<Picos>(k) * t;
            if (routed(kTx)) draw(kTx, ((word >> (n - 1 - k)) & 1u) != 0, at);
            if (routed(kRx)) draw(kRx, ((received_ >> (n - 1 - k)) & 1u) != 0, at);
        }
        if (routed(kClk)) {
            // Even j are the leading edges, away from SPO. An 8-bit frame has 16 edges, the last
            // at t0 + 8 x T and back at the idle level.
            for (unsigned j = 0; j < 2 * n; ++j)
                draw(kClk, (j % 2 == 0) != spo, t0 + half_bit_ + static_cast<Picos>(j) * half_bit_);
        }
    }
    frame_.at(t0 + static_cast<Picos>(n) * t);
    // Taking the word out may have brought the FIFO down to the level that raises TX or a DMA
    // request.
    changed();
}

// A word that finds the FIFO full is dropped and the older ones are kept.
void Ssi::end_frame() {
    if (rx_fifo_.size() < kFifoDepth) {
        rx_fifo_.push_back(received_);
    } else {
        ++lost_;
        ris_ |= kIntRor;
    }
    // The length of the frame just sent, not bit_time_ps(), which may have changed since.
    const Picos t = 2 * half_bit_;
    rx_timeout_.at(clock_.now() + kTimeoutBits * t);
    // The conditions are tested again because registers may have been stored during the frame.
    // start_frame() calls changed() itself, hence the early return.
    if (Sph::test(cr0_) && Sse::test(cr1_) && !Ms::test(cr1_) && !tx_fifo_.empty() && bit_time_ps() != 0) {
        // The transaction goes on: FSS stays low.
        start_frame();
        return;
    }
    release_.at(clock_.now() + half_bit_);
    // FSS rises after half a bit and the next frame waits a full one, so the device sees chip
    // select high in between. For 8 bits the next start is t0 + 9 x T.
    next_start_ = clock_.now() + t;
    changed();
    try_start();
}

void Ssi::release_fss() {
    if (fss_low_ && routed(kFss)) draw(kFss, true, clock_.now());
    fss_low_ = false;
    set_selected(chip_select_low());
    // busy() counts the pending release, so with EOT set the TX interrupt can only rise now and
    // not at the last clock edge.
    changed();
}

// Words read in the meantime may have emptied the FIFO, and then there is nothing to signal.
void Ssi::on_rx_timeout() {
    if (!rx_fifo_.empty()) ris_ |= kIntRt;
    changed();
}

// Shows the oldest word without taking it out, unlike load_dr().
std::uint32_t Ssi::peek_dr() const { return rx_fifo_.empty() ? 0u : rx_fifo_.front(); }

std::uint32_t Ssi::load_dr() {
    if (rx_fifo_.empty()) return 0;
    const std::uint32_t v = rx_fifo_.front();
    rx_fifo_.pop_front();
    // Each read that leaves words behind restarts the 32-bit wait. half_bit_ is 0 until a frame
    // has been sent since reset, when there is no bit time to count in.
    if (!rx_fifo_.empty() && half_bit_ != 0) rx_timeout_.at(clock_.now() + kTimeoutBits * 2 * half_bit_);
    changed();
    return v;
}

void Ssi::store_dr(std::uint32_t value) {
    if (tx_fifo_.size() >= kFifoDepth) {
        ++lost_;
        report("DR stored while the transmit FIFO is full (the word is lost)");
        return;
    }
    // The word is kept at 16 bits; start_frame() cuts it to the frame size in force when it is
    // sent.
    tx_fifo_.push_back(static_cast<std::uint16_t>(value & 0xFFFFu));
    changed();
    try_start();
}

void Ssi::store_cr0(std::uint32_t value) {
    if (Sse::test(cr1_) && value != cr0_) report("CR0 stored while SSE = 1 (applied from the next frame)");
    cr0_ = value;
    // The clock idles at SPO.
    if (!frame_.pending() && !Lbm::test(cr1_) && routed(kClk)) draw(kClk, Spo::test(cr0_), clock_.now());
    if (Dss::extract(cr0_) < 3) report("CR0.DSS " + std::to_string(Dss::extract(cr0_)) + " is reserved (4-bit frames sent)");
}

void Ssi::store_cr1(std::uint32_t value) {
    // Compares with the old CR1, so it has to run before the store.
    if (Sse::test(cr1_) && Sse::test(value) && Ms::test(value) != Ms::test(cr1_))
        report("CR1.MS changed while SSE = 1");
    cr1_ = value;
    // EOT selects which condition raises TX, so the store alone can move the interrupt line.
    // Setting SSE then sends the words already queued.
    changed();
    try_start();
}

void Ssi::store_cpsr(std::uint32_t value) {
    if (Sse::test(cr1_) && value != cpsr_) report("CPSR stored while SSE = 1 (applied from the next frame)");
    if (value < 2) {
        report("CPSR.CPSDVSR " + std::to_string(value) + " is below 2: nothing is sent until a valid prescaler is stored");
    } else if (value & 1u) {
        report("CPSR.CPSDVSR " + std::to_string(value) + " is odd (taken as " + std::to_string(value & ~1u) + ")");
    }
    // Bit 0 is dropped: 3 is kept as 2, and 1 becomes 0, which bit_time_ps() treats as no valid
    // rate.
    cpsr_ = value & 0xFEu;
    try_start();
}

void Ssi::store_cc(std::uint32_t value) {
    if (value != 0 && value != kCcPiosc) report("CC " + std::to_string(value) + " is reserved (the system clock is used)");
    cc_ = value;
}

void Ssi::store_icr(std::uint32_t value) {
    // Only ROR and RT are latched. RX and TX follow the FIFO levels in peek_ris(), so they go away
    // when words are moved, not by a write here.
    ris_ &= ~(value & (kIntRor | kIntRt));
    changed();
}

std::uint32_t Ssi::peek_sr() const {
    std::uint32_t sr = 0;
    if (tx_fifo_.empty()) sr |= kSrTfe;
    if (tx_fifo_.size() < kFifoDepth) sr |= kSrTnf;
    if (!rx_fifo_.empty()) sr |= kSrRne;
    if (rx_fifo_.size() >= kFifoDepth) sr |= kSrRff;
    // TFE can be set while the last word is still being shifted out; BSY covers that time and the
    // release of FSS.
    if (busy()) sr |= kSrBsy;
    return sr;
}

std::uint32_t Ssi::peek_ris() const {
    std::uint32_t r = ris_;
    if (rx_fifo_.size() >= kFifoDepth / 2) r |= kIntRx;
    // Without EOT, TX is up with 4 words or fewer waiting, so it is also up after reset.
    const bool tx = Eot::test(cr1_) ? !busy() : tx_fifo_.size() <= kFifoDepth / 2;
    if (tx) r |= kIntTx;
    return r;
}

std::uint32_t Ssi::peek_mis() const { return peek_ris() & im_; }

DmaLevel Ssi::dma_level(unsigned line) const {
    if (line == 0) {
        if (!(dmactl_ & kDmaRx)) return {};
        return {!rx_fifo_.empty(), rx_fifo_.size() >= kFifoDepth / 2};
    }
    if (line == 1) {
        if (!(dmactl_ & kDmaTx)) return {};
        return {tx_fifo_.size() < kFifoDepth, tx_fifo_.size() <= kFifoDepth / 2};
    }
    return {};
}

// Calls the interrupt sink only when the level changes, however often it runs. line_ is updated
// first, so a nested call would compare with the new level.
void Ssi::changed() {
    const bool high = peek_mis() != 0;
    if (high != line_) {
        line_ = high;
        if (irq_ != nullptr) irq_->set_irq_level(device_irq_, high);
    }
    if (dmactl_ != 0) dma_kick();
}

}  // namespace board
