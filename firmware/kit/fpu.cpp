// Peripheral kit: floating-point unit.
#include "kit/fpu.hpp"

#include "kit/hw.hpp"

using namespace kit::hw;

// Must run before any floating-point instruction, which faults while the coprocessors are
// disabled.
extern "C" void FPUEnable(void) {
    reg(NVIC_CPAC) |= CPAC_CP10_CP11_FULL;
}

extern "C" void FPULazyStackingEnable(void) {
    reg(NVIC_FPCC) |= FPCC_ASPEN | FPCC_LSPEN;
}
