// GPIO port (APB aperture), ports A to F: data, direction, pulls, pin
// multiplexing, the commit lock and the pin interrupts.
//
// DATA at 0x000-0x3FC: address bits 9:2 are a pin mask. A store changes the
// output latch of the masked pins only; a load returns the masked pins'
// levels (0 for pins that are not digitally enabled) and 0 for the others.
// The latch keeps what is stored for every pin, input or output, and drives
// the pin once the pin becomes an output.
//
// A pin's level (pin_level):
// - driven by the latch when DIR = 1, AFSEL = 0, DEN = 1 (with ODR = 1 a
//   latch 1 releases the pin instead of driving it high);
// - otherwise (an input, a pin given to its peripheral, a released open-drain
//   pin): the level an outside circuit drives (set_input_level), else the
//   pull-up (1) or pull-down (0), else 0.
// A pin given to its peripheral is driven by that peripheral's model; the port
// does not know that level (the UART reports its line on its own waveform).
//
// Pin listeners are called with the new level whenever pin_level(pin) changes,
// whatever the cause (a DATA store, a configuration store that makes the pin
// driven or releases it, set_input_level, reset).
//
// As on the microcontroller, setting a bit in one of DR2R/DR4R/DR8R clears it
// in the other two, and setting it in PUR clears it in PDR and vice versa.
//
// Commit lock: LOCK = 0x4C4F434B unlocks the port (LOCK reads 0), any other
// store locks it (LOCK reads 1, as at reset). CR is writable while unlocked.
// A pin whose CR bit is 0 ignores stores to its bits of AFSEL, PUR, PDR and
// DEN. CR resets to 0xFF, except for the locked pins PD7 and PF0 (port D
// 0x7F, port F 0xFE).
//
// Interrupts: IS (1 = level), IBE (both edges), IEV (1 = rising / high), IM
// the mask. The detector watches the level of each digitally enabled pin: an
// edge of the selected kind sets its RIS bit (cleared by a 1 in ICR); a
// level-sensitive bit of RIS follows the level. MIS = RIS & IM; MIS != 0
// drives the port's device interrupt as a level.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/device.hpp"

namespace board {

class BuildContext;
struct BlockEntry;

class GpioPort final : public Device, public PinMux {
public:
    static constexpr unsigned kPins = 8;

    // Register offsets.
    static constexpr std::uint32_t kDataEnd = 0x400;  // DATA is 0x000-0x3FC
    static constexpr std::uint32_t kDir = 0x400;
    static constexpr std::uint32_t kIs = 0x404;
    static constexpr std::uint32_t kIbe = 0x408;
    static constexpr std::uint32_t kIev = 0x40C;
    static constexpr std::uint32_t kIm = 0x410;
    static constexpr std::uint32_t kRis = 0x414;
    static constexpr std::uint32_t kMis = 0x418;
    static constexpr std::uint32_t kIcr = 0x41C;
    static constexpr std::uint32_t kAfsel = 0x420;
    static constexpr std::uint32_t kDr2r = 0x500;
    static constexpr std::uint32_t kDr4r = 0x504;
    static constexpr std::uint32_t kDr8r = 0x508;
    static constexpr std::uint32_t kOdr = 0x50C;
    static constexpr std::uint32_t kPur = 0x510;
    static constexpr std::uint32_t kPdr = 0x514;
    static constexpr std::uint32_t kSlr = 0x518;
    static constexpr std::uint32_t kDen = 0x51C;
    static constexpr std::uint32_t kLock = 0x520;
    static constexpr std::uint32_t kCr = 0x524;
    static constexpr std::uint32_t kAmsel = 0x528;
    static constexpr std::uint32_t kPctl = 0x52C;
    static constexpr std::uint32_t kUnlockKey = 0x4C4F434B;

    // Offset of the DATA address that masks exactly `pins` (e.g. 0x04 -> 0x010).
    [[nodiscard]] static constexpr std::uint32_t data_offset(std::uint32_t pins) { return (pins & 0xFFu) << 2; }
    // A pin's function number in PCTL.
    using PinFunction = Field<0, 4>;

    // The raw configuration registers (for tests and diagnostics).
    struct Registers {
        std::uint32_t data;  // output latch
        std::uint32_t dir, is, ibe, iev, im, afsel;
        std::uint32_t dr2r, dr4r, dr8r, odr, pur, pdr, slr, den;
        std::uint32_t lock;  // 1 locked, 0 unlocked
        std::uint32_t cr, amsel, pctl;
    };

    using PinListener = std::function<void(unsigned pin, bool level, Picos when)>;

