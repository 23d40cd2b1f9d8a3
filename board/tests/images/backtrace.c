/* A fault deep in a call chain inside an exception handler: reset calls
 * outer, outer calls inner, inner pends PendSV, whose handler calls helper,
 * which loads through load_from from an address nothing answers. Built with
 * call frame information, so that a report can unwind the whole stack:
 * load_from, helper, pendsv, then across the exception frame inner, outer,
 * reset. */
#include <stdint.h>

#define REG(a) (*(volatile uint32_t *)(a))
#define ICSR REG(0xE000ED04u)

volatile uint32_t sink;

__attribute__((noinline)) uint32_t load_from(uint32_t address) { return REG(address) + 1; }

__attribute__((noinline)) void helper(void) {
    sink = load_from(0x30000000u);
    sink += 1;
}

void pendsv(void) {
    helper();
    sink += 2;
}

__attribute__((noinline)) void inner(void) {
    ICSR = 1u << 28; /* PENDSVSET */
    while (sink == 0) { /* the handler runs from here */
    }
    sink += 3;
}

__attribute__((noinline)) void outer(void) {
    inner();
    sink += 4;
}

static void spin(void) {
    for (;;) {
    }
}

void reset(void) {
    sink = 0; /* no start-up code clears it */
    outer();
    spin();
}

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    [0] = (void (*)(void))0x20008000u,
    [1] = reset,
    [2 ... 15] = spin,
    [14] = pendsv,
};
