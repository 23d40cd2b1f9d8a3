// corvith: the peripheral set-up unit. The timer, clock gates and pins are set up
// through the ROM API; the console through the peripheral kit.
#include "periph/corvith.hpp"

#include <stdint.h>

#include "kit/gpio.hpp"
#include "kit/interrupt.hpp"
#include "kit/rom_api.hpp"
#include "kit/sysctl.hpp"
#include "kit/timer.hpp"
#include "kit/uart.hpp"
#include "kit/console.hpp"

namespace {

constexpr uint32_t kConsolePort = 0u;            // UART0
constexpr uint32_t kConsoleBaud = 115200u;
constexpr uint32_t kConsoleClockHz = 16000000u;  // the internal oscillator, source code 5
constexpr uint8_t kUartPins = GPIO_PIN_0 | GPIO_PIN_1;

}  // namespace

extern "C" void TIMER1_SETUP(void) {
    rom::SysCtlPeripheralEnable(SYSCTL_PERIPH_TIMER1);
    rom::IntMasterEnable();
    rom::TimerConfigure(TIMER1_BASE, TIMER_CFG_PERIODIC);
    const uint32_t clock = rom::SysCtlClockGet();
    rom::TimerLoadSet(TIMER1_BASE, TIMER_A, clock >> 2);
    rom::IntEnable(INT_TIMER1A);
    rom::TimerIntEnable(TIMER1_BASE, TIMER_TIMA_TIMEOUT);
    rom::TimerEnable(TIMER1_BASE, TIMER_A);
}

extern "C" void ConfigureUART(void) {
    rom::SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);
    rom::SysCtlPeripheralEnable(SYSCTL_PERIPH_UART0);
    rom::GPIOPinConfigure(GPIO_PA0_U0RX);
    rom::GPIOPinConfigure(GPIO_PA1_U0TX);
    rom::GPIOPinTypeUART(GPIO_PORTA_BASE, kUartPins);
    UARTClockSourceSet(UART0_BASE, UART_CLOCK_PIOSC);
    UARTConsoleConfig(kConsolePort, kConsoleBaud, kConsoleClockHz);
}
