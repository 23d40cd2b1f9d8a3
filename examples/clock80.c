/* 80 MHz through RCC2/DIV400 the usual way, then the red LED toggled every
 * 80000 SysTick clocks (1 ms at 80 MHz). */
#include "regs.h"

int main(void) {
    RCC2 |= 1u << 31;                        /* USERCC2 */
    RCC2 |= 1u << 11;                        /* BYPASS2 while the PLL comes up */
    RCC = (RCC & ~(0x1Fu << 6) & ~1u) | (0x15u << 6); /* XTAL 16 MHz, main oscillator on (MOSCDIS 0) */
    RCC2 &= ~(7u << 4);                      /* OSCSRC2: main oscillator */
    RCC2 &= ~(1u << 13);                     /* PWRDN2 clear: the PLL powers up */
    RCC2 |= 1u << 30;                        /* DIV400 */
    RCC2 = (RCC2 & ~(0x7Fu << 22)) | (4u << 22); /* SYSDIV2 2, SYSDIV2LSB 0: 400 / 5 */
    while (!(RIS & (1u << 6))) {
    }
    RCC2 &= ~(1u << 11); /* on the PLL */

    RCGCGPIO |= 1u << 5;
    while (!(PRGPIO & (1u << 5))) {
    }
    GPIO_DIR(GPIOF_APB) |= RED;
    GPIO_DEN(GPIOF_APB) |= RED;
    STRELOAD = 80000u - 1u;
    STCURRENT = 0;
    STCTRL = 5; /* ENABLE, system clock */
    for (;;) {
        while (!(STCTRL & (1u << 16))) {
        }
        GPIO_DATA(GPIOF_APB, RED) ^= RED;
    }
}
