@ The start of the compute-bound benchmark image (compute.c): the vector
@ table at address 0 and a reset handler that calls compute(), which ends
@ the run with a semihosting SYS_EXIT.
    .include "vectors.inc"
    vector_table stack=0x20002000

    .thumb_func
reset:
    bl compute
    .thumb_func
spin:
    b spin
