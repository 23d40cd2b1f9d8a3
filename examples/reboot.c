/* A system reset by AIRCR.SYSRESETREQ: each boot records RESC in a word that
 * the start-up code leaves alone, clears RESC and reboots, three boots in all;
 * then the green LED is lit. */
#include "regs.h"

__attribute__((section(".noinit"))) volatile uint32_t boots;
__attribute__((section(".noinit"))) volatile uint32_t causes[4];

int main(void) {
    const uint32_t resc = RESC;
    if (resc & (1u << 1)) boots = 0; /* power-on: the SRAM words are not ours yet */
    if (boots < 4) causes[boots] = resc;
    ++boots;
    RESC = 0;
    if (boots < 3) {
        AIRCR = 0x05FA0000u | (1u << 2);
        for (;;) {
        }
    }
    RCGCGPIO |= 1u << 5;
    while (!(PRGPIO & (1u << 5))) {
    }
    GPIO_DIR(GPIOF_APB) |= GREEN;
    GPIO_DEN(GPIOF_APB) |= GREEN;
    GPIO_DATA(GPIOF_APB, GREEN) = GREEN;
    for (;;) {
    }
}