    // letter: 'A' to 'F' (upper or lower case); throws std::invalid_argument
    // otherwise. The port's interrupt goes to irq (device interrupt
    // device_irq) when given.
    GpioPort(Clock& clock, char letter, IrqSink* irq = nullptr, unsigned device_irq = 0);
    // Built from the platform table: port 'A' + instance.
    GpioPort(BuildContext& context, const BlockEntry& entry);

    [[nodiscard]] std::string_view name() const override { return name_; }
    void reset() override;
    // This port's register table (the reset value of CR is the port's own).
    [[nodiscard]] std::span<const Register> registers() const override;
    // The register table of a port without locked pins (names and offsets
    // are the same for every port).
    [[nodiscard]] static std::span<const Register> register_table();
    void visit_state(StateVisitor& v) override;

    [[nodiscard]] unsigned pin_function(unsigned pin) const override;

    [[nodiscard]] char letter() const { return letter_; }
    [[nodiscard]] Registers config() const {
        return {data_, dir_, is_, ibe_, iev_, im_, afsel_, dr2r_, dr4r_, dr8r_, odr_, pur_, pdr_, slr_, den_, lock_, cr_, amsel_, pctl_};
    }
    [[nodiscard]] std::uint32_t raw_interrupt_status() const { return ris_; }
    [[nodiscard]] bool irq_level() const { return line_; }

    // Level on the pin (see the top of this file). Pins 0-7; throws std::out_of_range otherwise.
    [[nodiscard]] bool pin_level(unsigned pin) const;
    // Driven by the port's DATA latch: DIR = 1, AFSEL = 0, DEN = 1.
    [[nodiscard]] bool is_output(unsigned pin) const;
    [[nodiscard]] bool is_open_drain(unsigned pin) const;
    // An outside circuit drives the pin to `level` (it wins over the pulls,
    // not over a pin the port drives).
    void set_input_level(unsigned pin, bool level);
    // The outside circuit lets go: the pin floats to its pull (or 0).
    void release_input(unsigned pin);

    void add_pin_listener(PinListener listener);

private:
    // The register table with port-specific reset values (CR).
    template <std::uint32_t CrReset>
    [[nodiscard]] static std::span<const Register> table();
    static void check_pin(unsigned pin);
    [[nodiscard]] std::uint32_t read_data(std::uint32_t mask) const;
    [[nodiscard]] std::uint32_t level_bits() const;
    // Calls the listeners for every pin whose level changed and runs the
    // interrupt detector.
    void update_levels();
    void update_interrupts(std::uint32_t rising, std::uint32_t falling);
    // Register callbacks.
    [[nodiscard]] std::uint32_t peek_data(std::uint32_t offset) const { return read_data((offset >> 2) & 0xFFu); }
    void store_data(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);
    [[nodiscard]] std::uint32_t peek_mis() const { return ris_ & im_; }
    void store_afsel(std::uint32_t value);
    void store_pur(std::uint32_t value);
    void store_pdr(std::uint32_t value);
    void store_den(std::uint32_t value);
    void store_dr2r(std::uint32_t value);
    void store_dr4r(std::uint32_t value);
    void store_dr8r(std::uint32_t value);
    void store_lock(std::uint32_t value);
    void store_cr(std::uint32_t value);
    // Committed bits: a pin whose CR bit is 0 keeps these.
    [[nodiscard]] std::uint32_t committed(std::uint32_t old, std::uint32_t value) const {
        return (old & ~cr_) | (value & cr_);
    }

    Clock& clock_;
    IrqSink* irq_;
    unsigned device_irq_;
    char letter_;
    unsigned index_;
    std::string name_;
    std::uint32_t data_ = 0;  // output latch
    std::uint32_t dir_ = 0, is_ = 0, ibe_ = 0, iev_ = 0, im_ = 0, afsel_ = 0;
    std::uint32_t dr2r_ = 0, dr4r_ = 0, dr8r_ = 0, odr_ = 0, pur_ = 0, pdr_ = 0, slr_ = 0, den_ = 0;
    std::uint32_t lock_ = 0;  // 1 locked, 0 unlocked
    std::uint32_t cr_ = 0, amsel_ = 0, pctl_ = 0;
    std::uint32_t ris_ = 0;
    std::uint32_t external_driven_ = 0;  // pins with an outside driver
    std::uint32_t external_level_ = 0;
    std::uint32_t levels_ = 0;  // last reported pin levels
    std::uint32_t sensed_ = 0;  // levels as the interrupt detector last saw them
    bool line_ = false;
    std::vector<PinListener> listeners_;
};

}  // namespace board
