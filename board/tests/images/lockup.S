@ Faults, then faults again inside the hard fault handler: a lockup.
    .syntax unified
    .thumb
    .text
    .global _start
_start:
    .word 0x20000200
    .word reset
    .word spin
    .word hardfault
    .rept 12
    .word spin
    .endr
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
