/* 80 MHz through the ROM's clock-set with the RCC2/DIV400 form of the clock
 * word (SYSDIV2 2.5, PLL, 16 MHz crystal, main oscillator), the clock read
 * back through the ROM's clock-get, port F through the ROM's gate call, and
 * the red LED toggled every clock/3000 turns of the ROM's delay (3 cycles a
 * turn: 1 ms). */
#include "regs.h"

typedef void (*VoidU32)(uint32_t);
typedef uint32_t (*U32Void)(void);
#define ROM_SYSCTLTABLE (*(const uint32_t *const *)0x01000044u)
#define ROM_SysCtlClockSet ((VoidU32)ROM_SYSCTLTABLE[23])
#define ROM_SysCtlClockGet ((U32Void)ROM_SYSCTLTABLE[24])
#define ROM_SysCtlPeripheralEnable ((VoidU32)ROM_SYSCTLTABLE[6])
#define ROM_SysCtlDelay ((VoidU32)ROM_SYSCTLTABLE[13])

volatile uint32_t clock_hz;

int main(void) {
    ROM_SysCtlClockSet(0xC1000000u | 0x540u); /* SYSDIV2 2.5 | USE_PLL | XTAL 16 MHz | OSC_MAIN */
    clock_hz = ROM_SysCtlClockGet();
    ROM_SysCtlPeripheralEnable(0xF0000805u); /* GPIO port F */
    (void)RCGCGPIO;                          /* the usual read-back: ready 3 clocks after */
    GPIO_DIR(GPIOF_APB) |= RED;
    GPIO_DEN(GPIOF_APB) |= RED;
    for (;;) {
        GPIO_DATA(GPIOF_APB, RED) ^= RED;
        ROM_SysCtlDelay(clock_hz / 3000u);
    }
}
