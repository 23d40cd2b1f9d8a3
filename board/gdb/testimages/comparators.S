@ An image that programs the core's own comparators, as firmware that
@ debugs itself does: FPB comparator 0 on `target`, DWT comparator 0 on
@ stores to the word at 0x20000100 (DEMCR.TRCENA on first); then it calls
@ `target` (some 25 ms later) and stores to the word.
    .syntax unified
    .thumb
    .include "vectors.inc"
    vector_table
    .thumb_func
reset:
    ldr r0, =0xE000EDFC         @ DEMCR
    ldr r1, =0x01000000         @ TRCENA
    str r1, [r0]
    ldr r0, =0xE0002000         @ FP_CTRL
    movs r1, #3                 @ KEY, ENABLE
    str r1, [r0]
    ldr r2, =target
    bic r2, r2, #1
    ldr r1, =0x40000001         @ REPLACE: the lower halfword; ENABLE
    orr r1, r1, r2
    str r1, [r0, #8]            @ FP_COMP0
    ldr r0, =0xE0001020         @ DWT_COMP0
    ldr r1, =0x20000100
    str r1, [r0]
    movs r1, #2                 @ DWT_MASK0: the word
    str r1, [r0, #4]
    movs r1, #6                 @ DWT_FUNCTION0: stores
    str r1, [r0, #8]
    ldr r3, =400000             @ a while (the debugger takes the comparators
wait:                           @ up between the slices it runs)
    subs r3, r3, #1
    bne wait
    bl target
    ldr r0, =0x20000100
    movs r1, #7
    .global store
store:
    str r1, [r0]
    .global done
done:
    b done
    .balign 4
    .thumb_func
    .global target
target:
    nop
    bx lr
    .thumb_func
spin:
    b .
    .ltorg
