@ One firmware fault per build (FAULT_BUS, FAULT_UNDEF, FAULT_INVSTATE,
@ FAULT_NOCP, FAULT_BKPT, FAULT_LOCKUP): reset calls `culprit`, which faults;
@ the fault handlers spin (the lockup case faults again in its hard fault
@ handler).
    .include "vectors.inc"
    vector_table stack=0x20000400, hardfault=hardfault

    .thumb_func
    .type reset, %function
reset:
    movs r0, #0x11
    movs r1, #0x22
    movs r2, #0x33
    movs r3, #0x44
    bl culprit
    b .
    .size reset, . - reset

    .thumb_func
    .type culprit, %function
culprit:
#if defined(FAULT_BUS) || defined(FAULT_LOCKUP)
    ldr r0, =0x30000000     @ nothing answers there
    ldr r1, [r0]
#elif defined(FAULT_UNDEF)
    udf #0
#elif defined(FAULT_INVSTATE)
    ldr r0, =target          @ no Thumb bit
    bx r0
target:
    nop
#elif defined(FAULT_NOCP)
    vmov s0, r0             @ the coprocessors were never given access
#elif defined(FAULT_BKPT)
    bkpt 0xab               @ a semihosting call on a board without it
#endif
    bx lr
    .size culprit, . - culprit

    .thumb_func
    .type hardfault, %function
hardfault:
#if defined(FAULT_LOCKUP)
    ldr r0, =0x30000004
    ldr r1, [r0]
#endif
    b .
    .size hardfault, . - hardfault

    .thumb_func
spin:
    b .
    .ltorg
