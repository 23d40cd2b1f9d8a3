/* Dims two colours of the LED with the timer's PWM mode, no software in the
 * loop: Timer 1 split into two 16-bit halves, Timer 1A on PF2 (blue, T1CCP0)
 * and Timer 1B on PF3 (green, T1CCP1), both pins given to the timer
 * (function 7). At the 16 MHz reset clock:
 *   blue:  period 1000 clocks (62.5 us), high 750 of them (75 %);
 *   green: the prescaler as the upper bits of the count, period 100000 clocks
 *          (6.25 ms), high 25000 (25 %).
 * In PWM mode the pin goes high at each reload and low when the count reaches
 * the match value, so the high time is load - match clocks. */
#include <stdint.h>

#define REG(a) (*(volatile uint32_t *)(a))
#define RCGCTIMER REG(0x400FE604u)
#define RCGCGPIO REG(0x400FE608u)
#define PRTIMER REG(0x400FEA04u)
#define PRGPIO REG(0x400FEA08u)

#define GPIOF 0x40025000u
#define GPIOF_AFSEL REG(GPIOF + 0x420u)
#define GPIOF_DEN REG(GPIOF + 0x51Cu)
#define GPIOF_PCTL REG(GPIOF + 0x52Cu)

#define TIMER1 0x40031000u
#define T1_CFG REG(TIMER1 + 0x000u)
#define T1_TAMR REG(TIMER1 + 0x004u)
#define T1_TBMR REG(TIMER1 + 0x008u)
#define T1_CTL REG(TIMER1 + 0x00Cu)
#define T1_TAILR REG(TIMER1 + 0x028u)
#define T1_TBILR REG(TIMER1 + 0x02Cu)
#define T1_TAMATCHR REG(TIMER1 + 0x030u)
#define T1_TBMATCHR REG(TIMER1 + 0x034u)
#define T1_TBPR REG(TIMER1 + 0x03Cu)
#define T1_TBPMR REG(TIMER1 + 0x044u)

#define BLUE (1u << 2)
#define GREEN (1u << 3)
#define PWM_MODE 0xAu /* periodic, PWM (AMS) */

static void spin(void) {
    for (;;) {
    }
}

void reset(void) {
    RCGCTIMER |= 1u << 1;
    RCGCGPIO |= 1u << 5;
    while (!(PRTIMER & (1u << 1)) || !(PRGPIO & (1u << 5))) {
    }
    GPIOF_AFSEL |= BLUE | GREEN;
    GPIOF_PCTL = (GPIOF_PCTL & ~0xFF00u) | 0x7700u;
    GPIOF_DEN |= BLUE | GREEN;

    T1_CTL = 0;
    T1_CFG = 4; /* two 16-bit halves */
    T1_TAMR = PWM_MODE;
    T1_TBMR = PWM_MODE;
    T1_TAILR = 999;
    T1_TAMATCHR = 249;
    T1_TBPR = 99999u >> 16;
    T1_TBILR = 99999u & 0xFFFFu;
    T1_TBPMR = 74999u >> 16;
    T1_TBMATCHR = 74999u & 0xFFFFu;
    T1_CTL = (1u << 0) | (1u << 8); /* TAEN, TBEN */
    spin();
}

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    [0] = (void (*)(void))0x20008000u,
    [1] = reset,
    [2 ... 15] = spin,
};
