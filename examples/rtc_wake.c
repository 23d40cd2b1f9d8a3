/* Hibernation with an RTC match wake: the first boot starts the 32.768 kHz
 * counter at 0, sets the match at 1 s, keeps a marker in the battery-backed
 * words and asks for hibernation; the wake (a reset with the block's state
 * kept) counts itself in those words and lights the green LED. Every store
 * to the block waits for CTL.WRC first. */
#include "regs.h"

#define MARKER 0x48494221u
#define CLK32EN (1u << 6)
#define RTCEN (1u << 0)
#define RTCWEN (1u << 3)
#define HIBREQ (1u << 1)
#define WRC (1u << 31)

volatile uint32_t wakes, woke_at;

static void hib_store(volatile uint32_t *reg, uint32_t value) {
    while (!(HIBCTL & WRC)) {
    }
    *reg = value;
}

int main(void) {
    RCGCHIB = 1u;
    while (!(PRHIB & 1u)) {
    }
    if (HIBDATA(0) != MARKER) {
        hib_store(&HIBCTL, CLK32EN);
        hib_store(&HIBDATA(0), MARKER);
        hib_store(&HIBDATA(1), 0);
        hib_store(&HIBRTCLD, 0);
        hib_store(&HIBRTCM0, 1);
        hib_store(&HIBCTL, CLK32EN | RTCEN | RTCWEN);
        hib_store(&HIBCTL, CLK32EN | RTCEN | RTCWEN | HIBREQ);
        for (;;) {
        }
    }
    /* Woken by the match. */
    hib_store(&HIBDATA(1), HIBDATA(1) + 1u);
    wakes = HIBDATA(1);
    woke_at = HIBRTCC;
    hib_store(&HIBIC, 1u); /* RTCALT0 */
    RCGCGPIO |= 1u << 5;
    while (!(PRGPIO & (1u << 5))) {
    }
    GPIO_DIR(GPIOF_APB) |= GREEN;
    GPIO_DEN(GPIOF_APB) |= GREEN;
    GPIO_DATA(GPIOF_APB, GREEN) = GREEN;
    for (;;) {
    }
}
