// Peripheral kit: floating-point unit.
#pragma once

extern "C" {

// Full access to coprocessors 10 and 11 (CPACR bits 23..20).
void FPUEnable(void);

// Automatic, lazy preservation of the floating-point context on exception entry
// (FPCCR ASPEN and LSPEN).
void FPULazyStackingEnable(void);

}  // extern "C"
