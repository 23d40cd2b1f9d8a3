@ Polls a device register until it reads non-zero, then counts in r4 the
@ turns of a second loop that polls a register that stays 0 until the test
@ device changes it again. Used to check that fast-forward is exact.
    .include "vectors.inc"
    vector_table

    .thumb_func
reset:
    ldr r0, =0x40000000
    movs r4, #0
wait:
    ldr r1, [r0]
    cmp r1, #0
    beq wait
    .global after_wait
after_wait:
    ldr r2, =0x20000300
    str r1, [r2]
    movs r3, #0
count:
    adds r3, r3, #1         @ registers change every turn: no fast-forward
    ldr r1, [r0, #4]
    cmp r1, #0
    beq count
    .global after_count
after_count:
    str r3, [r2, #4]
    ldr r5, =100000
delay:
    subs r5, #1             @ a countdown delay loop
    bne delay
    .global after_delay
after_delay:
    str r5, [r2, #8]
    b .

    .thumb_func
spin:
    b .
    .ltorg
