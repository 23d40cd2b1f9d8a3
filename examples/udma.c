/* The uDMA controller at register level: a control table in SRAM, two
 * memory-to-memory copies in auto mode started by a software request on
 * channel 30 (64 and 256 words; each end stamps DWT's cycle counter in the
 * uDMA software interrupt), then ADC0 sequencer 3 (the temperature sensor,
 * converting continuously) feeding two buffers in ping-pong on channel 17,
 * each half's end stamped in the sequencer's interrupt and the half given
 * back, until four halves are in. */
#include "regs.h"

#define RCGCDMA REG(SYSCTL + 0x60Cu)
#define PRDMA REG(SYSCTL + 0xA0Cu)
#define RCGCADC REG(SYSCTL + 0x638u)
#define PRADC REG(SYSCTL + 0xA38u)
#define UDMA 0x400FF000u
#define DMA_CFG REG(UDMA + 0x004u)
#define DMA_CTLBASE REG(UDMA + 0x008u)
#define DMA_SWREQ REG(UDMA + 0x014u)
#define DMA_USEBURSTCLR REG(UDMA + 0x01Cu)
#define DMA_REQMASKCLR REG(UDMA + 0x024u)
#define DMA_ENASET REG(UDMA + 0x028u)
#define DMA_ENACLR REG(UDMA + 0x02Cu)
#define DMA_ALTCLR REG(UDMA + 0x034u)
#define DMA_CHIS REG(UDMA + 0x504u)
#define DMA_CHMAP2 REG(UDMA + 0x518u)
#define ADC0 0x40038000u
#define ADC_ACTSS REG(ADC0 + 0x000u)
#define ADC_EMUX REG(ADC0 + 0x014u)
#define ADC_SSCTL3 REG(ADC0 + 0x0A4u)
#define ADC_SSFIFO3 (ADC0 + 0x0A8u)
#define DEMCR REG(0xE000EDFCu)
#define DWT_CTRL REG(0xE0001000u)
#define DWT_CYCCNT REG(0xE0001004u)
#define NVIC_EN0 REG(0xE000E100u)
#define NVIC_EN1 REG(0xE000E104u)

/* Control word fields. */
#define DSTINC(n) ((uint32_t)(n) << 30)
#define DSTSIZE(n) ((uint32_t)(n) << 28)
#define SRCINC(n) ((uint32_t)(n) << 26)
#define SRCSIZE(n) ((uint32_t)(n) << 24)
#define ARBSIZE(n) ((uint32_t)(n) << 14)
#define XFERSIZE(n) ((uint32_t)((n) - 1) << 4)
#define MODE_AUTO 2u
#define MODE_PINGPONG 3u

struct entry {
    volatile uint32_t src_end, dst_end, control, unused;
};
/* Primary entries 0-31, alternate 32-63. */
static struct entry table[64] __attribute__((aligned(1024)));

#define SOFT_CH 30
#define ADC_CH 17
#define HALF 32

static uint32_t from[256], to[256];
volatile uint32_t copy_start[2], copy_end[2], copies;
volatile uint32_t copied_ok;
static volatile uint16_t ping[HALF], pong[HALF];
volatile uint32_t half_end[4], halves;
volatile uint16_t first_ping, first_pong;
volatile uint32_t done;

static uint32_t adc_control(void) {
    return DSTINC(1) | DSTSIZE(1) | SRCINC(3) | SRCSIZE(1) | ARBSIZE(0) | XFERSIZE(HALF) | MODE_PINGPONG;
}

void udma_software_handler(void) {
    copy_end[copies] = DWT_CYCCNT;
    DMA_CHIS = 1u << SOFT_CH;
    ++copies;
}

void adc0ss3_handler(void) {
    if (halves < 4) half_end[halves] = DWT_CYCCNT;
    DMA_CHIS = 1u << ADC_CH;
    /* The entry that finished reads mode 0 (stop): give it back. */
    if ((table[ADC_CH].control & 7u) == 0) {
        if (halves == 0) first_ping = ping[0];
        table[ADC_CH].control = adc_control();
    } else if ((table[32 + ADC_CH].control & 7u) == 0) {
        if (halves == 1) first_pong = pong[0];
        table[32 + ADC_CH].control = adc_control();
    }
    if (++halves == 4) {
        DMA_ENACLR = 1u << ADC_CH;
        ADC_ACTSS = 0;
    }
}

static void copy(unsigned words) {
    const uint32_t before = copies;
    table[SOFT_CH].src_end = (uint32_t)&from[words - 1];
    table[SOFT_CH].dst_end = (uint32_t)&to[words - 1];
    table[SOFT_CH].control = DSTINC(2) | DSTSIZE(2) | SRCINC(2) | SRCSIZE(2) | ARBSIZE(3) | XFERSIZE(words) | MODE_AUTO;
    DMA_ENASET = 1u << SOFT_CH;
    copy_start[before] = DWT_CYCCNT;
    DMA_SWREQ = 1u << SOFT_CH;
    while (copies == before) __asm volatile("wfi");
}

int main(void) {
    DEMCR |= 1u << 24; /* TRCENA */
    DWT_CYCCNT = 0;
    DWT_CTRL |= 1u;    /* CYCCNTENA */
    for (unsigned i = 0; i < 256; ++i) from[i] = 0x1000u + i * 7u;

    RCGCDMA |= 1u;
    RCGCADC |= 1u;
    while (!(PRDMA & 1u) || !(PRADC & 1u)) {
    }
    DMA_CFG = 1u;
    DMA_CTLBASE = (uint32_t)table;
    NVIC_EN1 = 1u << (46 - 32);

    copy(64);
    copy(256);
    copied_ok = 1;
    for (unsigned i = 0; i < 256; ++i)
        if (to[i] != from[i]) copied_ok = 0;

    /* ADC0 sequencer 3: the temperature sensor, converting continuously. */
    ADC_ACTSS = 0;
    ADC_EMUX = 0xFu << 12;
    ADC_SSCTL3 = 0xEu; /* TS, IE, END */
    table[ADC_CH].src_end = ADC_SSFIFO3;
    table[ADC_CH].dst_end = (uint32_t)&ping[HALF - 1];
    table[ADC_CH].control = adc_control();
    table[32 + ADC_CH].src_end = ADC_SSFIFO3;
    table[32 + ADC_CH].dst_end = (uint32_t)&pong[HALF - 1];
    table[32 + ADC_CH].control = adc_control();
    DMA_CHMAP2 &= ~(0xFu << 4); /* channel 17: ADC0 sequencer 3 (encoding 0) */
    DMA_USEBURSTCLR = 1u << ADC_CH;
    DMA_REQMASKCLR = 1u << ADC_CH;
    DMA_ALTCLR = 1u << ADC_CH;
    DMA_ENASET = 1u << ADC_CH;
    NVIC_EN0 = 1u << 17;
    ADC_ACTSS = 1u << 3;
    while (halves < 4) __asm volatile("wfi");
    done = 1;
    for (;;) __asm volatile("wfi");
}
