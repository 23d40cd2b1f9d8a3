/*
 * Works out the level of the port's eight pins from the output latch, the configuration registers
 * and the outside circuit, and derives pin notifications and the port interrupt from it. Register
 * stores, outside level changes and reset() lead to update_levels(), which compares the new levels
 * with the cached ones, calls the listeners and hands the edges to update_interrupts(). DATA loads
 * use the cached levels, so code that changes anything a level depends on must call
 * update_levels() afterwards.
 */
#include "devices/gpio.hpp"

#include <cctype>
#include <stdexcept>
#include <utility>

#include "core/build.hpp"

namespace board {

namespace {

unsigned port_index(char letter) {
    // The cast matters because toupper() is undefined for negative char values other than EOF.
    const int up = std::toupper(static_cast<unsigned char>(letter));
    if (up < 'A' || up > 'F') throw std::invalid_argument(std::string("GPIO port letter must be A to F, got '") + letter + "'");
    return static_cast<unsigned>(up - 'A');
}

}  // namespace

// The letter is checked while the members are initialised, so a bad one throws before the port
// exists. index_ must stay declared before name_, which is built from it: 'd' gives letter 'D',
// index 3 and "gpio_d". reset() comes last because it needs the letter to pick the register table.
GpioPort::GpioPort(Clock& clock, char letter, IrqSink* irq, unsigned device_irq)
    : Device(clock),
      clock_(clock),
      irq_(irq),
      device_irq_(device_irq),
      letter_(static_cast<char>('A' + port_index(letter))),
      index_(port_index(letter)),
      name_(std::string("gpio_") + static_cast<char>('a' + index_)) {
    reset();
}

// Instance 0 is port A; an instance of 6 gives 'G', which the other constructor refuses.
GpioPort::GpioPort(BuildContext& context, const BlockEntry& entry)
    : GpioPort(context.clock(), static_cast<char>('A' + entry.instance), &context.irq(), static_cast<unsigned>(entry.irq)) {}

// CrReset is a template parameter so that each reset value gets a constant table of its own. The
// tables are static, so the returned spans stay valid.
template <std::uint32_t CrReset>
std::span<const Register> GpioPort::table() {
    constexpr std::uint32_t kPinBits = 0xFF;
    // Run after a plain register is stored, so that a new DIR or IM value acts on levels and
    // interrupts at once.
    constexpr RegThen update = reg_then<&GpioPort::update_levels>();
    // A plain 8-bit configuration register of the port.
    constexpr auto pins = [](std::uint32_t offset, std::string_view name, RegField field) {
        return Register{.offset = offset, .name = name, .writable = kPinBits, .field = field, .then = update};
    };
    static constexpr Register kRegisters[] = {
        // Address bits 9:2 mask the pins a load reads and a store changes.
        {.offset = 0x000, .name = "DATA", .count = 256, .store = Store::Lanes, .writable = kPinBits,
         .peek = reg_peek<&GpioPort::peek_data>(), .write = reg_write<&GpioPort::store_data>()},
        pins(kDir, "DIR", reg_field(&GpioPort::dir_)),
        pins(kIs, "IS", reg_field(&GpioPort::is_)),
        pins(kIbe, "IBE", reg_field(&GpioPort::ibe_)),
        pins(kIev, "IEV", reg_field(&GpioPort::iev_)),
        pins(kIm, "IM", reg_field(&GpioPort::im_)),
        {.offset = kRis, .name = "RIS", .access = Access::ReadOnly, .field = reg_field(&GpioPort::ris_)},
        {.offset = kMis, .name = "MIS", .access = Access::ReadOnly, .peek = reg_peek<&GpioPort::peek_mis>()},
        // A 1 clears the pin's RIS bit.
        {.offset = kIcr, .name = "ICR", .access = Access::WriteOnly, .store = Store::Lanes, .writable = 0,
         .w1c = kPinBits, .field = reg_field(&GpioPort::ris_), .then = update},
        {.offset = kAfsel, .name = "AFSEL", .writable = kPinBits, .field = reg_field(&GpioPort::afsel_),
         .write = reg_write<&GpioPort::store_afsel>()},
        {.offset = kDr2r, .name = "DR2R", .reset = kPinBits, .writable = kPinBits, .field = reg_field(&GpioPort::dr2r_),
         .write = reg_write<&GpioPort::store_dr2r>()},
        {.offset = kDr4r, .name = "DR4R", .writable = kPinBits, .field = reg_field(&GpioPort::dr4r_),
         .write = reg_write<&GpioPort::store_dr4r>()},
        {.offset = kDr8r, .name = "DR8R", .writable = kPinBits, .field = reg_field(&GpioPort::dr8r_),
         .write = reg_write<&GpioPort::store_dr8r>()},
        pins(kOdr, "ODR", reg_field(&GpioPort::odr_)),
        {.offset = kPur, .name = "PUR", .writable = kPinBits, .field = reg_field(&GpioPort::pur_),
         .write = reg_write<&GpioPort::store_pur>()},
        {.offset = kPdr, .name = "PDR", .writable = kPinBits, .field = reg_field(&GpioPort::pdr_),
         .write = reg_write<&GpioPort::store_pdr>()},
        pins(kSlr, "SLR", reg_field(&GpioPort::slr_)),
        {.offset = kDen, .name = "DEN", .writable = kPinBits, .field = reg_field(&GpioPort::den_),
         .write = reg_write<&GpioPort::store_den>()},
        {.offset = kLock, .name = "LOCK", .reset = 1, .field = reg_field(&GpioPort::lock_),
         .write = reg_write<&GpioPort::store_lock>()},
        {.offset = kCr, .name = "CR", .reset = CrReset, .writable = kPinBits, .field = reg_field(&GpioPort::cr_),
         .write = reg_write<&GpioPort::store_cr>()},
        pins(kAmsel, "AMSEL", reg_field(&GpioPort::amsel_)),
        {.offset = kPctl, .name = "PCTL", .field = reg_field(&GpioPort::pctl_), .then = update},
    };
    return kRegisters;
}

// CR resets to 0xFF except for the locked pins PD7 and PF0.
std::span<const Register> GpioPort::register_table() { return table<0xFF>(); }

std::span<const Register> GpioPort::registers() const {
    // letter_ was made upper case by the constructor, so these comparisons also hold for a port
    // created with a lower-case letter.
    return letter_ == 'D' ? table<0x7F>() : letter_ == 'F' ? table<0xFE>() : table<0xFF>();
}

void GpioPort::visit_state(StateVisitor& v) {
    // DATA has no field in the register table, so the latch is visited separately.
    v("data", data_);
    visit_registers(v);
    v("external_driven", external_driven_);
    v("external_level", external_level_);
    // The cached levels, the detector's view and the line are saved too; otherwise the first
    // update after a load would take old differences for new edges.
    v("levels", levels_);
    v("sensed", sensed_);
    v("line", line_);
}

void GpioPort::reset() {
    // The latch is outside the register table's fields and is cleared by hand. The outside drive
    // is left alone, since a reset of the port does not change the circuit around it.
    data_ = 0;
    reset_registers();
    update_levels();
}

void GpioPort::check_pin(unsigned pin) {
    // Also protects the shifts by pin in the callers. A negative number converted to unsigned is
    // large and is refused as well.
    if (pin >= kPins) throw std::out_of_range("GPIO pin " + std::to_string(pin) + " out of range 0-7");
}

bool GpioPort::is_output(unsigned pin) const {
    check_pin(pin);
    const std::uint32_t m = 1u << pin;
    // ODR plays no part here: an open-drain pin with latch 1 still counts as an output although it
    // drives nothing.
    return (dir_ & m) && !(afsel_ & m) && (den_ & m);
}

bool GpioPort::is_open_drain(unsigned pin) const {
    check_pin(pin);
    return (odr_ >> pin) & 1u;
}

bool GpioPort::pin_level(unsigned pin) const {
    check_pin(pin);
    const std::uint32_t m = 1u << pin;
    if (is_output(pin)) {
        const bool latch = (data_ & m) != 0;
        // Push-pull returns the latch, and open drain returns a 0. Only an open-drain 1 goes on to
        // the outside level and the pulls, so an outside low is then read as 0.
        if (!latch || !(odr_ & m)) return latch;
        // open drain, latch 1: released
    }
    if (external_driven_ & m) return (external_level_ & m) != 0;
    if (pur_ & m) return true;
    return false;  // pulled down, or floating
}

// The level is remembered even while the port drives the pin, and takes effect once the port lets
// go.
void GpioPort::set_input_level(unsigned pin, bool level) {
    check_pin(pin);
    const std::uint32_t m = 1u << pin;
    external_driven_ |= m;
    external_level_ = level ? (external_level_ | m) : (external_level_ & ~m);
    update_levels();
}

void GpioPort::release_input(unsigned pin) {
    check_pin(pin);
    // The old bit in external_level_ may stay, because it is read only for pins marked as driven.
    external_driven_ &= ~(1u << pin);
    update_levels();
}

// A new listener is not told the current levels, only later changes. It must not add listeners
// while being called, because update_levels() is then iterating over the list.
void GpioPort::add_pin_listener(PinListener listener) { listeners_.push_back(std::move(listener)); }

// Unlike the level queries, this returns 0 for a pin out of range instead of throwing. PCTL holds
// four bits per pin: for pin 5 the shift is 20, so 0x00200000 gives function 2.
unsigned GpioPort::pin_function(unsigned pin) const {
    if (pin >= kPins) return 0;
    const std::uint32_t m = 1u << pin;
    if (!(afsel_ & m) || !(den_ & m)) return 0;
    return PinFunction::extract(pctl_ >> (4 * pin));
}

std::uint32_t GpioPort::level_bits() const {
    std::uint32_t bits = 0;
    for (unsigned pin = 0; pin < kPins; ++pin)
        if (pin_level(pin)) bits |= 1u << pin;
    return bits;
}

void GpioPort::update_levels() {
    const std::uint32_t now_levels = level_bits();
    // Going from levels 0x05 to 0x06 gives 0x03: pin 0 fell and pin 1 rose.
    const std::uint32_t changed = now_levels ^ levels_;
    // Stored before the listeners run, so one that loads DATA sees the new levels.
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
    const std::uint32_t sensed = now_levels & den_ & 0xFFu;
    // Because DEN is part of the sensed value, enabling a pin that is already high counts as a
    // rising edge, and disabling it as a falling one.
    const std::uint32_t flipped = sensed ^ sensed_;
    sensed_ = sensed;
    // Called even without an edge, since a store to IM, IS, IEV or ICR can change the status or
    // the line by itself.
    update_interrupts(flipped & sensed, flipped & ~sensed);
}

void GpioPort::update_interrupts(std::uint32_t rising, std::uint32_t falling) {
    // Splits the edge-sensitive pins into those that take both edges, where IEV is ignored, and
    // those that take the one IEV selects. These bits are only added to RIS here, so an edge stays
    // recorded until it is cleared.
    const std::uint32_t edge = ~is_ & 0xFFu;
    const std::uint32_t both = ibe_ & edge;
    const std::uint32_t one = edge & ~ibe_;
    ris_ |= (rising | falling) & both;
    ris_ |= rising & one & iev_;
    ris_ |= falling & one & ~iev_;
    // Level-sensitive bits follow the level.
    const std::uint32_t active = ~(sensed_ ^ iev_) & 0xFFu;
    // Keeps the recorded edge bits and replaces the level-sensitive ones with the current state,
    // active where the sensed level equals IEV. Clearing such a bit through ICR therefore has no
    // lasting effect while the level holds.
    ris_ = (ris_ & edge) | (active & is_);
    const bool line = (ris_ & im_) != 0;
    // The sink hears only of changes. line_ is kept up to date even without a sink, for
    // irq_level().
    if (line == line_) return;
    line_ = line;
    if (irq_ != nullptr) irq_->set_irq_level(device_irq_, line);
}

std::uint32_t GpioPort::read_data(std::uint32_t mask) const { return levels_ & den_ & mask & 0xFFu; }

void GpioPort::store_data(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
    // Only byte lane 0 of the data word holds pins.
    if ((lanes & 0xFFu) == 0) return;
    // Offset 0x010 gives mask 0x04, so storing 0xFF there sets only pin 2; offset 0 changes no
    // pin.
    const std::uint32_t mask = (offset >> 2) & 0xFFu;
    data_ = (data_ & ~mask) | (value & mask);
    update_levels();
}

void GpioPort::store_afsel(std::uint32_t value) {
    // With CR 0x7F, an old value of 0x80 and a store of 0x01 give 0x81: pin 7 keeps its bit.
    afsel_ = committed(afsel_, value);
    update_levels();
}

void GpioPort::store_den(std::uint32_t value) {
    den_ = committed(den_, value);
    update_levels();
}

// Setting a pin in PUR clears it in PDR and the other way round.
void GpioPort::store_pur(std::uint32_t value) {
    pur_ = committed(pur_, value);
    // Only committed pins are cleared in the other register: with CR 0xFE, storing 0x03 clears bit
    // 1 of PDR and leaves bit 0.
    pdr_ &= ~(value & cr_);
    update_levels();
}

void GpioPort::store_pdr(std::uint32_t value) {
    pdr_ = committed(pdr_, value);
    // The same CR filter as in store_pur(), so a protected pin keeps its pull-up.
    pur_ &= ~(value & cr_);
    update_levels();
}

// Setting a pin in one drive-strength register clears it in the other two.
void GpioPort::store_dr2r(std::uint32_t value) {
    dr2r_ = value;
    dr4r_ &= ~value;
    dr8r_ &= ~value;
    update_levels();
}

// From the reset value DR2R = 0xFF, storing 0x0F here leaves DR2R = 0xF0. Storing a 0 bit does not
// select another strength for that pin. CR does not guard these registers, and no pin level
// depends on them.
void GpioPort::store_dr4r(std::uint32_t value) {
    dr4r_ = value;
    dr2r_ &= ~value;
    dr8r_ &= ~value;
    update_levels();
}

void GpioPort::store_dr8r(std::uint32_t value) {
    dr8r_ = value;
    dr2r_ &= ~value;
    dr4r_ &= ~value;
    update_levels();
}

void GpioPort::store_lock(std::uint32_t value) {
    // Only the lock state is kept, not the stored value, so a load of LOCK gives 0 or 1.
    lock_ = value == kUnlockKey ? 0 : 1;
    update_levels();
}

void GpioPort::store_cr(std::uint32_t value) {
    if (lock_ == 0) {
        // CR only filters later stores and leaves the present settings alone. To change a
        // protected pin, store the key to LOCK, then CR, then the pin's register.
        cr_ = value;
    } else {
        report("CR stored while the port is locked (ignored)");
    }
    update_levels();
}

}  // namespace board
