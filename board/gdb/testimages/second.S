@ A second image for a debugger to load into flash over the first one: it
@ leaves a marker word in SRAM and stops at `done`.
    .syntax unified
    .thumb
    .include "vectors.inc"
    vector_table
    .thumb_func
reset:
    ldr r0, =0x20000100
    ldr r1, =0x00C0FFEE
    str r1, [r0]
    .global done
    .thumb_func
done:
    b done
    .thumb_func
spin:
    b .
    .ltorg
