// Peripheral kit: the console layer on one of UART0 to UART2.
#pragma once

#include <stdint.h>

extern "C" {

// Opens the console on UART ui32PortNum (0 to 2) at ui32Baud from a baud clock of
// ui32SrcClock Hz: 8 data bits, no parity, one stop bit, FIFOs on. A port number
// above 2, or a UART the microcontroller does not have, leaves the console
// unconfigured.
void UARTConsoleConfig(uint32_t ui32PortNum, uint32_t ui32Baud, uint32_t ui32SrcClock);

// Writes the formatted text to the console byte by byte (see kit/format.hpp for
// the conversions), each line feed preceded by a carriage return; returns when
// the last byte is queued. Discarded while the console is unconfigured.
void UARTprintf(const char* pcString, ...);

}  // extern "C"
