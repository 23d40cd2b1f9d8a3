@ An interrupt-heavy workload that runs the same on any Cortex-M4 machine
@ with SRAM at 0x20000000 and semihosting: SysTick interrupts every 160
@ processor clocks (100 kHz at the board's 16 MHz reset clock) and its
@ handler counts the ticks; between them the core sums a table in SRAM.
@ After 1,000,000 ticks SYS_EXIT ends the run, so a run's wall time over
@ the tick count is the cost of an interrupt and the work between two.
    .include "vectors.inc"
    vector_table stack=0x20000800, systick=tick

    .equ COUNT, 0x20000700

    .thumb_func
reset:
    ldr r4, =COUNT
    movs r0, #0
    str r0, [r4]
    ldr r0, =0xE000E010     @ SysTick
    ldr r1, =159
    str r1, [r0, #4]        @ RVR: 160 clocks a period
    str r1, [r0, #8]        @ CVR: any write clears it
    movs r1, #7
    str r1, [r0]            @ CSR: processor clock, interrupt, on
    ldr r7, =1000000
work:
    ldr r0, =0x20000000
    movs r1, #0
    movs r2, #16
sum:
    ldr r3, [r0], #4
    add r1, r1, r3
    eor r1, r1, r1, ror #7
    subs r2, #1
    bne sum
    str r1, [r4, #4]
    ldr r5, [r4]
    cmp r5, r7
    blo work
    movs r0, #0x18          @ SYS_EXIT, ADP_Stopped_ApplicationExit
    ldr r1, =0x20026
    bkpt 0xab
    b .

    .thumb_func
tick:
    ldr r0, =COUNT
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr

    .thumb_func
spin:
    b spin
    .ltorg
