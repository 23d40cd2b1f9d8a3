// Peripheral kit: the console layer.
#include "kit/console.hpp"

#include <stdarg.h>

#include "kit/format.hpp"
#include "kit/sysctl.hpp"
#include "kit/uart.hpp"

namespace {

// Base of the console's UART; 0 while the console is unconfigured.
uint32_t g_ui32Base;

// UART n lies at UART0_BASE + 0x1000 x n; its peripheral code is UART0's + n.
static_assert(UART1_BASE == UART0_BASE + 0x1000u && UART2_BASE == UART0_BASE + 0x2000u);
static_assert(SYSCTL_PERIPH_UART2 == SYSCTL_PERIPH_UART0 + 2u);

}  // namespace

extern "C" void UARTConsoleConfig(uint32_t ui32PortNum, uint32_t ui32Baud, uint32_t ui32SrcClock) {
    const uint32_t peripheral = SYSCTL_PERIPH_UART0 + ui32PortNum;
    if (ui32PortNum > 2u || !SysCtlPeripheralPresent(peripheral)) {
        return;
    }
    const uint32_t base = UART0_BASE + (ui32PortNum << 12);
    g_ui32Base = base;
    SysCtlPeripheralEnable(peripheral);
    UARTConfigSetExpClk(base, ui32SrcClock, ui32Baud,
                        UART_CONFIG_WLEN_8 | UART_CONFIG_STOP_ONE | UART_CONFIG_PAR_NONE);
    UARTEnable(base);
}

extern "C" void UARTprintf(const char* pcString, ...) {
    const uint32_t base = g_ui32Base;
    if (base == 0u) {
        return;
    }
    va_list vaArgP;
    va_start(vaArgP, pcString);
    kit::format::vformat([base](char byte) { UARTCharPut(base, static_cast<unsigned char>(byte)); },
                         pcString, vaArgP);
    va_end(vaArgP);
}
