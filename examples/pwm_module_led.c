/* The PWM module dims the LED: PWM1 with the PWM clock divided by 4 (RCC
 * USEPWMDIV, PWMDIV = 1), at the 16 MHz reset clock 4 MHz.
 *   blue  (PF2, output 6, generator 3 A): count down, LOAD 399, high at the
 *         load, low at CMPA = 99 going down: high 300 of 400 PWM clocks
 *         (75 us of every 100 us);
 *   red   (PF1, output 5, generator 2 B): up/down, LOAD 200, high at CMPB =
 *         150 going up, low at CMPB going down: high 100 of 400 PWM clocks
 *         (25 us of every 100 us), centred on the load.
 * The pins go to the module through function 5. */
#include <stdint.h>

#define REG(a) (*(volatile uint32_t *)(a))
#define RCC REG(0x400FE060u)
#define RCGCGPIO REG(0x400FE608u)
#define RCGCPWM REG(0x400FE640u)
#define PRGPIO REG(0x400FEA08u)
#define PRPWM REG(0x400FEA40u)

#define GPIOF 0x40025000u
#define GPIOF_AFSEL REG(GPIOF + 0x420u)
#define GPIOF_DEN REG(GPIOF + 0x51Cu)
#define GPIOF_PCTL REG(GPIOF + 0x52Cu)

#define PWM1 0x40029000u
#define PWM_ENABLE REG(PWM1 + 0x008u)
#define GEN(g, off) REG(PWM1 + 0x040u + 0x40u * (g) + (off))
#define CTL 0x00u
#define LOAD 0x10u
#define CMPA 0x18u
#define CMPB 0x1Cu
#define GENA 0x20u
#define GENB 0x24u

#define RED (1u << 1)
#define BLUE (1u << 2)

static void spin(void) {
    for (;;) {
    }
}

void reset(void) {
    RCC = (RCC & ~(7u << 17)) | (1u << 20) | (1u << 17); /* PWM clock = system clock / 4 */
    RCGCPWM |= 1u << 1;
    RCGCGPIO |= 1u << 5;
    while (!(PRPWM & (1u << 1)) || !(PRGPIO & (1u << 5))) {
    }
    GPIOF_AFSEL |= RED | BLUE;
    GPIOF_PCTL = (GPIOF_PCTL & ~0xFF0u) | 0x550u;
    GPIOF_DEN |= RED | BLUE;

    GEN(3, CTL) = 0;
    GEN(3, LOAD) = 399;
    GEN(3, CMPA) = 99;
    GEN(3, GENA) = (3u << 2) | (2u << 6); /* load: high, CMPA down: low */
    GEN(2, CTL) = 0;
    GEN(2, LOAD) = 200;
    GEN(2, CMPB) = 150;
    GEN(2, GENB) = (3u << 8) | (2u << 10); /* CMPB up: high, CMPB down: low */
    PWM_ENABLE = (1u << 6) | (1u << 5);
    GEN(3, CTL) = 1;           /* count down */
    GEN(2, CTL) = 1u | 2u;     /* up/down */
    spin();
}

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    [0] = (void (*)(void))0x20008000u,
    [1] = reset,
    [2 ... 15] = spin,
};
