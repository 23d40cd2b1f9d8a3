// Peripheral kit: system control (clock gates, presence, system clock, delay).
#pragma once

#include <stdint.h>

// Peripheral codes: 0xF in bits 31..28, the offset of the peripheral's run-mode
// clock-gating register from 0x400FE600 in bits 15..8, its bit in bits 7..0.
#define SYSCTL_PERIPH_GPIOA  0xF0000800u
#define SYSCTL_PERIPH_GPIOF  0xF0000805u
#define SYSCTL_PERIPH_TIMER1 0xF0000401u
#define SYSCTL_PERIPH_UART0  0xF0001800u
#define SYSCTL_PERIPH_UART1  0xF0001801u
#define SYSCTL_PERIPH_UART2  0xF0001802u
#define SYSCTL_PERIPH_I2C1   0xF0002001u
#define SYSCTL_PERIPH_HIBERNATE 0xF0001400u
#define SYSCTL_PERIPH_EEPROM0   0xF0005800u

// Clock words (SysCtlClockSet): the RCC2 form's marker and divider fields.
#define SYSCTL_USE_RCC2      0x80000000u
#define SYSCTL_DIV400        0x40000000u
#define SYSCTL_SYSDIV2_2_5   0xC1000000u  /* 400 MHz / 5: 80 MHz */

extern "C" {

// Turns on the run-mode clock of the peripheral: one single-bit write through the
// peripheral bit-band alias.
void SysCtlPeripheralEnable(uint32_t ui32Peripheral);

// True when the microcontroller has the peripheral (its presence bit is set).
bool SysCtlPeripheralPresent(uint32_t ui32Peripheral);

// The system clock in Hz as RCC, RCC2, PLLFREQ0 and PLLFREQ1 configure it.
uint32_t SysCtlClockGet(void);

// Sets the system clock from a clock word in one of two forms. Bit 31 clear:
// the layout of RCC, SYSDIV (26:23), USESYSDIV (22). Bit 31 set (USERCC2):
// the layout of RCC2's divider, DIV400 (30), SYSDIV2 (28:23), SYSDIV2LSB (22;
// counts only with DIV400), so 0xC1000540 is 400 MHz / 5 = 80 MHz. Both: PWRDN
// (13), OEN (12), BYPASS (11), XTAL (10:6), OSCSRC (5:4), MOSCDIS (0). The PLL
// is waited for (lock) before it drives the clock; the internal oscillator is
// never switched off. A word that gives more than 80 MHz is the caller's error.
void SysCtlClockSet(uint32_t ui32Config);

// Holds the peripheral in reset for a moment (its software-reset bit set, then
// cleared): its registers return to their reset values.
void SysCtlPeripheralReset(uint32_t ui32Peripheral);

// Turns off the run-mode clock of the peripheral.
void SysCtlPeripheralDisable(uint32_t ui32Peripheral);

// Busy-waits ui32Count turns of a subtract-and-branch loop, 3 cycles a turn.
void SysCtlDelay(uint32_t ui32Count);

}  // extern "C"
