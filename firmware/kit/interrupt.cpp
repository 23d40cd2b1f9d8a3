// Peripheral kit: interrupt controller.
#include "kit/interrupt.hpp"

#include "kit/hw.hpp"

using namespace kit::hw;

extern "C" void IntEnable(uint32_t ui32Interrupt) {
    if (ui32Interrupt >= 16u) {
        const uint32_t device = ui32Interrupt - 16u;
        reg(NVIC_EN0 + ((device >> 5) << 2)) = 1u << (device & 31u);
    } else if (ui32Interrupt >= 4u && ui32Interrupt <= 6u) {
        reg(NVIC_SYS_HND_CTRL) |= 1u << (ui32Interrupt + 12u);
    } else if (ui32Interrupt == 15u) {
        reg(NVIC_ST_CTRL) |= 0x2u;
    }
}

// The previous mask comes back in r0 (1 = interrupts were masked).
extern "C" __attribute__((naked)) bool IntMasterEnable(void) {
    __asm volatile(
        "mrs r0, primask\n"
        "cpsie i\n"
        "bx lr\n");
}
