@ Stores to flash: a bus fault, escalated to the hard fault, whose handler spins.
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
    movs r0, #0x40
    str r0, [r0]
    b .
    .thumb_func
spin:
    b .
    .ltorg
