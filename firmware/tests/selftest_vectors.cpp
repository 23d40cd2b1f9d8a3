// The test image's vector table: the stack top and the reset handler (the
// run-time start-up); every other exception spins where a debugger or the
// board's fault report finds it.
#include <stdint.h>

extern "C" {
extern uint32_t __STACK_TOP;
[[noreturn]] void rt_start(void);
__attribute__((naked, noreturn)) static void Spin(void) { __asm volatile("b ."); }
__attribute__((naked, noreturn)) void ResetISR(void) { __asm volatile("b rt_start"); }
using VectorEntry = void (*)(void);
__attribute__((section(".intvecs"), used)) const VectorEntry g_pfnVectors[16] = {
    reinterpret_cast<VectorEntry>(&__STACK_TOP), ResetISR, Spin, Spin, Spin, Spin, Spin, nullptr,
    nullptr, nullptr, nullptr, Spin, Spin, nullptr, Spin, Spin,
};
}
