@ A call through a null function pointer: the core takes an invalid-state
@ usage fault at address 0, escalated to hard fault; the handler spins.
    .include "vectors.inc"
    vector_table hardfault=hardfault
    .thumb_func
reset:
    movs r0, #0
    blx r0
    b .
    .thumb_func
hardfault:
    b .
    .thumb_func
spin:
    b .
