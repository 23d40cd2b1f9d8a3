@ Faults, then faults again inside the hard fault handler: a lockup.
    .include "vectors.inc"
    vector_table hardfault=hardfault
    .thumb_func
reset:
    ldr r0, =0x30000000     @ nothing is mapped there
    ldr r1, [r0]
    b .
    .thumb_func
hardfault:
    ldr r0, =0x30000004
    ldr r1, [r0]
    b .
    .thumb_func
spin:
    b .
    .ltorg
