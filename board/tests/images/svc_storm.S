@ Three thousand supervisor calls, then a wait: more exceptions than any log
@ of them keeps, for the counts per exception number.
    .include "vectors.inc"
    vector_table svc=svc_handler
    .thumb_func
reset:
    ldr r4, =3000
1:  svc #0
    subs r4, r4, #1
    bne 1b
    b .
    .thumb_func
svc_handler:
    bx lr
    .thumb_func
spin:
    b .
    .ltorg
