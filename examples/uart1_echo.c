/* A UART1 echo: every byte that arrives on PB0 (U1RX) goes back out on PB1
 * (U1TX), 115200 baud 8N1 from the 16 MHz clock the chip starts on. Port B
 * and UART1 through the modern gates; pins given to the UART with AFSEL and
 * PCTL (function 1). */
#include "regs.h"

int main(void) {
    RCGCUART |= 1u << 1;
    RCGCGPIO |= 1u << 1;
    while (!(PRUART & (1u << 1)) || !(PRGPIO & (1u << 1))) {
    }
    GPIO_AFSEL(GPIOB_APB) |= 0x3u;
    GPIO_PCTL(GPIOB_APB) = (GPIO_PCTL(GPIOB_APB) & ~0xFFu) | 0x11u;
    GPIO_DEN(GPIOB_APB) |= 0x3u;

    UART_CTL(UART1) = 0;
    /* 16 MHz / (16 x 115200) = 8.68: IBRD 8, FBRD round(0.68 x 64) = 44. */
    UART_IBRD(UART1) = 8;
    UART_FBRD(UART1) = 44;
    UART_LCRH(UART1) = 0x70u; /* 8 data bits, FIFOs on */
    UART_CTL(UART1) = 0x301u; /* RXE, TXE, UARTEN */

    for (;;) {
        while (UART_FR(UART1) & UART_FR_RXFE) {
        }
        const uint32_t c = UART_DR(UART1) & 0xFFu;
        while (UART_FR(UART1) & UART_FR_TXFF) {
        }
        UART_DR(UART1) = c;
    }
}
