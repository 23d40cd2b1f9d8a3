// corvith: the peripheral set-up unit (tick timer and console).
#pragma once

extern "C" {

// Timer 1 as one full-width periodic down-counter with a quarter of the system
// clock as its load value (four time-outs a second), its time-out interrupt
// (number 37) unmasked at the timer and the interrupt controller, processor
// interrupts enabled, and the count started. Once, after the system clock is set.
void TIMER1_SETUP(void);

// PA0/PA1 to UART0, UART0's baud clock the 16 MHz internal oscillator, and the
// console opened on UART0 at 115200 baud, 8N1. Once, before the first output.
void ConfigureUART(void);

}  // extern "C"
