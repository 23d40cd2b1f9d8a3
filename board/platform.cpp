/*
 * Describes the microcontroller's blocks and the boards around it as constant arrays, has the
 * compiler check them against each other, and answers lookups by name or address from them. A
 * block line carries its numbers together with a factory, and that factory receives the same line
 * when the model is built, so one class can serve several instances. The order of the block lines
 * is the build order, and lookups that can match twice depend on order or size. Pointers and
 * references handed out lead into static arrays, so they stay valid and can be compared by
 * address.
 */
#include "platform.hpp"

#include <cctype>
#include <stdexcept>
#include <string>

#include "core/memory.hpp"
#include "core/scs.hpp"
#include "devices/adc.hpp"
#include "core/debug_control.hpp"
#include "core/dwt.hpp"
#include "core/fpb.hpp"
#include "core/itm.hpp"
#include "core/rom_table.hpp"
#include "devices/eeprom.hpp"
#include "devices/flash_ctrl.hpp"
#include "devices/gpio.hpp"
#include "devices/hibernation.hpp"
#include "devices/i2c_master.hpp"
#include "devices/pwm.hpp"
#include "devices/no_model.hpp"
#include "devices/spi_flash.hpp"
#include "devices/ssi.hpp"
#include "devices/sysctl.hpp"
#include "devices/systick.hpp"
#include "devices/timer.hpp"
#include "devices/udma.hpp"
#include "devices/uart.hpp"
#include "devices/watchdog.hpp"
#include "sensor/altimeter.hpp"

