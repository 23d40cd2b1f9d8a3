// Peripheral kit: general-purpose timers.
#pragma once

#include <stdint.h>

#define TIMER1_BASE 0x40031000u

// Timer selectors.
#define TIMER_A    0x000000FFu
#define TIMER_B    0x0000FF00u
#define TIMER_BOTH 0x0000FFFFu

// Configuration word: bits 26..24 the module configuration (CFG; 0 = one
// full-width timer), bits 4..0 Timer A's mode (bits 1..0: 1 one-shot,
// 2 periodic; bit 4: count up) and, for split timers, bits 12..8 Timer B's.
// Bit 5 marks a full-width configuration and is not written to the timer.
#define TIMER_CFG_ONE_SHOT 0x00000021u
#define TIMER_CFG_PERIODIC 0x00000022u

// Interrupt flags.
#define TIMER_TIMA_TIMEOUT 0x00000001u

extern "C" {

// Stops both halves, then sets the module configuration and the modes.
void TimerConfigure(uint32_t ui32Base, uint32_t ui32Config);

// Sets the load value of the selected timer(s).
void TimerLoadSet(uint32_t ui32Base, uint32_t ui32Timer, uint32_t ui32Value);

// Starts the selected timer(s).
void TimerEnable(uint32_t ui32Base, uint32_t ui32Timer);

// Unmasks the given interrupts at the timer.
void TimerIntEnable(uint32_t ui32Base, uint32_t ui32IntFlags);

// Clears the given interrupt flags.
void TimerIntClear(uint32_t ui32Base, uint32_t ui32IntFlags);

}  // extern "C"
