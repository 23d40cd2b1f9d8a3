@ Calls system-control ROM slot 9, which the board's ROM does not provide.
    .syntax unified
    .thumb
    .text
    .global _start
_start:
    .word 0x20000200
    .word reset
    .rept 14
    .word spin
    .endr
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
