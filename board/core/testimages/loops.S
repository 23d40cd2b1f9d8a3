@ Every kind of loop the core skips, driven by a test device at 0x40001000
@ that runs commands in several timed steps and raises device interrupt 0
@ every 100 us (10 kHz):
@   word 0 (CMD)  write: start a command; read: 1 while it runs
@   word 1 (ACK)  write: lower the interrupt line
@   word 2 (SEQ)  read: how many commands have finished
@ A pass: start a command and wait for it through a leaf call (as a driver's
@ busy test is called), a countdown delay whose length depends on the pass,
@ a wait for the next interrupt (wfi), then a second command waited for by a
@ loop that reads two registers a turn. The interrupt handler counts ticks
@ in SRAM and acknowledges them.
@ After the passes the core idles in "b ." while the ticks go on.
@ SRAM: 0x20000400 passes done, 0x20000404 ticks, 0x20000408 delay sum,
@ 0x2000040C the sum of SEQ as the two-register loop last read it.
    .include "vectors.inc"
    vector_table stack=0x20000300
    vector_irq 0, tick

    .thumb_func
reset:
    ldr r0, =0xE000E100     @ NVIC ISER0: enable device interrupt 0
    movs r1, #1
    str r1, [r0]
    ldr r6, =0x40001000
    ldr r7, =0x20000400
    movs r8, #0             @ passes
pass:
    str r8, [r6]            @ start a command
wait_cmd:
    bl busy                 @ poll through a leaf call
    cmp r0, #0
    bne wait_cmd
    .global after_command
after_command:
    and r5, r8, #7          @ delay of 1000 + 1371 x (pass mod 8) turns
    ldr r1, =1371
    mul r5, r5, r1
    add r5, r5, #1000
    ldr r1, [r7, #8]
    add r1, r1, r5
    str r1, [r7, #8]
delay:
    subs r5, #1
    bne delay
    .global sleep
sleep:
    wfi                     @ until the next tick
    .global after_sleep
after_sleep:
    str r8, [r6]            @ a second command
two_regs:
    ldr r1, [r6, #8]        @ SEQ, then CMD
    ldr r3, [r6]
    cmp r3, #0
    bne two_regs
    ldr r2, [r7, #12]
    add r2, r2, r1
    str r2, [r7, #12]
    add r8, r8, #1
    str r8, [r7]
    cmp r8, #40
    bne pass
    .global idle
idle:
    b.n idle

    .thumb_func
busy:
    ldr r0, [r6]
    ands r0, r0, #1
    bx lr

    .thumb_func
tick:
    ldr r0, =0x20000404
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    ldr r0, =0x40001004
    str r0, [r0]            @ acknowledge
    bx lr

    .thumb_func
spin:
    b spin
    .ltorg
