// Peripheral kit: GPIO ports.
#include "kit/gpio.hpp"

#include "kit/hw.hpp"

using namespace kit::hw;

namespace {

inline void set_bits(uint32_t address, uint32_t mask, bool on) {
    if (on) {
        reg(address) |= mask;
    } else {
        reg(address) &= ~mask;
    }
}

// Function selection, direction and pad of the masked pins: a peripheral's pins
// (direction under the peripheral's control) or outputs driven by the data
// register; 2 mA drive, no pull resistor, push-pull or open-drain, digital on,
// analog off. Selecting 2 mA in
// DR2R deselects 4 and 8 mA (DR4R, DR8R) by itself, and slew control applies to
// 8 mA only, so those registers are left alone.
void pin_type(uint32_t port, uint32_t pins, bool peripheral, bool open_drain) {
    set_bits(port + GPIO_O_DIR, pins, !peripheral);
    set_bits(port + GPIO_O_AFSEL, pins, peripheral);
    reg(port + GPIO_O_DR2R) |= pins;
    set_bits(port + GPIO_O_ODR, pins, open_drain);
    reg(port + GPIO_O_PUR) &= ~pins;
    reg(port + GPIO_O_PDR) &= ~pins;
    reg(port + GPIO_O_DEN) |= pins;
    reg(port + GPIO_O_AMSEL) &= ~pins;
}

}  // namespace

extern "C" void GPIOPinTypeI2CSCL(uint32_t ui32Port, uint8_t ui8Pins) {
    pin_type(ui32Port, ui8Pins, true, false);
}

extern "C" void GPIOPinTypeI2C(uint32_t ui32Port, uint8_t ui8Pins) {
    pin_type(ui32Port, ui8Pins, true, true);
}

extern "C" void GPIOPinTypeUART(uint32_t ui32Port, uint8_t ui8Pins) {
    pin_type(ui32Port, ui8Pins, true, false);
}

extern "C" void GPIOPinTypeGPIOOutput(uint32_t ui32Port, uint8_t ui8Pins) {
    pin_type(ui32Port, ui8Pins, false, false);
}

extern "C" void GPIOPinConfigure(uint32_t ui32PinConfig) {
    // Ports A to D lie at 0x40004000 + 0x1000 x index, ports E and F from 0x40024000.
    const uint32_t index = (ui32PinConfig >> 16) & 0xFFu;
    const uint32_t port = (index < 4u) ? 0x40004000u + (index << 12)
                                       : 0x40024000u + ((index - 4u) << 12);
    const uint32_t shift = (ui32PinConfig >> 8) & 0x1Fu;
    const uint32_t pctl = reg(port + GPIO_O_PCTL) & ~(0xFu << shift);
    reg(port + GPIO_O_PCTL) = pctl | ((ui32PinConfig & 0xFu) << shift);
}

extern "C" void GPIOPinWrite(uint32_t ui32Port, uint8_t ui8Pins, uint8_t ui8Val) {
    reg(ui32Port + (static_cast<uint32_t>(ui8Pins) << 2)) = ui8Val;
}
