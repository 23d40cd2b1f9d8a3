// Peripheral kit: interrupt controller.
#pragma once

#include <stdint.h>

// Interrupt numbers are vector-table entry indices (device interrupt n = 16 + n).
#define INT_TIMER1A 37u

extern "C" {

// Enables an interrupt: a device interrupt (16 and above) at the interrupt
// controller; the memory-management (4), bus (5) and usage (6) faults through
// their enables in the system handler control register; the system tick (15)
// through its interrupt enable.
void IntEnable(uint32_t ui32Interrupt);

// Clears the processor's interrupt mask; returns true when it was set before.
bool IntMasterEnable(void);

}  // extern "C"
