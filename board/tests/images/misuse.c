/* Touches registers no model handles: twelve stores to an offset UART0 does
 * not have, one load from one, and a store to a read-only register (FR). */
#include <stdint.h>

#define REG(a) (*(volatile uint32_t *)(a))

static void spin(void) {
    for (;;) {
    }
}

void reset(void) {
    REG(0x400FE618u) |= 1u; /* UART0 clock */
    while (!(REG(0x400FEA18u) & 1u)) {
    }
    for (uint32_t i = 0; i < 12; ++i) REG(0x4000C100u) = i;
    (void)REG(0x4000C104u);
    REG(0x4000C018u) = 0xFF;
    spin();
}

__attribute__((section(".vectors"), used)) void (*const vectors[155])(void) = {
    [0] = (void (*)(void))0x20008000u,
    [1] = reset,
    [2 ... 154] = spin,
};
