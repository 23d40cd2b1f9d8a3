/* A boot counter that survives power cycles: word 0 of EEPROM block 0 counts
 * the runs (erased 0xFFFFFFFF counts as 0), and each run also programs its
 * count into the next word of a flash log page at 0x3F000 (erased words
 * read 0xFFFFFFFF; programming only clears bits). The green LED lights when
 * both are written. Run with --nvm FILE to keep both across runs. */
#include "regs.h"

#define LOG_PAGE 0x0003F000u

volatile uint32_t boots;

static void eeprom_wait(void) {
    while (EEDONE & 1u) {
    }
}

int main(void) {
    RCGCEEPROM = 1u;
    while (!(PREEPROM & 1u)) {
    }
    eeprom_wait();
    EEBLOCK = 0;
    EEOFFSET = 0;
    uint32_t count = EERDWR;
    if (count == 0xFFFFFFFFu) count = 0;
    count += 1;
    EERDWR = count;
    eeprom_wait();
    boots = count;

    /* The first erased word of the log page gets the count. */
    uint32_t slot = 0;
    while (slot < 256u && REG(LOG_PAGE + 4u * slot) != 0xFFFFFFFFu) slot++;
    if (slot < 256u) {
        FMA = LOG_PAGE + 4u * slot;
        FMD = count;
        FMC = FMC_WRKEY | 1u; /* WRITE */
        while (FMC & 1u) {
        }
    }

    RCGCGPIO |= 1u << 5;
    while (!(PRGPIO & (1u << 5))) {
    }
    GPIO_DIR(GPIOF_APB) |= GREEN;
    GPIO_DEN(GPIOF_APB) |= GREEN;
    GPIO_DATA(GPIOF_APB, GREEN) = GREEN;
    for (;;) {
    }
}
