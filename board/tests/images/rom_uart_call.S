@ Calls UART ROM slot 3 through the UART table's pointer word (0x01000014),
@ a table the board's ROM serves nothing from.
    .include "vectors.inc"
    vector_table
    .thumb_func
reset:
    ldr r0, =0x01000014     @ UART table pointer word
    ldr r0, [r0]
    ldr r1, [r0, #12]       @ slot 3
    blx r1
    b .
    .thumb_func
spin:
    b .
    .ltorg
