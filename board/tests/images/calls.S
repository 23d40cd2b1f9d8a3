@ Calls of every kind the profile follows, each a known number of times:
@ BL and BLX calls, a tail call, returns by bx lr, pop {pc} and a load to
@ pc, recursion, a supervisor call whose handler calls on, and spans with
@ interrupts masked by PRIMASK and by BASEPRI.
    .include "vectors.inc"
    vector_table stack=0x20000400, svc=svc_handler

    .thumb_func
reset:
    cpsid i                 @ masked for 1000 turns of 3 cycles
    ldr r0, =1000
1:  subs r0, #1
    bne 1b
    cpsie i
    movs r4, #3
2:  bl outer                @ three calls
    subs r4, #1
    bne 2b
    ldr r3, =leaf
    blx r3                  @ one call through a register
    movs r0, #3
    bl recurse              @ three levels deep
    svc #0                  @ the handler calls middle
    movs r0, #0x40
    msr basepri, r0         @ masked by priority for 500 turns
    ldr r0, =500
3:  subs r0, #1
    bne 3b
    msr basepri, r0
    b spin                  @ a tail call that never returns

    .thumb_func
outer:
    push {r4, lr}
    bl middle
    pop {r4, pc}

    .thumb_func
middle:
    b.w leaf                @ a tail call: leaf returns to middle's caller

    .thumb_func
leaf:
    nop
    bx lr

    .thumb_func
recurse:
    push {lr}
    subs r0, #1
    beq 4f
    bl recurse
4:  ldr pc, [sp], #4

    .thumb_func
svc_handler:
    push {lr}
    bl middle
    pop {pc}                @ the exception return

    .thumb_func
spin:
    b .
    .ltorg
