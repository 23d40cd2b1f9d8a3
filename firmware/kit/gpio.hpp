// Peripheral kit: GPIO ports.
#pragma once

#include <stdint.h>

#define GPIO_PORTA_BASE 0x40004000u
#define GPIO_PORTF_BASE 0x40025000u

#define GPIO_PIN_0 0x01u
#define GPIO_PIN_1 0x02u
#define GPIO_PIN_2 0x04u
#define GPIO_PIN_6 0x40u
#define GPIO_PIN_7 0x80u

// Pin configuration words: port index in bits 23..16 (0 = port A), the bit
// position of the pin's field in the port-control register in bits 15..8, the
// function number in bits 3..0.
#define GPIO_PA0_U0RX  0x00000001u
#define GPIO_PA1_U0TX  0x00000401u
#define GPIO_PA6_I2C1SCL 0x00001803u
#define GPIO_PA7_I2C1SDA 0x00001C03u

extern "C" {

// The masked pins go to their peripheral function as the I2C clock: push-pull,
// 2 mA, no pull resistor, digital on, analog off. Other pins unchanged.
void GPIOPinTypeI2CSCL(uint32_t ui32Port, uint8_t ui8Pins);

// The same as GPIOPinTypeI2CSCL but open-drain (the I2C data line).
void GPIOPinTypeI2C(uint32_t ui32Port, uint8_t ui8Pins);

// The masked pins go to their peripheral function (a UART): push-pull, 2 mA.
void GPIOPinTypeUART(uint32_t ui32Port, uint8_t ui8Pins);

// The masked pins become digital push-pull outputs driven by the data register.
void GPIOPinTypeGPIOOutput(uint32_t ui32Port, uint8_t ui8Pins);

// Writes the function number into the pin's 4-bit field of its port's
// port-control register; the other fields are kept.
void GPIOPinConfigure(uint32_t ui32PinConfig);

// One store of ui8Val to the data register through the address mask of ui8Pins:
// only the masked pins change.
void GPIOPinWrite(uint32_t ui32Port, uint8_t ui8Pins, uint8_t ui8Val);

}  // extern "C"
