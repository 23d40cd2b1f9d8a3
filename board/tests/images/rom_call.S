@ Calls system-control ROM slot 9, which the board's ROM does not provide.
    .include "vectors.inc"
    vector_table
    .thumb_func
reset:
    ldr r0, =0x01000044     @ system control table pointer word
    ldr r0, [r0]
    ldr r1, [r0, #36]       @ slot 9
    blx r1
    b .
    .thumb_func
spin:
    b .
    .ltorg
