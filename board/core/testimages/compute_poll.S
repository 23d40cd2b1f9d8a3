@ Long stretches of plain code with no event due, each followed by a poll
@ that fast-forward skips, against the test device of loops.S (at
@ 0x40001000, no tick):
@   word 0 (CMD)  write: start a command; read: 1 while it runs
@ A round: 20000 turns of a loop of two blocks that mixes a sum and stores
@ it every fourth turn (well over 100000 cycles, with no event due), then a
@ command waited for through a leaf call (a turn of three blocks). Six
@ rounds, then "b .".
@ SRAM: 0x20000400 rounds done, 0x20000404 the last sum stored, 0x20000408
@ the sum at the end of each round, added up.
    .include "vectors.inc"
    vector_table stack=0x20000300

    .thumb_func
reset:
    ldr r6, =0x40001000
    ldr r7, =0x20000400
    movs r8, #0
    movs r2, #0
round:
    ldr r5, =20000
mix:
    add r2, r2, r5, lsl #3
    eor r2, r2, r2, lsr #7
    tst r5, #3
    bne no_store
    str r2, [r7, #4]        @ every fourth turn
no_store:
    subs r5, #1
    bne mix
    str r8, [r6]            @ start a command
wait_cmd:
    bl busy                 @ poll through a leaf call
    cmp r0, #0
    bne wait_cmd
    ldr r1, [r7, #8]
    add r1, r1, r2
    str r1, [r7, #8]
    add r8, r8, #1
    str r8, [r7]
    cmp r8, #6
    bne round
    .global idle
idle:
    b.n idle

    .thumb_func
busy:
    ldr r0, [r6]
    ands r0, r0, #1
    bx lr

    .thumb_func
spin:
    b spin
    .ltorg
