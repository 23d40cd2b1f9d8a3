// Peripheral kit: general-purpose timers.
#include "kit/timer.hpp"

#include "kit/hw.hpp"

using namespace kit::hw;

// Sets up and runs general-purpose timers by register writes. TimerConfigure comes first, because
// it stops both halves; the load value and interrupt mask follow, then TimerEnable starts the
// count.
extern "C" void TimerConfigure(uint32_t ui32Base, uint32_t ui32Config) {
    reg(ui32Base + TIMER_O_CTL) &= ~(TIMER_CTL_TAEN | TIMER_CTL_TBEN);
    reg(ui32Base + TIMER_O_CFG) = (ui32Config >> 24) & 0x7u;
    // For 0x22, CFG gets 0 and this mode 2: the mask drops bit 5.
    reg(ui32Base + TIMER_O_TAMR) = ui32Config & 0x1Fu;
    reg(ui32Base + TIMER_O_TBMR) = (ui32Config >> 8) & 0x1Fu;
}

extern "C" void TimerLoadSet(uint32_t ui32Base, uint32_t ui32Timer, uint32_t ui32Value) {
    if ((ui32Timer & TIMER_A) != 0u) {
        reg(ui32Base + TIMER_O_TAILR) = ui32Value;
    }
    if ((ui32Timer & TIMER_B) != 0u) {
        reg(ui32Base + TIMER_O_TBILR) = ui32Value;
    }
}

extern "C" void TimerEnable(uint32_t ui32Base, uint32_t ui32Timer) {
    // A selector fills a whole byte; the mask keeps its other bits out of the control register.
    reg(ui32Base + TIMER_O_CTL) |= ui32Timer & (TIMER_CTL_TAEN | TIMER_CTL_TBEN);
}

extern "C" void TimerIntEnable(uint32_t ui32Base, uint32_t ui32IntFlags) {
    reg(ui32Base + TIMER_O_IMR) |= ui32IntFlags;
}

extern "C" void TimerIntClear(uint32_t ui32Base, uint32_t ui32IntFlags) {
    reg(ui32Base + TIMER_O_ICR) = ui32IntFlags;
}
