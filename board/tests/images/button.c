/* SW1 (PF4, to ground when pressed, pull-up on) toggles the green LED (PF3).
 * The falling edge raises port F's interrupt; its handler masks the pin and
 * starts SysTick for 20 ms; when SysTick runs out the pin is read again, and
 * only if the button is still down is the LED toggled. Then the pin is
 * unmasked. So a bouncing press toggles once and a glitch not at all. */
#include <stdint.h>

#define REG(a) (*(volatile uint32_t *)(a))
#define RCGCGPIO REG(0x400FE608u)
#define PRGPIO REG(0x400FEA08u)
#define GPIOF 0x40025000u
#define GPIOF_DATA(mask) REG(GPIOF + ((mask) << 2))
#define GPIOF_DIR REG(GPIOF + 0x400u)
#define GPIOF_IS REG(GPIOF + 0x404u)
#define GPIOF_IBE REG(GPIOF + 0x408u)
#define GPIOF_IEV REG(GPIOF + 0x40Cu)
#define GPIOF_IM REG(GPIOF + 0x410u)
#define GPIOF_ICR REG(GPIOF + 0x41Cu)
#define GPIOF_PUR REG(GPIOF + 0x510u)
#define GPIOF_DEN REG(GPIOF + 0x51Cu)
#define STCTRL REG(0xE000E010u)
#define STRELOAD REG(0xE000E014u)
#define STCURRENT REG(0xE000E018u)
#define NVIC_EN0 REG(0xE000E100u)

#define SW1 (1u << 4)
#define GREEN (1u << 3)
#define DEBOUNCE_CLOCKS (16000000u / 50u) /* 20 ms of the 16 MHz system clock */

static void gpiof_isr(void) {
    GPIOF_ICR = SW1;
    GPIOF_IM &= ~SW1;
    STCURRENT = 0;
    STRELOAD = DEBOUNCE_CLOCKS - 1;
    STCTRL = 7; /* ENABLE, TICKINT, system clock */
}

static void systick_isr(void) {
    STCTRL = 0;
    if (GPIOF_DATA(SW1) == 0) GPIOF_DATA(GREEN) ^= GREEN;
    GPIOF_ICR = SW1;
    GPIOF_IM |= SW1;
}

static void spin(void) {
    for (;;) {
    }
}

void reset(void) {
    RCGCGPIO |= 1u << 5;
    while (!(PRGPIO & (1u << 5))) {
    }
    GPIOF_DIR |= GREEN;
    GPIOF_PUR |= SW1;
    GPIOF_DEN |= GREEN | SW1;
    GPIOF_IS &= ~SW1;
    GPIOF_IBE &= ~SW1;
    GPIOF_IEV &= ~SW1; /* falling edge */
    GPIOF_ICR = SW1;
    GPIOF_IM |= SW1;
    NVIC_EN0 = 1u << 30;
    spin();
}

__attribute__((section(".vectors"), used)) void (*const vectors[155])(void) = {
    [0] = (void (*)(void))0x20008000u,
    [1] = reset,
    [2 ... 154] = spin,
    [15] = systick_isr,
    [16 + 30] = gpiof_isr,
};
