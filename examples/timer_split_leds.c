/* Three timer interrupts, each toggling one colour of the LED (PF1-PF3 as
 * plain GPIO outputs):
 *   red:   Timer 0A, split 16-bit periodic, 16000 clocks (1 ms at 16 MHz);
 *   green: Timer 0B, split 16-bit periodic with prescaler 3 as the upper bits
 *          of the count: 4 x 65536 clocks (16.384 ms);
 *   blue:  wide timer 0 concatenated to 64 bits, periodic, 4000000 clocks
 *          (250 ms); its gate is the wide-timer one (RCGCWTIMER).
 * Each handler clears its time-out and toggles its LED, so the LED changes
 * every period to the clock. */
#include <stdint.h>

#define REG(a) (*(volatile uint32_t *)(a))
#define RCGCTIMER REG(0x400FE604u)
#define RCGCGPIO REG(0x400FE608u)
#define RCGCWTIMER REG(0x400FE65Cu)
#define PRTIMER REG(0x400FEA04u)
#define PRGPIO REG(0x400FEA08u)
#define PRWTIMER REG(0x400FEA5Cu)

#define GPIOF 0x40025000u
#define GPIOF_DATA(mask) REG(GPIOF + ((mask) << 2))
#define GPIOF_DIR REG(GPIOF + 0x400u)
#define GPIOF_DEN REG(GPIOF + 0x51Cu)

#define TIMER0 0x40030000u
#define WTIMER0 0x40036000u
#define CFG 0x000u
#define TAMR 0x004u
#define TBMR 0x008u
#define CTL 0x00Cu
#define IMR 0x018u
#define ICR 0x024u
#define TAILR 0x028u
#define TBILR 0x02Cu
#define TBPR 0x03Cu
#define T(base, off) REG((base) + (off))

#define NVIC_EN0 REG(0xE000E100u)
#define NVIC_EN2 REG(0xE000E108u)

#define RED (1u << 1)
#define BLUE (1u << 2)
#define GREEN (1u << 3)

static void timer0a_isr(void) {
    T(TIMER0, ICR) = 1u << 0;
    GPIOF_DATA(RED) ^= RED;
}

static void timer0b_isr(void) {
    T(TIMER0, ICR) = 1u << 8;
    GPIOF_DATA(GREEN) ^= GREEN;
}

static void wtimer0a_isr(void) {
    T(WTIMER0, ICR) = 1u << 0;
    GPIOF_DATA(BLUE) ^= BLUE;
}

static void spin(void) {
    for (;;) {
    }
}

void reset(void) {
    RCGCGPIO |= 1u << 5;
    RCGCTIMER |= 1u << 0;
    RCGCWTIMER |= 1u << 0;
    while (!(PRGPIO & (1u << 5)) || !(PRTIMER & (1u << 0)) || !(PRWTIMER & (1u << 0))) {
    }
    GPIOF_DIR |= RED | BLUE | GREEN;
    GPIOF_DEN |= RED | BLUE | GREEN;

    T(TIMER0, CTL) = 0;
    T(TIMER0, CFG) = 4;
    T(TIMER0, TAMR) = 2;
    T(TIMER0, TBMR) = 2;
    T(TIMER0, TAILR) = 15999;
    T(TIMER0, TBPR) = 3;
    T(TIMER0, TBILR) = 0xFFFF;
    T(TIMER0, IMR) = (1u << 0) | (1u << 8);

    T(WTIMER0, CTL) = 0;
    T(WTIMER0, CFG) = 0; /* one 64-bit timer */
    T(WTIMER0, TAMR) = 2;
    T(WTIMER0, TAILR) = 3999999;
    T(WTIMER0, TBILR) = 0; /* the upper 32 bits of the load */
    T(WTIMER0, IMR) = 1u << 0;

    NVIC_EN0 = (1u << 19) | (1u << 20); /* Timer 0A, 0B */
    NVIC_EN2 = 1u << (94 - 64);         /* wide timer 0A */
    T(TIMER0, CTL) = (1u << 0) | (1u << 8);
    T(WTIMER0, CTL) = 1u << 0;
    spin();
}

__attribute__((section(".vectors"), used)) void (*const vectors[16 + 106])(void) = {
    [0] = (void (*)(void))0x20008000u,
    [1] = reset,
    [2 ... 16 + 105] = spin,
    [16 + 19] = timer0a_isr,
    [16 + 20] = timer0b_isr,
    [16 + 94] = wtimer0a_isr,
};