namespace board {

namespace {

// Every model has a constructor taking the build context and its table line,
// and a register table of its kind.
template <class Model>
std::unique_ptr<Device> make(BuildContext& context, const BlockEntry& entry) {
    // The table line itself goes to the model, so two instances of one class, such as uart0 and
    // uart7, differ only in what their lines say.
    return std::make_unique<Model>(context, entry);
}
template <class Model>
constexpr ModelInfo model() {
    // Taking the address of make<Model> instantiates it here, so a class without the expected
    // constructor or without a register_table stops the build at its table line.
    return {&make<Model>, &Model::register_table};
}
// A block the part has that the board does not model (yet).
constexpr ModelInfo kNoModel{&make<NoModel>, &NoModel::register_table, true};

constexpr std::uint32_t k4K = 0x1000;
constexpr std::optional<Gate> kNoGate = std::nullopt;
constexpr std::array<PinRef, 2> kNoPins{};
// Both pins get the same function number: pins('A', 0, 'A', 1, 1) gives PA0 and PA1, each with
// function 1. The order matters to readers of the table, as uart0 lists its receive pin first.
constexpr std::array<PinRef, 2> pins(char p0, unsigned n0, char p1, unsigned n1, unsigned function) {
    return {PinRef{p0, n0, function}, PinRef{p1, n1, function}};
}

// Gate classes: their RCGC/PR/PP register offsets.
constexpr std::uint32_t kWdGate = 0x00, kTimerGate = 0x04, kGpioGate = 0x08, kDmaGate = 0x0C, kHibGate = 0x14,
                        kUartGate = 0x18, kSsiGate = 0x1C, kI2cGate = 0x20, kUsbGate = 0x28, kCanGate = 0x34,
                        kAdcGate = 0x38, kAcmpGate = 0x3C, kPwmGate = 0x40, kQeiGate = 0x44, kEepromGate = 0x58,
                        kWideTimerGate = 0x5C;
// The wide timers use the GpTimer class too, but need their own factory and register table:
// model<GpTimer>() would build wtimer0 as an ordinary timer.
constexpr ModelInfo kWideTimer{&GpTimer::make_wide, &GpTimer::wide_register_table};

// The position of a line is its place in the build order. An irq of -1 means the block has no
// interrupt line of its own, kNoGate that it has no clock gate, and the optional last number is a
// port's second aperture, 0 when left out. For a gated block, the gate's bit equals the inst
// column, which the tests check.
constexpr BlockEntry kBlocks[] = {
    // name       base        size  gate                    irq  inst pins                          model
    {"sysctl",   0x400FE000, k4K, kNoGate,                 -1,  0, kNoPins,                      model<SysCtl>()},
    {"scs",      map::kScsBase, map::kScsSize, kNoGate,                -1,  0, kNoPins,                      model<Scs>()},
    {"systick",  0xE000E010, 0x10, kNoGate,                -1,  0, kNoPins,                      model<SysTick>()},
    {"dcb",      0xE000EDF0, 0x10, kNoGate,                -1,  0, kNoPins,                      model<DebugControl>()},
    {"itm",      0xE0000000, k4K, kNoGate,                 -1,  0, kNoPins,                      model<Itm>()},
    {"dwt",      0xE0001000, k4K, kNoGate,                 -1,  0, kNoPins,                      model<Dwt>()},
    {"fpb",      0xE0002000, k4K, kNoGate,                 -1,  0, kNoPins,                      model<Fpb>()},
    {"rom_table", RomTable::kBase, k4K, kNoGate,           -1,  0, kNoPins,                      model<RomTable>()},
    {"gpio_a",   0x40004000, k4K, Gate{kGpioGate, 0},       0,  0, kNoPins,                      model<GpioPort>(), 0x40058000},
    {"gpio_b",   0x40005000, k4K, Gate{kGpioGate, 1},       1,  1, kNoPins,                      model<GpioPort>(), 0x40059000},
    {"gpio_c",   0x40006000, k4K, Gate{kGpioGate, 2},       2,  2, kNoPins,                      model<GpioPort>(), 0x4005A000},
    {"gpio_d",   0x40007000, k4K, Gate{kGpioGate, 3},       3,  3, kNoPins,                      model<GpioPort>(), 0x4005B000},
    {"gpio_e",   0x40024000, k4K, Gate{kGpioGate, 4},       4,  4, kNoPins,                      model<GpioPort>(), 0x4005C000},
    {"gpio_f",   0x40025000, k4K, Gate{kGpioGate, 5},      30,  5, kNoPins,                      model<GpioPort>(), 0x4005D000},
    {"uart0",    0x4000C000, k4K, Gate{kUartGate, 0},       5,  0, pins('A', 0, 'A', 1, 1),      model<Uart>()},
    {"uart1",    0x4000D000, k4K, Gate{kUartGate, 1},       6,  1, pins('B', 0, 'B', 1, 1),      model<Uart>()},
    {"uart2",    0x4000E000, k4K, Gate{kUartGate, 2},      33,  2, pins('D', 6, 'D', 7, 1),      model<Uart>()},
    {"uart3",    0x4000F000, k4K, Gate{kUartGate, 3},      59,  3, pins('C', 6, 'C', 7, 1),      model<Uart>()},
    {"uart4",    0x40010000, k4K, Gate{kUartGate, 4},      60,  4, pins('C', 4, 'C', 5, 1),      model<Uart>()},
    {"uart5",    0x40011000, k4K, Gate{kUartGate, 5},      61,  5, pins('E', 4, 'E', 5, 1),      model<Uart>()},
    {"uart6",    0x40012000, k4K, Gate{kUartGate, 6},      62,  6, pins('D', 4, 'D', 5, 1),      model<Uart>()},
    {"uart7",    0x40013000, k4K, Gate{kUartGate, 7},      63,  7, pins('E', 0, 'E', 1, 1),      model<Uart>()},
    {"i2c0",     0x40020000, k4K, Gate{kI2cGate, 0},        8,  0, pins('B', 2, 'B', 3, 3),      model<I2cMaster>()},
    {"i2c1",     0x40021000, k4K, Gate{kI2cGate, 1},       37,  1, pins('A', 6, 'A', 7, 3),      model<I2cMaster>()},
    {"i2c2",     0x40022000, k4K, Gate{kI2cGate, 2},       68,  2, pins('E', 4, 'E', 5, 3),      model<I2cMaster>()},
    {"i2c3",     0x40023000, k4K, Gate{kI2cGate, 3},       69,  3, pins('D', 0, 'D', 1, 3),      model<I2cMaster>()},
    {"timer0",   0x40030000, k4K, Gate{kTimerGate, 0},     19,  0, kNoPins,                      model<GpTimer>()},
    {"timer1",   0x40031000, k4K, Gate{kTimerGate, 1},     21,  1, kNoPins,                      model<GpTimer>()},
    {"timer2",   0x40032000, k4K, Gate{kTimerGate, 2},     23,  2, kNoPins,                      model<GpTimer>()},
    {"timer3",   0x40033000, k4K, Gate{kTimerGate, 3},     35,  3, kNoPins,                      model<GpTimer>()},
    {"timer4",   0x40034000, k4K, Gate{kTimerGate, 4},     70,  4, kNoPins,                      model<GpTimer>()},
    {"timer5",   0x40035000, k4K, Gate{kTimerGate, 5},     92,  5, kNoPins,                      model<GpTimer>()},
    {"wtimer0",  0x40036000, k4K, Gate{kWideTimerGate, 0}, 94,  0, kNoPins,                      kWideTimer},
    {"wtimer1",  0x40037000, k4K, Gate{kWideTimerGate, 1}, 96,  1, kNoPins,                      kWideTimer},
    {"wtimer2",  0x4004C000, k4K, Gate{kWideTimerGate, 2}, 98,  2, kNoPins,                      kWideTimer},
    {"wtimer3",  0x4004D000, k4K, Gate{kWideTimerGate, 3}, 100, 3, kNoPins,                      kWideTimer},
    {"wtimer4",  0x4004E000, k4K, Gate{kWideTimerGate, 4}, 102, 4, kNoPins,                      kWideTimer},
    {"wtimer5",  0x4004F000, k4K, Gate{kWideTimerGate, 5}, 104, 5, kNoPins,                      kWideTimer},
    {"pwm0",     0x40028000, k4K, Gate{kPwmGate, 0},       10,  0, kNoPins,                      model<PwmModule>()},
    {"pwm1",     0x40029000, k4K, Gate{kPwmGate, 1},      134,  1, kNoPins,                      model<PwmModule>()},
    // The two watchdogs share one interrupt line, driven by wdt0's model.
    {"wdt0",     0x40000000, k4K, Gate{kWdGate, 0},        18,  0, kNoPins,                      model<Watchdog>()},
    {"wdt1",     0x40001000, k4K, Gate{kWdGate, 1},        -1,  1, kNoPins,                      model<Watchdog>()},
    // SSI n: CLK, FSS, RX and TX on the pins of Ssi::pin_map.
    {"ssi0",     0x40008000, k4K, Gate{kSsiGate, 0},        7,  0, kNoPins,                      model<Ssi>()},
    {"ssi1",     0x40009000, k4K, Gate{kSsiGate, 1},       34,  1, kNoPins,                      model<Ssi>()},
    {"ssi2",     0x4000A000, k4K, Gate{kSsiGate, 2},       57,  2, kNoPins,                      model<Ssi>()},
    {"ssi3",     0x4000B000, k4K, Gate{kSsiGate, 3},       58,  3, kNoPins,                      model<Ssi>()},
    // Blocks of the part the board does not model.
    {"qei0",     0x4002C000, k4K, Gate{kQeiGate, 0},       13,  0, kNoPins,                      kNoModel},
    {"qei1",     0x4002D000, k4K, Gate{kQeiGate, 1},       38,  1, kNoPins,                      kNoModel},
    // ADC n: sequencer k interrupts at irq + k.
    {"adc0",     0x40038000, k4K, Gate{kAdcGate, 0},       14,  0, kNoPins,                      model<Adc>()},
    {"adc1",     0x40039000, k4K, Gate{kAdcGate, 1},       48,  1, kNoPins,                      model<Adc>()},
    {"acmp",     0x4003C000, k4K, Gate{kAcmpGate, 0},      25,  0, kNoPins,                      kNoModel},
    {"can0",     0x40040000, k4K, Gate{kCanGate, 0},       39,  0, kNoPins,                      kNoModel},
    {"can1",     0x40041000, k4K, Gate{kCanGate, 1},       40,  1, kNoPins,                      kNoModel},
    {"usb0",     0x40050000, k4K, Gate{kUsbGate, 0},       44,  0, kNoPins,                      kNoModel},
    // The EEPROM's interrupt goes through the flash controller's (29).
    {"eeprom",   0x400AF000, k4K, Gate{kEepromGate, 0},    -1,  0, kNoPins,                      model<Eeprom>()},
    {"hib",      0x400FC000, k4K, Gate{kHibGate, 0},       43,  0, kNoPins,                      model<Hibernation>()},
    {"flash_ctrl", 0x400FD000, k4K, kNoGate,               29,  0, kNoPins,                      model<FlashCtrl>()},
    // Last: it connects to the request lines of the blocks above.
    {"udma",     0x400FF000, k4K, Gate{kDmaGate, 0},       46,  0, kNoPins,                      model<Udma>()},
};

// The counterpart of make for devices outside the chip. They have no table line of the platform,
// so they are built from the clock and the scenario alone.
template <class Model>
std::unique_ptr<BusDevice> make_bus_device(Clock& clock, const Scenario& scenario) {
    return std::make_unique<Model>(clock, scenario);
}

// ---- the boards around the microcontroller ------------------------------------

// The evaluation board: the altimeter on I2C1, an RGB LED on PF1-PF3 (the
// measurement program flashes the blue one), two buttons, a serial flash on
// SSI0 (PA2-PA5), the console on UART0.
constexpr BusDeviceLine kBusDevices[] = {
    // name     bus     address  model
    {"sensor", "i2c1", 0x60, &make_bus_device<Altimeter>},
};
// The order is kept by whoever walks the wiring, and the tests read the entries by index: red,
// blue, green on pins 1, 2, 3.
constexpr Led kLeds[] = {{"red", {'F', 1, 0}}, {"blue", {'F', 2, 0}}, {"green", {'F', 3, 0}}};
// button_names returns the names in this order, so SW1 comes first although its pin number is the
// higher one.
constexpr Button kButtons[] = {{"SW1", {'F', 4, 0}}, {"SW2", {'F', 0, 0}}};

// A plain function rather than a template, since an SPI device's factory takes no arguments.
std::unique_ptr<SpiDevice> make_serial_flash() { return std::make_unique<SpiFlash>(); }

// Both boards point at this one array, so a change here changes the serial flash of each.
constexpr SpiAttachment kSpiDevices[] = {
    {"ssi0", &make_serial_flash},
};

// Filled by position, in the order of BoardWiring's members. The first three are plain block names
// that board_fits only looks up in the table, so their order has to be kept right by hand.
constexpr BoardWiring kWiring{
    "uart0",
    "timer1",
    "i2c1",
    kBusDevices,
    kLeds,
    kButtons,
    "blue",
    kSpiDevices,
    "evaluation",
    "the evaluation board: the altimeter at 0x60 on I2C1, red, blue and green LEDs on PF1-PF3, buttons SW1 (PF4) "
    "and SW2 (PF0), a serial flash on SSI0, the console on UART0",
};

// A carrier of the same chip with a second altimeter beside the first one on
// I2C1 (its address pin tied high: 0x61), an amber LED of its own on PB5 and
// one button. The measurement program reads the sensor at 0x60 and flashes
// the blue LED as on the evaluation board; the second altimeter answers
// whatever addresses 0x61.
constexpr BusDeviceLine kTwinBusDevices[] = {
    {"sensor", "i2c1", 0x60, &make_bus_device<Altimeter>},
    {"sensor2", "i2c1", 0x61, &make_bus_device<Altimeter>},
};
// The first three lines repeat the evaluation board's, because the measurement program drives
// those pins on this board too. Amber is on another port, so it collides with none of them.
constexpr Led kTwinLeds[] = {
    {"red", {'F', 1, 0}}, {"blue", {'F', 2, 0}}, {"green", {'F', 3, 0}}, {"amber", {'B', 5, 0}}};
constexpr Button kTwinButtons[] = {{"SW1", {'F', 4, 0}}};

// The console, tick timer, sensor bus and status LED are the evaluation board's. Only the tables
// of devices, LEDs and buttons, the name and the description differ.
constexpr BoardWiring kTwinWiring{
    "uart0",
    "timer1",
    "i2c1",
    kTwinBusDevices,
    kTwinLeds,
    kTwinButtons,
    "blue",
    kSpiDevices,
    "twin-altimeter",
    "a second altimeter at 0x61 on I2C1 (summary key sensor2), a fourth LED, amber on PB5, and one button, SW1 "
    "(PF4); otherwise the evaluation board",
};

// The evaluation board has to stay first, as known_boards promises that order and board_names
// prints it. A new board must be added here to be checked by boards_fit and found by find_board.
constexpr const BoardWiring* kBoards[] = {&kWiring, &kTwinWiring};

// ---- the table's rules, checked by the compiler --------------------------------

constexpr bool blocks_apart() {
    // Two ranges overlap when each starts before the other ends. The ends are exclusive, so
    // neighbours may touch: gpio_a ends at 0x40004000 + 0x1000 = 0x40005000, which is where gpio_b
    // starts. Comparing addresses of the entries keeps a block from being tested against itself.
    for (const auto& a : kBlocks)
        for (const auto& b : kBlocks)
            if (&a != &b && a.base < b.base + b.size && b.base < a.base + a.size) {
                // A block may lie inside another one (a window of it), never across its edge.
                const bool inside = (a.base >= b.base && a.base + a.size <= b.base + b.size) ||
                                    (b.base >= a.base && b.base + b.size <= a.base + a.size);
                // Nesting is allowed for cases such as systick, 16 bytes from 0xE000E010 inside
                // the larger scs. platform_block_at relies on this rule, since it settles such a
                // case by size.
                if (!inside) return false;
            }
    return true;
}
constexpr bool irqs_unique() {
    // The value -1 is skipped because several blocks share it. Only the listed numbers are
    // compared, so a block that also uses the numbers after its own, as an ADC does for its
    // sequencers, is checked by its first one alone.
    for (const auto& a : kBlocks)
        for (const auto& b : kBlocks)
            if (&a != &b && a.irq >= 0 && a.irq == b.irq) return false;
    return true;
}
constexpr bool gates_unique() {
    // A gate is the pair of register offset and bit. gpio_a and uart0 both use bit 0, but at
    // offsets 0x08 and 0x18, so they do not clash.
    for (const auto& a : kBlocks)
        for (const auto& b : kBlocks)
            if (&a != &b && a.gate && b.gate && a.gate->rcgc_offset == b.gate->rcgc_offset && a.gate->bit == b.gate->bit)
                return false;
    return true;
}
constexpr bool names_unique() {
    // The lookups stop at the first match, so a second block of the same name could never be
    // reached by name.
    for (const auto& a : kBlocks)
        for (const auto& b : kBlocks)
            if (&a != &b && a.name == b.name) return false;
    return true;
}
// Every gate a block uses is one system control has (a known class, an
// instance the part has), and every instance the part has is in the table.
constexpr bool gates_known() {
    // Blocks without a gate pass, as there is nothing to look up for them.
    for (const auto& b : kBlocks)
        if (b.gate && !gate_known(*b.gate)) return false;
    return true;
}
constexpr bool every_instance_listed() {
    // The opposite direction to gates_known: it starts from system control's list and asks the
    // table. Each set bit of present stands for one instance, so a mask of 0x3F would demand six
    // lines, for bits 0 to 5.
    for (const GateClass& c : kGateClasses)
        for (unsigned bit = 0; bit < 32; ++bit) {
            if (((c.present >> bit) & 1u) == 0) continue;
            bool found = false;
            // Offset and bit must both match, since the same bit number occurs in many classes.
            for (const auto& b : kBlocks)
                if (b.gate && b.gate->rcgc_offset == c.offset && b.gate->bit == bit) found = true;
            if (!found) return false;
        }
    return true;
}
constexpr bool apertures_apart() {
    // An ahb_base of 0 means the block has no second aperture. The aperture is taken to be as long
    // as the block, so gpio_a's covers 0x40058000 to 0x40058FFF. The block itself is included in
    // the inner loop, so an aperture may not overlap its own block either.
    for (const auto& a : kBlocks)
        for (const auto& b : kBlocks)
            if (a.ahb_base != 0 && a.ahb_base < b.base + b.size && b.base < a.ahb_base + a.size) return false;
    return true;
}
// With the next check and gates_unique, this ties the table to system control's gate classes in
// both directions: no unknown gate, no missing instance, no gate used twice.
static_assert(gates_known(), "a block of the platform uses a clock gate system control does not have");
static_assert(every_instance_listed(), "an instance the part has is missing from the platform table");
static_assert(apertures_apart(), "a high-performance aperture overlaps a block");
static_assert(blocks_apart(), "two blocks of the platform overlap");
static_assert(irqs_unique(), "two blocks of the platform share a device interrupt");
static_assert(gates_unique(), "two blocks of the platform share a clock gate");
static_assert(names_unique(), "two blocks of the platform share a name");

// Used at compile time only, by board_fits, where the throwing platform_block would be of no use
// as a yes or no answer.
constexpr bool block_named(std::string_view name) {
    for (const auto& b : kBlocks)
        if (b.name == name) return true;
    return false;
}
// The limits match the table's six ports, gpio_a to gpio_f, with eight pins each. A port added to
// the table needs the upper letter raised here.
constexpr bool pin_named(const PinRef& p) { return p.port >= 'A' && p.port <= 'F' && p.pin < 8; }
// Each device sits on a bus of the table's I2C controllers, at a 7-bit
// address no other device on that bus answers to; every block a board names
// is the platform's, its LEDs and buttons are on pins of the chip, apart, and
// named once, and its status LED is one of its LEDs.
constexpr bool board_fits(const BoardWiring& w) {
    // The prefix test is needed as well as the lookup, because a name such as uart0 is a known
    // block but not an I2C controller. The address limit 0x7F is the highest 7-bit value.
    for (const auto& d : w.bus_devices) {
        if (!block_named(d.i2c) || !d.i2c.starts_with("i2c") || d.address > 0x7F) return false;
        for (const auto& e : w.bus_devices)
            if (&d != &e && ((d.i2c == e.i2c && d.address == e.address) || d.name == e.name)) return false;
    }
    if (!block_named(w.console_uart) || !block_named(w.tick_timer) || !block_named(w.sensor_i2c)) return false;
    // Turns true once an LED has the status LED's colour. It is tested only at the end, so the LED
    // may stand anywhere in the list.
    bool status = false;
    for (const auto& l : w.leds) {
        if (!pin_named(l.pin)) return false;
        status = status || l.colour == w.status_led;
        for (const auto& m : w.leds)
            if (&l != &m && (l.colour == m.colour || (l.pin.port == m.pin.port && l.pin.pin == m.pin.pin))) return false;
        // Pins are compared by port and number, leaving the function out, as one physical pin
        // cannot serve an LED and a button at once.
        for (const auto& b : w.buttons)
            if (l.pin.port == b.pin.port && l.pin.pin == b.pin.pin) return false;
    }
    for (const auto& b : w.buttons) {
        if (!pin_named(b.pin)) return false;
        for (const auto& c : w.buttons)
            if (&b != &c && (b.name == c.name || (b.pin.port == c.pin.port && b.pin.pin == c.pin.pin))) return false;
    }
    // As with the I2C devices, the prefix rules out known blocks of another kind.
    for (const auto& a : w.spi_devices)
        if (!block_named(a.ssi) || !a.ssi.starts_with("ssi")) return false;
    // A board without a name could not be asked for through find_board, and one without its status
    // LED would leave the colour to watch undefined.
    return status && !w.name.empty();
}
// Names must differ between boards because find_board returns the first match.
constexpr bool boards_fit() {
    for (const BoardWiring* w : kBoards)
        if (!board_fits(*w)) return false;
    for (const BoardWiring* a : kBoards)
        for (const BoardWiring* b : kBoards)
            if (a != b && a->name == b->name) return false;
    return true;
}
static_assert(boards_fit(), "a board description names a block the platform does not have, puts two devices at one "
                            "address, two LEDs or buttons on one pin, or flashes an LED it does not have");

}  // namespace

std::span<const BlockEntry> platform_blocks() { return kBlocks; }

const BlockEntry& platform_block(std::string_view name) {
    // Exact, case-sensitive match. The result refers to the table's own entry, so its address can
    // be compared with what platform_block_at returns.
    for (const auto& b : kBlocks)
        if (b.name == name) return b;
    throw std::out_of_range("the platform has no block named '" + std::string(name) + "'");
}

const BlockEntry* platform_block_at(std::uint32_t address) {
    const BlockEntry* best = nullptr;
    // Where blocks are nested the smallest wins: 0xE000E018 lies in both scs and systick, and
    // systick is chosen for its 0x10 bytes. Testing address - b.base after address >= b.base
    // avoids computing an end address that could wrap. Only the main range counts, so 0x40058010,
    // in gpio_a's second aperture, gives nullptr.
    for (const auto& b : kBlocks)
        if (address >= b.base && address - b.base < b.size && (best == nullptr || b.size < best->size)) best = &b;
    return best;
}

std::optional<RegisterRef> platform_register_at(std::uint32_t address) {
    const BlockEntry* b = platform_block_at(address);
    if (b == nullptr) return std::nullopt;
    RegisterRef r{"", b, nullptr};
    // Gives "I2C1" for i2c1 and "FLASHCTRL" for flash_ctrl. The cast to unsigned char is needed
    // because toupper is undefined for negative values.
    for (char c : b->name)
        if (c != '_') r.block.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    // Dividing by 4 lets any byte of a register find it: offsets 0x04 to 0x07 all give word 1.
    const std::uint32_t word = (address - b->base) / 4;
    // A register with a count covers that many words, so offset 0x10 with count 4 takes words 4 to
    // 7, bytes 0x10 to 0x1F. The loop does not stop at a match, so if two entries cover a word the
    // later one is reported.
    for (const Register& reg : b->model.registers())
        if (word >= reg.offset / 4 && word < reg.offset / 4 + reg.count) r.reg = &reg;
    return r;
}

std::vector<Gate> platform_gates() {
    std::vector<Gate> out;
    // Blocks marked absent are left out although they have gates, so the list covers only blocks
    // with a working model. It follows the table's order.
    for (const auto& b : kBlocks)
        if (b.gate && !b.model.absent) out.push_back(*b.gate);
    return out;
}

const BoardWiring& board_wiring() { return kWiring; }

std::span<const BoardWiring* const> known_boards() { return kBoards; }

const BoardWiring* find_board(std::string_view name) {
    // The match is exact, including case. Callers must handle nullptr, as the Python Board does by
    // listing board_names in its error.
    for (const BoardWiring* w : kBoards)
        if (w->name == name) return w;
    return nullptr;
}

std::vector<std::string_view> button_names(const BoardWiring& wiring) {
    std::vector<std::string_view> out;
    // The views point at the characters the wiring refers to, not at copies, so those must outlive
    // the result. For the known boards they are string literals.
    for (const Button& b : wiring.buttons) out.push_back(b.name);
    return out;
}

std::string board_names() {
    std::string out;
    // The separator goes in front of a name once the text is no longer empty, so there is none at
    // either end.
    for (const BoardWiring* w : kBoards) out += (out.empty() ? "" : ", ") + std::string(w->name);
    return out;
}

}  // namespace board
