/* SSI0 as an SPI master (PA2 CLK, PA3 FSS, PA4 RX, PA5 TX, function 2) at
 * 1 MHz (16 MHz / (CPSDVSR 4 x (1 + SCR 3))), mode 3 (SPO = SPH = 1, so FSS
 * stays low while the transmit FIFO is fed): the serial flash's identity,
 * a page program and its read-back, then a loopback exchange (CR1.LBM). */
#include "regs.h"

#define RCGCSSI REG(SYSCTL + 0x61Cu)
#define PRSSI REG(SYSCTL + 0xA1Cu)
#define GPIOA 0x40004000u
#define GPIO_AFSEL(base) REG((base) + 0x420u)
#define GPIO_PCTL(base) REG((base) + 0x52Cu)
#define SSI0 0x40008000u
#define SSI_CR0 REG(SSI0 + 0x000u)
#define SSI_CR1 REG(SSI0 + 0x004u)
#define SSI_DR REG(SSI0 + 0x008u)
#define SSI_SR REG(SSI0 + 0x00Cu)
#define SSI_CPSR REG(SSI0 + 0x010u)
#define SSI_CC REG(SSI0 + 0xFC8u)
#define SR_TNF (1u << 1)
#define SR_RNE (1u << 2)
#define SR_BSY (1u << 4)

volatile uint8_t id[4];
volatile uint8_t readback[7];
volatile uint8_t looped[2];
volatile uint32_t done;

/* One transaction of n bytes: the transmit FIFO kept fed (at most 8 bytes
 * ahead of the receive side), every byte received kept. */
static void transfer(const uint8_t *out, volatile uint8_t *in, unsigned n) {
    unsigned tx = 0, rx = 0;
    while (SSI_SR & SR_BSY) {
    }
    while (rx < n) {
        if (tx < n && tx - rx < 8 && (SSI_SR & SR_TNF)) SSI_DR = out[tx++];
        if (SSI_SR & SR_RNE) {
            const uint8_t b = (uint8_t)SSI_DR;
            if (in) in[rx] = b;
            ++rx;
        }
    }
}

int main(void) {
    static const uint8_t read_id[4] = {0x9F, 0, 0, 0};
    static const uint8_t write_enable[1] = {0x06};
    static const uint8_t program[11] = {0x02, 0x00, 0x00, 0x10, 'n', 'o', 'r', 'v', 'a', 'l', 'e'};
    static const uint8_t read[11] = {0x03, 0x00, 0x00, 0x10};
    static const uint8_t loop[2] = {0xA5, 0x5A};
    volatile uint8_t scratch[11];

    RCGCSSI |= 1u;
    RCGCGPIO |= 1u;
    while (!(PRSSI & 1u) || !(PRGPIO & 1u)) {
    }
    GPIO_AFSEL(GPIOA) |= 0x3Cu;
    GPIO_PCTL(GPIOA) = (GPIO_PCTL(GPIOA) & ~0x00FFFF00u) | 0x00222200u;
    GPIO_DEN(GPIOA) |= 0x3Cu;

    SSI_CR1 = 0;                                /* disabled while configured */
    SSI_CC = 0;                                 /* the system clock */
    SSI_CPSR = 4;
    SSI_CR0 = (3u << 8) | (1u << 7) | (1u << 6) | 7u; /* SCR 3, SPH, SPO, 8 bits */
    SSI_CR1 = 1u << 1;                          /* SSE */

    transfer(read_id, scratch, 4);
    for (int i = 0; i < 4; ++i) id[i] = scratch[i];
    transfer(write_enable, 0, 1);
    transfer(program, 0, 11);
    transfer(read, scratch, 11);
    for (int i = 0; i < 7; ++i) readback[i] = scratch[4 + i];

    while (SSI_SR & SR_BSY) {
    }
    SSI_CR1 = 0;
    SSI_CR1 = (1u << 1) | 1u;                   /* SSE, LBM */
    transfer(loop, scratch, 2);
    looped[0] = scratch[0];
    looped[1] = scratch[1];
    done = 1;
    for (;;) {
    }
}
