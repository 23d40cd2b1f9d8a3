#include "devices/gpio.hpp"

#include <cctype>
#include <stdexcept>
#include <utility>

#include "platform.hpp"

namespace board {

namespace {

unsigned port_index(char letter) {
    const int up = std::toupper(static_cast<unsigned char>(letter));
    if (up < 'A' || up > 'F') throw std::invalid_argument(std::string("GPIO port letter must be A to F, got '") + letter + "'");
    return static_cast<unsigned>(up - 'A');
}

constexpr Register kRegisters[] = {
    {0x000, "DATA", Access::ReadWrite, 256, Store::Lanes},
    {GpioPort::kDir, "DIR"},
    {GpioPort::kIs, "IS"},
    {GpioPort::kIbe, "IBE"},
    {GpioPort::kIev, "IEV"},
    {GpioPort::kIm, "IM"},
    {GpioPort::kRis, "RIS", Access::ReadOnly},
    {GpioPort::kMis, "MIS", Access::ReadOnly},
    {GpioPort::kIcr, "ICR", Access::WriteOnly, 1, Store::Lanes},
    {GpioPort::kAfsel, "AFSEL"},
    {GpioPort::kDr2r, "DR2R"},
    {GpioPort::kDr4r, "DR4R"},
    {GpioPort::kDr8r, "DR8R"},
    {GpioPort::kOdr, "ODR"},
    {GpioPort::kPur, "PUR"},
    {GpioPort::kPdr, "PDR"},
    {GpioPort::kSlr, "SLR"},
    {GpioPort::kDen, "DEN"},
    {GpioPort::kLock, "LOCK"},
    {GpioPort::kCr, "CR"},
    {GpioPort::kAmsel, "AMSEL"},
    {GpioPort::kPctl, "PCTL"},
};

}  // namespace

GpioPort::GpioPort(Clock& clock, char letter, IrqSink* irq, unsigned device_irq)
    : Device(clock),
      clock_(clock),
      irq_(irq),
      device_irq_(device_irq),
      letter_(static_cast<char>('A' + port_index(letter))),
      index_(port_index(letter)),
      name_(std::string("gpio_") + static_cast<char>('a' + index_)),
      cr_reset_(letter_ == 'D' ? 0x7Fu : letter_ == 'F' ? 0xFEu : 0xFFu) {
    reset();
}

GpioPort::GpioPort(BuildContext& context, const BlockEntry& entry)
    : GpioPort(context.clock(), static_cast<char>('A' + entry.instance), &context.irq(), static_cast<unsigned>(entry.irq)) {}

std::span<const Register> GpioPort::register_table() { return kRegisters; }

void GpioPort::visit_state(StateVisitor& v) {
    v("regs", regs_);
    v("ris", ris_);
    v("external_driven", external_driven_);
    v("external_level", external_level_);
    v("levels", levels_);
    v("sensed", sensed_);
    v("line", line_);
}

void GpioPort::reset() {
    regs_ = Registers{};
    regs_.dr2r = 0xFF;
    regs_.lock = 1;
    regs_.cr = cr_reset_;
    ris_ = 0;
    update_levels();
}

void GpioPort::check_pin(unsigned pin) {
    if (pin >= kPins) throw std::out_of_range("GPIO pin " + std::to_string(pin) + " out of range 0-7");
}

bool GpioPort::is_output(unsigned pin) const {
    check_pin(pin);
    const std::uint32_t m = 1u << pin;
    return (regs_.dir & m) && !(regs_.afsel & m) && (regs_.den & m);
}

bool GpioPort::is_open_drain(unsigned pin) const {
    check_pin(pin);
    return (regs_.odr >> pin) & 1u;
}

bool GpioPort::pin_level(unsigned pin) const {
    check_pin(pin);
    const std::uint32_t m = 1u << pin;
    if (is_output(pin)) {
        const bool latch = (regs_.data & m) != 0;
        if (!latch || !(regs_.odr & m)) return latch;
        // open drain, latch 1: released
    }
    if (external_driven_ & m) return (external_level_ & m) != 0;
    if (regs_.pur & m) return true;
    return false;  // pulled down, or floating
}

void GpioPort::set_input_level(unsigned pin, bool level) {
    check_pin(pin);
    const std::uint32_t m = 1u << pin;
    external_driven_ |= m;
    external_level_ = level ? (external_level_ | m) : (external_level_ & ~m);
    update_levels();
}

void GpioPort::release_input(unsigned pin) {
    check_pin(pin);
    external_driven_ &= ~(1u << pin);
    update_levels();
}

void GpioPort::add_pin_listener(PinListener listener) { listeners_.push_back(std::move(listener)); }

unsigned GpioPort::pin_function(unsigned pin) const {
    if (pin >= kPins) return 0;
    const std::uint32_t m = 1u << pin;
    if (!(regs_.afsel & m) || !(regs_.den & m)) return 0;
    return PinFunction::extract(regs_.pctl >> (4 * pin));
}

std::uint32_t GpioPort::level_bits() const {
    std::uint32_t bits = 0;
    for (unsigned pin = 0; pin < kPins; ++pin)
        if (pin_level(pin)) bits |= 1u << pin;
    return bits;
}

void GpioPort::update_levels() {
    const std::uint32_t now_levels = level_bits();
    const std::uint32_t changed = now_levels ^ levels_;
    levels_ = now_levels;
    if (changed != 0) {
        const Picos when = clock_.now();
        for (unsigned pin = 0; pin < kPins; ++pin) {
            if (!(changed & (1u << pin))) continue;
            const bool level = (now_levels >> pin) & 1u;
            for (const auto& l : listeners_) l(pin, level, when);
        }
    }
    // The interrupt detector sees what DATA reads: the level of each
    // digitally enabled pin.
    const std::uint32_t sensed = now_levels & regs_.den & 0xFFu;
    const std::uint32_t flipped = sensed ^ sensed_;
    sensed_ = sensed;
    update_interrupts(flipped & sensed, flipped & ~sensed);
}

void GpioPort::update_interrupts(std::uint32_t rising, std::uint32_t falling) {
    const std::uint32_t edge = ~regs_.is & 0xFFu;
    const std::uint32_t both = regs_.ibe & edge;
    const std::uint32_t one = edge & ~regs_.ibe;
    ris_ |= (rising | falling) & both;
    ris_ |= rising & one & regs_.iev;
    ris_ |= falling & one & ~regs_.iev;
    // Level-sensitive bits follow the level.
    const std::uint32_t active = ~(sensed_ ^ regs_.iev) & 0xFFu;
    ris_ = (ris_ & edge) | (active & regs_.is);
    const bool line = (ris_ & regs_.im) != 0;
    if (line == line_) return;
    line_ = line;
    if (irq_ != nullptr) irq_->set_irq_level(device_irq_, line);
}

std::uint32_t GpioPort::read_data(std::uint32_t mask) const { return levels_ & regs_.den & mask & 0xFFu; }

std::uint32_t GpioPort::peek_reg(std::uint32_t offset) const {
    if (offset < kDataEnd) return read_data((offset >> 2) & 0xFFu);
    switch (offset) {
    case kDir: return regs_.dir;
    case kIs: return regs_.is;
    case kIbe: return regs_.ibe;
    case kIev: return regs_.iev;
    case kIm: return regs_.im;
    case kRis: return ris_;
    case kMis: return ris_ & regs_.im;
    case kAfsel: return regs_.afsel;
    case kDr2r: return regs_.dr2r;
    case kDr4r: return regs_.dr4r;
    case kDr8r: return regs_.dr8r;
    case kOdr: return regs_.odr;
    case kPur: return regs_.pur;
    case kPdr: return regs_.pdr;
    case kSlr: return regs_.slr;
    case kDen: return regs_.den;
    case kLock: return regs_.lock;
    case kCr: return regs_.cr;
    case kAmsel: return regs_.amsel;
    case kPctl: return regs_.pctl;
    default: return 0;  // ICR
    }
}

void GpioPort::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
    if (offset < kDataEnd) {
        // Only byte lane 0 of the data word holds pins.
        if ((lanes & 0xFFu) == 0) return;
        const std::uint32_t mask = (offset >> 2) & 0xFFu;
        regs_.data = (regs_.data & ~mask) | (value & mask);
        update_levels();
        return;
    }
    const std::uint32_t v8 = value & 0xFFu;
    // Committed bits: a pin whose CR bit is 0 keeps these.
    auto committed = [&](std::uint32_t old) { return (old & ~regs_.cr) | (v8 & regs_.cr); };
    switch (offset) {
    case kDir: regs_.dir = v8; break;
    case kIs: regs_.is = v8; break;
    case kIbe: regs_.ibe = v8; break;
    case kIev: regs_.iev = v8; break;
    case kIm: regs_.im = v8; break;
    case kIcr: ris_ &= ~v8; break;
    case kAfsel: regs_.afsel = committed(regs_.afsel); break;
    case kDr2r:
        regs_.dr2r = v8;
        regs_.dr4r &= ~v8;
        regs_.dr8r &= ~v8;
        break;
    case kDr4r:
        regs_.dr4r = v8;
        regs_.dr2r &= ~v8;
        regs_.dr8r &= ~v8;
        break;
    case kDr8r:
        regs_.dr8r = v8;
        regs_.dr2r &= ~v8;
        regs_.dr4r &= ~v8;
        break;
    case kOdr: regs_.odr = v8; break;
    case kPur:
        regs_.pur = committed(regs_.pur);
        regs_.pdr &= ~(v8 & regs_.cr);
        break;
    case kPdr:
        regs_.pdr = committed(regs_.pdr);
        regs_.pur &= ~(v8 & regs_.cr);
        break;
    case kSlr: regs_.slr = v8; break;
    case kDen: regs_.den = committed(regs_.den); break;
    case kLock: regs_.lock = value == kUnlockKey ? 0 : 1; break;
    case kCr:
        if (regs_.lock == 0) {
            regs_.cr = v8;
        } else {
            report("CR stored while the port is locked (ignored)");
        }
        break;
    case kAmsel: regs_.amsel = v8; break;
    case kPctl: regs_.pctl = value; break;
    default: break;
    }
    update_levels();
}

}  // namespace board
