@ An interrupt-heavy workload for the board's benchmark: Timer 1 times out
@ every 100 us (10 kHz at the 16 MHz reset clock) and its handler counts the
@ ticks; between ticks the core sums a table in SRAM, stores the sum, and
@ waits for the next tick by reading the counter in SRAM (a loop that only
@ the interrupt ends, so fast-forward has little to skip).
    .include "vectors.inc"
    vector_table stack=0x20000400
    vector_irq 21, timer1

    .thumb_func
reset:
    ldr r0, =0x400FE604     @ RCGCTIMER: clock Timer 1
    movs r1, #2
    str r1, [r0]
    ldr r0, =0x400FEA04     @ PRTIMER: wait until it responds
ready:
    ldr r1, [r0]
    lsls r1, r1, #30
    bpl ready
    ldr r0, =0x40031000
    movs r1, #0
    str r1, [r0, #0x0C]     @ CTL: off
    str r1, [r0]            @ CFG: 32-bit
    movs r1, #2
    str r1, [r0, #0x04]     @ TAMR: periodic, down
    ldr r1, =1599
    str r1, [r0, #0x28]     @ TAILR: 1600 clocks a period
    movs r1, #1
    str r1, [r0, #0x18]     @ IMR: time-out interrupt
    str r1, [r0, #0x0C]     @ CTL: on
    ldr r0, =0xE000E100     @ NVIC ISER0: interrupt 21
    ldr r1, =0x00200000
    str r1, [r0]
    ldr r4, =0x20000300     @ tick counter
work:
    ldr r0, =0x20000000
    movs r1, #0
    movs r2, #64
sum:
    ldr r3, [r0], #4
    add r1, r1, r3
    eor r1, r1, r1, ror #7
    subs r2, #1
    bne sum
    str r1, [r4, #4]
    ldr r5, [r4]
wait:
    ldr r6, [r4]
    cmp r6, r5
    beq wait
    b work

    .thumb_func
timer1:
    ldr r0, =0x40031024     @ ICR: clear the time-out
    movs r1, #1
    str r1, [r0]
    ldr r0, =0x20000300
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr

    .thumb_func
spin:
    b spin
    .ltorg
