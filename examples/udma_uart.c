/* UART0 (115200 8N1, FIFO on) sends a message through the uDMA: channel 9
 * (UART0 TX) in basic mode, bytes from SRAM to DR in bursts of 4 while the
 * transmit FIFO is at or below its level; the end of the transfer comes as
 * UART0's interrupt, after which a last line is sent by the processor. */
#include "regs.h"

#define RCGCDMA REG(SYSCTL + 0x60Cu)
#define PRDMA REG(SYSCTL + 0xA0Cu)
#define RCGCUART REG(SYSCTL + 0x618u)
#define PRUART REG(SYSCTL + 0xA18u)
#define GPIOA 0x40004000u
#define GPIO_AFSEL(base) REG((base) + 0x420u)
#define GPIO_PCTL(base) REG((base) + 0x52Cu)
#define UART0 0x4000C000u
#define UART_DMACTL(base) REG((base) + 0x048u)
#define UDMA 0x400FF000u
#define DMA_CFG REG(UDMA + 0x004u)
#define DMA_CTLBASE REG(UDMA + 0x008u)
#define DMA_ENASET REG(UDMA + 0x028u)
#define DMA_CHIS REG(UDMA + 0x504u)
#define NVIC_EN0 REG(0xE000E100u)

struct entry {
    volatile uint32_t src_end, dst_end, control, unused;
};
static struct entry table[32] __attribute__((aligned(1024)));

#define TX_CH 9
static const char message[] = "sent by the uDMA, four bytes a burst\r\n";
volatile uint32_t finished;

void uart0_handler(void) {
    if (DMA_CHIS & (1u << TX_CH)) {
        DMA_CHIS = 1u << TX_CH;
        ++finished;
    }
}

static void put(const char *s) {
    for (; *s; ++s) {
        while (UART_FR(UART0) & (1u << 5)) {
        }
        UART_DR(UART0) = (uint32_t)*s;
    }
}

int main(void) {
    const unsigned n = sizeof message - 1;
    RCGCDMA |= 1u;
    RCGCUART |= 1u;
    RCGCGPIO |= 1u;
    while (!(PRDMA & 1u) || !(PRUART & 1u) || !(PRGPIO & 1u)) {
    }
    GPIO_AFSEL(GPIOA) |= 0x3u;
    GPIO_PCTL(GPIOA) = (GPIO_PCTL(GPIOA) & ~0xFFu) | 0x11u;
    GPIO_DEN(GPIOA) |= 0x3u;
    UART_CTL(UART0) = 0;
    UART_IBRD(UART0) = 8; /* 16 MHz / (16 x 115200) = 8.68 */
    UART_FBRD(UART0) = 44;
    UART_LCRH(UART0) = 0x70u; /* 8 bits, FIFO */
    UART_DMACTL(UART0) = 2u;  /* TXDMAE */
    UART_CTL(UART0) = 0x301u;

    DMA_CFG = 1u;
    DMA_CTLBASE = (uint32_t)table;
    table[TX_CH].src_end = (uint32_t)&message[n - 1];
    table[TX_CH].dst_end = UART0;
    /* DSTINC none, byte; SRCINC byte, byte; ARBSIZE 4; n items; basic. */
    table[TX_CH].control = (3u << 30) | (0u << 28) | (0u << 26) | (0u << 24) | (2u << 14) | ((n - 1u) << 4) | 1u;
    NVIC_EN0 = 1u << 5;
    DMA_ENASET = 1u << TX_CH;
    while (!finished) __asm volatile("wfi");
    while (UART_FR(UART0) & (1u << 3)) {
    }
    put("and this by the processor\r\n");
    for (;;) __asm volatile("wfi");
}
