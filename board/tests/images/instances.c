/* Every instance of the microcontroller's timers, GPIO ports, UARTs and I2C
 * controllers: the clock gates on, then a register of each written and read
 * back. The read-backs land in `seen` (timers, ports, UARTs, I2C). */
#include <stdint.h>

#define REG(a) (*(volatile uint32_t *)(a))

volatile uint32_t seen[6 + 6 + 8 + 4];
volatile uint32_t done;

static const uint32_t kPorts[6] = {0x40004000u, 0x40005000u, 0x40006000u, 0x40007000u, 0x40024000u, 0x40025000u};

static void spin(void) {
    for (;;) {
    }
}

void reset(void) {
    REG(0x400FE604u) = 0x3Fu; /* timers */
    REG(0x400FE608u) = 0x3Fu; /* ports */
    REG(0x400FE618u) = 0xFFu; /* UARTs */
    REG(0x400FE620u) = 0x0Fu; /* I2C */
    while (REG(0x400FEA04u) != 0x3Fu || REG(0x400FEA08u) != 0x3Fu || REG(0x400FEA18u) != 0xFFu ||
           REG(0x400FEA20u) != 0x0Fu) {
    }
    uint32_t k = 0;
    for (uint32_t n = 0; n < 6; ++n) {
        REG(0x40030000u + 0x1000u * n + 0x28u) = 1000u + n; /* TAILR */
        seen[k++] = REG(0x40030000u + 0x1000u * n + 0x28u);
    }
    for (uint32_t n = 0; n < 6; ++n) {
        REG(kPorts[n] + 0x400u) = 0x10u + n; /* DIR */
        seen[k++] = REG(kPorts[n] + 0x400u);
    }
    for (uint32_t n = 0; n < 8; ++n) {
        REG(0x4000C000u + 0x1000u * n + 0x24u) = 0x100u + n; /* IBRD */
        seen[k++] = REG(0x4000C000u + 0x1000u * n + 0x24u);
    }
    for (uint32_t n = 0; n < 4; ++n) {
        REG(0x40020000u + 0x1000u * n + 0x0Cu) = 0x20u + n; /* MTPR */
        seen[k++] = REG(0x40020000u + 0x1000u * n + 0x0Cu);
    }
    done = 1;
    spin();
}

__attribute__((section(".vectors"), used)) void (*const vectors[155])(void) = {
    [0] = (void (*)(void))0x20008000u,
    [1] = reset,
    [2 ... 154] = spin,
};
