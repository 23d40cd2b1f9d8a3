@ Stores to flash: a bus fault, escalated to the hard fault, whose handler spins.
    .include "vectors.inc"
    vector_table
    .thumb_func
reset:
    movs r0, #0x40
    str r0, [r0]
    b .
    .thumb_func
spin:
    b .
    .ltorg
