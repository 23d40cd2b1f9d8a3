// Peripheral kit: UART.
#pragma once

#include <stdint.h>

#define UART0_BASE 0x4000C000u
#define UART1_BASE 0x4000D000u
#define UART2_BASE 0x4000E000u

#define UART_CLOCK_SYSTEM 0x0u
#define UART_CLOCK_PIOSC  0x5u

// Line control: 8 data bits (WLEN = 3), one stop bit, no parity.
#define UART_CONFIG_WLEN_8   0x60u
#define UART_CONFIG_STOP_ONE 0x00u
#define UART_CONFIG_PAR_NONE 0x00u

extern "C" {

// Writes the baud clock source code into the clock-configuration register.
void UARTClockSourceSet(uint32_t ui32Base, uint32_t ui32Source);

// Disables the UART, programs the baud-rate divisor for ui32Baud from a source
// clock of ui32UARTClk Hz (rounded to the nearest 64th) and writes the line
// control word ui32Config (the store that also latches the divisor). The UART is
// left disabled.
void UARTConfigSetExpClk(uint32_t ui32Base, uint32_t ui32UARTClk, uint32_t ui32Baud,
                         uint32_t ui32Config);

// Turns the FIFOs on and enables the UART, its transmitter and its receiver.
void UARTEnable(uint32_t ui32Base);

// Waits until the UART has sent everything, turns the FIFOs off and disables it.
void UARTDisable(uint32_t ui32Base);

// Queues one byte, waiting while the transmit FIFO is full.
void UARTCharPut(uint32_t ui32Base, unsigned char ucData);

}  // extern "C"
