#include "devices/gpio.hpp"

#include <cctype>
#include <stdexcept>
#include <utility>

#include "devices/device_util.hpp"

namespace board {

namespace {

unsigned port_index(char letter) {
    const int up = std::toupper(static_cast<unsigned char>(letter));
    if (up < 'A' || up > 'F') throw std::invalid_argument(std::string("GPIO port letter must be A to F, got '") + letter + "'");
    return static_cast<unsigned>(up - 'A');
}

}  // namespace

std::uint32_t GpioPort::base_of(char letter) {
    static constexpr std::uint32_t kBases[] = {0x40004000, 0x40005000, 0x40006000, 0x40007000, 0x40024000, 0x40025000};
    return kBases[port_index(letter)];
}

GpioPort::GpioPort(Clock& clock, char letter)
    : clock_(clock),
      letter_(static_cast<char>('A' + port_index(letter))),
      index_(port_index(letter)),
      name_(std::string("gpio_") + static_cast<char>('a' + index_)) {
    reset();
}

void GpioPort::reset() {
    regs_ = Registers{};
    regs_.dr2r = 0xFF;
    regs_.lock = 1;
    regs_.cr = 0xFF;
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
    if (regs_.pdr & m) return false;
    return true;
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
    return (regs_.pctl >> (4 * pin)) & 0xFu;
}

void GpioPort::update_levels() {
    std::uint32_t now_levels = 0;
    for (unsigned pin = 0; pin < kPins; ++pin)
        if (pin_level(pin)) now_levels |= 1u << pin;
    const std::uint32_t changed = now_levels ^ levels_;
    levels_ = now_levels;
    if (changed == 0) return;
    const Picos when = clock_.now();
    for (unsigned pin = 0; pin < kPins; ++pin) {
        if (!(changed & (1u << pin))) continue;
        const bool level = (now_levels >> pin) & 1u;
        for (const auto& l : listeners_) l(pin, level, when);
    }
}

std::uint32_t GpioPort::read_data(std::uint32_t mask) const {
    std::uint32_t v = 0;
    for (unsigned pin = 0; pin < kPins; ++pin) {
        const std::uint32_t m = 1u << pin;
        if ((mask & m) && (regs_.den & m) && pin_level(pin)) v |= m;
    }
    return v;
}

std::uint32_t GpioPort::read_word(std::uint32_t offset) const {
    if (offset < kDataEnd) return read_data((offset >> 2) & 0xFFu);
    switch (offset) {
    case kDir: return regs_.dir;
    case kIs: return regs_.is;
    case kIbe: return regs_.ibe;
    case kIev: return regs_.iev;
    case kIm: return regs_.im;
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
    default: return 0;  // RIS, MIS, ICR and everything not modelled
    }
}

std::uint32_t GpioPort::read(std::uint32_t offset, unsigned size) {
    return subword_read(read_word(offset & ~3u), offset, size);
}

void GpioPort::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    const std::uint32_t aligned = offset & ~3u;
    if (aligned < kDataEnd) {
        // Only byte lane 0 of the data word holds pins.
        if ((lane_mask(offset, size) & 0xFFu) == 0) return;
        const std::uint32_t mask = (aligned >> 2) & 0xFFu;
        const std::uint32_t v = subword_merge(0, offset, value, size) & 0xFFu;
        regs_.data = (regs_.data & ~mask) | (v & mask);
        update_levels();
        return;
    }
    write_word(aligned, subword_merge(read_word(aligned), offset, value, size));
    update_levels();
}

void GpioPort::write_word(std::uint32_t offset, std::uint32_t value) {
    const std::uint32_t v8 = value & 0xFFu;
    switch (offset) {
    case kDir: regs_.dir = v8; break;
    case kIs: regs_.is = v8; break;
    case kIbe: regs_.ibe = v8; break;
    case kIev: regs_.iev = v8; break;
    case kIm: regs_.im = v8; break;
    case kAfsel: regs_.afsel = v8; break;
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
        regs_.pur = v8;
        regs_.pdr &= ~v8;
        break;
    case kPdr:
        regs_.pdr = v8;
        regs_.pur &= ~v8;
        break;
    case kSlr: regs_.slr = v8; break;
    case kDen: regs_.den = v8; break;
    case kLock: regs_.lock = value == kUnlockKey ? 0 : 1; break;
    case kCr:
        if (regs_.lock == 0) regs_.cr = v8;
        break;
    case kAmsel: regs_.amsel = v8; break;
    case kPctl: regs_.pctl = value; break;
    default: break;  // RIS/MIS read-only, ICR clears nothing, the rest not modelled
    }
}

}  // namespace board
