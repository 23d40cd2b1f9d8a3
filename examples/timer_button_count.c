/* Counts presses of SW1 (PF4, to ground when pressed, pull-up on) in
 * hardware: Timer 2A in edge-count mode on T2CCP0 (PF4, function 7), split,
 * counting falling edges down from 3 to the match value 0. On the third press
 * the capture-match interrupt toggles the green LED (PF3) and starts the
 * count again. No debouncing: every edge the pin makes counts. */
#include <stdint.h>

#define REG(a) (*(volatile uint32_t *)(a))
#define RCGCTIMER REG(0x400FE604u)
#define RCGCGPIO REG(0x400FE608u)
#define PRTIMER REG(0x400FEA04u)
#define PRGPIO REG(0x400FEA08u)

#define GPIOF 0x40025000u
#define GPIOF_DATA(mask) REG(GPIOF + ((mask) << 2))
#define GPIOF_DIR REG(GPIOF + 0x400u)
#define GPIOF_AFSEL REG(GPIOF + 0x420u)
#define GPIOF_PUR REG(GPIOF + 0x510u)
#define GPIOF_DEN REG(GPIOF + 0x51Cu)
#define GPIOF_PCTL REG(GPIOF + 0x52Cu)

#define TIMER2 0x40032000u
#define T2_CFG REG(TIMER2 + 0x000u)
#define T2_TAMR REG(TIMER2 + 0x004u)
#define T2_CTL REG(TIMER2 + 0x00Cu)
#define T2_IMR REG(TIMER2 + 0x018u)
#define T2_ICR REG(TIMER2 + 0x024u)
#define T2_TAILR REG(TIMER2 + 0x028u)
#define T2_TAMATCHR REG(TIMER2 + 0x030u)
#define NVIC_EN0 REG(0xE000E100u)

#define SW1 (1u << 4)
#define GREEN (1u << 3)
#define CTL_FALLING (1u << 2)

static void timer2a_isr(void) {
    T2_ICR = 1u << 1; /* CAM */
    GPIOF_DATA(GREEN) ^= GREEN;
    T2_CTL = CTL_FALLING | 1u; /* the count stopped at the match: again */
}

static void spin(void) {
    for (;;) {
    }
}

void reset(void) {
    RCGCTIMER |= 1u << 2;
    RCGCGPIO |= 1u << 5;
    while (!(PRTIMER & (1u << 2)) || !(PRGPIO & (1u << 5))) {
    }
    GPIOF_DIR |= GREEN;
    GPIOF_PUR |= SW1;
    GPIOF_AFSEL |= SW1;
    GPIOF_PCTL = (GPIOF_PCTL & ~0xF0000u) | 0x70000u;
    GPIOF_DEN |= GREEN | SW1;

    T2_CTL = 0;
    T2_CFG = 4;
    T2_TAMR = 3; /* capture, edge count, down */
    T2_CTL = CTL_FALLING;
    T2_TAILR = 3;
    T2_TAMATCHR = 0;
    T2_IMR = 1u << 1;
    NVIC_EN0 = 1u << 23;
    T2_CTL = CTL_FALLING | 1u;
    spin();
}

__attribute__((section(".vectors"), used)) void (*const vectors[16 + 24])(void) = {
    [0] = (void (*)(void))0x20008000u,
    [1] = reset,
    [2 ... 16 + 23] = spin,
    [16 + 23] = timer2a_isr,
};
