/* Reading the ADC at register level: AIN0 (PE3) and the temperature sensor
 * on ADC0, sequencer 3 (one step), started by the processor, and sequencer
 * 1 on the timer trigger (Timer0A, periodic, TAOTE) reading AIN0 with its
 * interrupt. Each result goes to UART0 (115200 8N1 from the 16 MHz internal
 * oscillator) as a line:
 *   "ain0 N cycles C"  C: SysTick clocks from PSSI to RIS, 64x averaging
 *   "temp N"           the temperature sensor's code
 *   "timer N"          each of the first three timer-triggered results
 * then "done". Gates through the modern RCGC registers, each ready bit
 * waited for. */
#include <stdint.h>

#define REG(a) (*(volatile uint32_t *)(a))
#define RCGCTIMER REG(0x400FE604u)
#define RCGCGPIO REG(0x400FE608u)
#define RCGCUART REG(0x400FE618u)
#define RCGCADC REG(0x400FE638u)
#define PRTIMER REG(0x400FEA04u)
#define PRGPIO REG(0x400FEA08u)
#define PRUART REG(0x400FEA18u)
#define PRADC REG(0x400FEA38u)
#define GPIOA_AFSEL REG(0x40004420u)
#define GPIOA_DEN REG(0x4000451Cu)
#define GPIOA_PCTL REG(0x4000452Cu)
#define GPIOE_AFSEL REG(0x40024420u)
#define GPIOE_DEN REG(0x4002451Cu)
#define GPIOE_AMSEL REG(0x40024528u)
#define UART0_DR REG(0x4000C000u)
#define UART0_FR REG(0x4000C018u)
#define UART0_IBRD REG(0x4000C024u)
#define UART0_FBRD REG(0x4000C028u)
#define UART0_LCRH REG(0x4000C02Cu)
#define UART0_CTL REG(0x4000C030u)
#define ADC0_ACTSS REG(0x40038000u)
#define ADC0_RIS REG(0x40038004u)
#define ADC0_IM REG(0x40038008u)
#define ADC0_ISC REG(0x4003800Cu)
#define ADC0_EMUX REG(0x40038014u)
#define ADC0_PSSI REG(0x40038028u)
#define ADC0_SAC REG(0x40038030u)
#define ADC0_SSMUX1 REG(0x40038060u)
#define ADC0_SSCTL1 REG(0x40038064u)
#define ADC0_SSFIFO1 REG(0x40038068u)
#define ADC0_SSMUX3 REG(0x400380A0u)
#define ADC0_SSCTL3 REG(0x400380A4u)
#define ADC0_SSFIFO3 REG(0x400380A8u)
#define ADC0_SSFSTAT3 REG(0x400380ACu)
#define TIMER0_CFG REG(0x40030000u)
#define TIMER0_TAMR REG(0x40030004u)
#define TIMER0_CTL REG(0x4003000Cu)
#define TIMER0_TAILR REG(0x40030028u)
#define STCTRL REG(0xE000E010u)
#define STRELOAD REG(0xE000E014u)
#define STCURRENT REG(0xE000E018u)
#define NVIC_EN0 REG(0xE000E100u)

#define FR_TXFF (1u << 5)

static void put(uint32_t c) {
    while (UART0_FR & FR_TXFF) {
    }
    UART0_DR = c;
}
static void puts_(const char *s) {
    while (*s) put((uint8_t)*s++);
}
static void put_number(uint32_t v) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10u);
        v /= 10u;
    } while (v);
    while (n) put((uint8_t)digits[--n]);
}
static void line(const char *label, uint32_t v) {
    puts_(label);
    put_number(v);
    puts_("\r\n");
}

static volatile uint32_t timer_results[3];
static volatile uint32_t timer_count;

static void adc0_ss1_isr(void) {
    ADC0_ISC = 1u << 1;
    uint32_t v = ADC0_SSFIFO1;
    if (timer_count < 3) timer_results[timer_count] = v;
    timer_count = timer_count + 1;
}

static void spin(void) {
    for (;;) {
    }
}

/* One processor-triggered conversion of sequencer 3; *cycles: SysTick
 * clocks from the trigger to the raw interrupt bit. */
static uint32_t convert3(uint32_t *cycles) {
    STCURRENT = 0;
    uint32_t start = STCURRENT;
    ADC0_PSSI = 1u << 3;
    while (!(ADC0_RIS & (1u << 3))) {
    }
    uint32_t end = STCURRENT;
    ADC0_ISC = 1u << 3;
    if (cycles) *cycles = (start - end) & 0xFFFFFFu;
    return ADC0_SSFIFO3;
}

void reset(void) {
    RCGCGPIO |= 0x11u; /* A, E */
    RCGCUART |= 1u;
    RCGCADC |= 1u;
    RCGCTIMER |= 1u;
    while (!(PRGPIO & 0x11u) || !(PRUART & 1u) || !(PRADC & 1u) || !(PRTIMER & 1u)) {
    }
    GPIOA_AFSEL |= 3u;
    GPIOA_PCTL = (GPIOA_PCTL & ~0xFFu) | 0x11u;
    GPIOA_DEN |= 3u;
    UART0_CTL = 0;
    UART0_IBRD = 8;
    UART0_FBRD = 44;
    UART0_LCRH = 0x70;
    UART0_CTL = 0x301;

    /* PE3 = AIN0: alternate function, digital off, analog on. */
    GPIOE_AFSEL |= 1u << 3;
    GPIOE_DEN &= ~(1u << 3);
    GPIOE_AMSEL |= 1u << 3;

    STRELOAD = 0xFFFFFFu;
    STCTRL = 5u; /* system clock, no interrupt */

    ADC0_ACTSS = 0;
    ADC0_EMUX = 0;
    ADC0_SSMUX3 = 0;
    ADC0_SSCTL3 = 0x6u; /* END, IE */
    ADC0_ACTSS = 1u << 3;
    ADC0_SAC = 6u; /* 64 conversions a step */
    uint32_t cycles = 0;
    uint32_t v = convert3(&cycles);
    puts_("ain0 ");
    put_number(v);
    line(" cycles ", cycles);

    ADC0_SAC = 0;
    ADC0_SSCTL3 = 0xEu; /* TS, END, IE */
    line("temp ", convert3(0));

    /* Sequencer 1 on Timer0A's time-outs, every 1 ms. */
    ADC0_ACTSS = 0;
    ADC0_EMUX = 0x5u << 4;
    ADC0_SSMUX1 = 0;
    ADC0_SSCTL1 = 0x6u;
    ADC0_IM = 1u << 1;
    timer_count = 0; /* no start-up code clears SRAM */
    ADC0_ACTSS = 1u << 1;
    NVIC_EN0 = 1u << 15;
    TIMER0_CTL = 0;
    TIMER0_CFG = 0;
    TIMER0_TAMR = 2u; /* periodic */
    TIMER0_TAILR = 16000u - 1u;
    TIMER0_CTL = (1u << 5) | 1u; /* TAOTE, TAEN */
    while (timer_count < 3) {
    }
    TIMER0_CTL = 0;
    for (int i = 0; i < 3; ++i) line("timer ", timer_results[i]);
    puts_("done\r\n");
    spin();
}

__attribute__((section(".vectors"), used)) void (*const vectors[155])(void) = {
    [0] = (void (*)(void))0x20008000u,
    [1] = reset,
    [2 ... 154] = spin,
    [16 + 15] = adc0_ss1_isr,
};
