/* Buttons and LEDs through the legacy gate RCGC2 and the APB aperture: the
 * red LED lit while SW1 is pressed, the green one while SW2 is (PF0 is
 * locked: unlocked first). */
#include "regs.h"

int main(void) {
    RCGC2 |= 1u << 5; /* port F */
    while (!(PRGPIO & (1u << 5))) {
    }
    GPIO_LOCK(GPIOF_APB) = 0x4C4F434Bu;
    GPIO_CR(GPIOF_APB) |= SW2;
    GPIO_DIR(GPIOF_APB) |= RED | GREEN;
    GPIO_PUR(GPIOF_APB) |= SW1 | SW2;
    GPIO_DEN(GPIOF_APB) |= RED | GREEN | SW1 | SW2;
    for (;;) {
        const uint32_t in = GPIO_DATA(GPIOF_APB, SW1 | SW2);
        GPIO_DATA(GPIOF_APB, RED | GREEN) = ((in & SW1) ? 0 : RED) | ((in & SW2) ? 0 : GREEN);
    }
}
