@ Stores to SRAM from code in flash, forever: a counter written to
@ 0x20000800 and its double to 0x20001C00 (another 1 KiB page) each turn.
    .include "vectors.inc"
    vector_table

    .thumb_func
reset:
    ldr r4, =0x20000800
    ldr r5, =0x20001C00
    movs r1, #0
loop:
    adds r1, #1
    str r1, [r4]
    lsls r2, r1, #1
    str r2, [r5]
    b loop

    .thumb_func
spin:
    b spin
    .ltorg
