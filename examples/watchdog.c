/* The watchdog resets a program that stops feeding it: WDT0 (legacy gate
 * RCGC0 bit 3) with a 1 ms time-out and RESEN, locked; the first boot feeds
 * it five times, then hangs: the second time-out reboots the chip, and the
 * second boot, seeing WDT0 in RESC, lights the blue LED. */
#include "regs.h"

__attribute__((section(".noinit"))) volatile uint32_t boots;
__attribute__((section(".noinit"))) volatile uint32_t causes[2];

static void wait_ms(void) { /* 1 ms of the 16 MHz clock */
    STRELOAD = 16000u - 1u;
    STCURRENT = 0;
    STCTRL = 5;
    while (!(STCTRL & (1u << 16))) {
    }
    STCTRL = 0;
}

int main(void) {
    const uint32_t resc = RESC;
    if (resc & (1u << 1)) boots = 0;
    if (boots < 2) causes[boots] = resc;
    ++boots;
    RESC = 0;
    if (resc & (1u << 3)) {
        RCGCGPIO |= 1u << 5;
        while (!(PRGPIO & (1u << 5))) {
        }
        GPIO_DIR(GPIOF_APB) |= BLUE;
        GPIO_DEN(GPIOF_APB) |= BLUE;
        GPIO_DATA(GPIOF_APB, BLUE) = BLUE;
        for (;;) {
        }
    }
    RCGC0 |= 1u << 3; /* the legacy gate of WDT0 */
    while (!(PRWD & 1u)) {
    }
    WDT_LOAD(WDT0) = 16000u; /* 1 ms */
    WDT_CTL(WDT0) = 3;       /* INTEN, RESEN */
    WDT_LOCK(WDT0) = 0;      /* locked */
    for (int i = 0; i < 5; ++i) {
        wait_ms();
        WDT_LOCK(WDT0) = 0x1ACCE551u;
        WDT_ICR(WDT0) = 0;
        WDT_LOCK(WDT0) = 0;
    }
    for (;;) {
    }
}
