/* Buttons and LEDs through the modern gate RCGCGPIO and the high-performance
 * aperture (GPIOHBCTL): the blue LED lit while SW1 is pressed. */
#include "regs.h"

int main(void) {
    GPIOHBCTL |= 1u << 5;
    RCGCGPIO |= 1u << 5;
    while (!(PRGPIO & (1u << 5))) {
    }
    GPIO_DIR(GPIOF_AHB) |= BLUE;
    GPIO_PUR(GPIOF_AHB) |= SW1;
    GPIO_DEN(GPIOF_AHB) |= BLUE | SW1;
    for (;;) GPIO_DATA(GPIOF_AHB, BLUE) = (GPIO_DATA(GPIOF_AHB, SW1) & SW1) ? 0 : BLUE;
}
