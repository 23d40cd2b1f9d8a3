/* An echo console on UART0: every byte received is sent back, from the
 * UART's receive interrupt (receive FIFO level and receive time-out). The
 * board's 16 MHz internal oscillator clocks everything: 115200 baud, 8N1,
 * FIFOs on. At start it greets with "echo>" and a line end. */
#include <stdint.h>

#define REG(a) (*(volatile uint32_t *)(a))
#define RCGCGPIO REG(0x400FE608u)
#define RCGCUART REG(0x400FE618u)
#define PRGPIO REG(0x400FEA08u)
#define PRUART REG(0x400FEA18u)
#define GPIOA_AFSEL REG(0x40004420u)
#define GPIOA_DEN REG(0x4000451Cu)
#define GPIOA_PCTL REG(0x4000452Cu)
#define UART0_DR REG(0x4000C000u)
#define UART0_FR REG(0x4000C018u)
#define UART0_IBRD REG(0x4000C024u)
#define UART0_FBRD REG(0x4000C028u)
#define UART0_LCRH REG(0x4000C02Cu)
#define UART0_CTL REG(0x4000C030u)
#define UART0_IM REG(0x4000C038u)
#define UART0_ICR REG(0x4000C044u)
#define NVIC_EN0 REG(0xE000E100u)

#define FR_RXFE (1u << 4)
#define FR_TXFF (1u << 5)
#define INT_RX (1u << 4)
#define INT_RT (1u << 6)

static void put(uint32_t c) {
    while (UART0_FR & FR_TXFF) {
    }
    UART0_DR = c;
}

static void uart0_isr(void) {
    UART0_ICR = INT_RX | INT_RT;
    while (!(UART0_FR & FR_RXFE)) put(UART0_DR & 0xFFu);
}

static void spin(void) {
    for (;;) {
    }
}

void reset(void) {
    RCGCGPIO |= 1u;
    RCGCUART |= 1u;
    while (!(PRGPIO & 1u) || !(PRUART & 1u)) {
    }
    GPIOA_AFSEL |= 3u;
    GPIOA_PCTL = (GPIOA_PCTL & ~0xFFu) | 0x11u;
    GPIOA_DEN |= 3u;
    UART0_CTL = 0;
    UART0_IBRD = 8;
    UART0_FBRD = 44;
    UART0_LCRH = 0x70; /* 8 data bits, FIFOs */
    UART0_IM = INT_RX | INT_RT;
    UART0_CTL = 0x301; /* UARTEN, TXE, RXE */
    NVIC_EN0 = 1u << 5;
    for (const char *s = "echo>\r\n"; *s; ++s) put((uint8_t)*s);
    spin();
}

__attribute__((section(".vectors"), used)) void (*const vectors[155])(void) = {
    [0] = (void (*)(void))0x20008000u,
    [1] = reset,
    [2 ... 154] = spin,
    [16 + 5] = uart0_isr,
};
