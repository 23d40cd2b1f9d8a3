// Peripheral kit: UART.
#include "kit/uart.hpp"

#include "kit/clock_math.hpp"
#include "kit/hw.hpp"

using namespace kit::hw;

// Sets up a UART and sends bytes by polling its flags. The clock source and divisor are set first,
// with the UART off; UARTEnable must follow before UARTCharPut can send.
extern "C" void UARTClockSourceSet(uint32_t ui32Base, uint32_t ui32Source) {
    reg(ui32Base + UART_O_CC) = ui32Source;
}

extern "C" void UARTDisable(uint32_t ui32Base) {
    // Switching off mid-byte would cut output short, so this polls, without a time-out.
    while ((reg(ui32Base + UART_O_FR) & UART_FR_BUSY) != 0u) {
    }
    reg(ui32Base + UART_O_LCRH) &= ~UART_LCRH_FEN;
    reg(ui32Base + UART_O_CTL) &= ~(UART_CTL_UARTEN | UART_CTL_TXE | UART_CTL_RXE);
}

extern "C" void UARTConfigSetExpClk(uint32_t ui32Base, uint32_t ui32UARTClk, uint32_t ui32Baud,
                                    uint32_t ui32Config) {
    UARTDisable(ui32Base);
    const kit::clock::UartDivisor divisor = kit::clock::uart_divisor(ui32UARTClk, ui32Baud);
    reg(ui32Base + UART_O_IBRD) = divisor.integer;
    reg(ui32Base + UART_O_FBRD) = divisor.fraction;
    // Comes after both divisor stores, since this write latches them. It replaces the whole word,
    // so UARTEnable turns the FIFOs on afterwards.
    reg(ui32Base + UART_O_LCRH) = ui32Config;
}

extern "C" void UARTEnable(uint32_t ui32Base) {
    reg(ui32Base + UART_O_LCRH) |= UART_LCRH_FEN;
    reg(ui32Base + UART_O_CTL) |= UART_CTL_UARTEN | UART_CTL_TXE | UART_CTL_RXE;
}

extern "C" void UARTCharPut(uint32_t ui32Base, unsigned char ucData) {
    while ((reg(ui32Base + UART_O_FR) & UART_FR_TXFF) != 0u) {
    }
    reg(ui32Base + UART_O_DR) = ucData;
}
