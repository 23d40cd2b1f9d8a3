@ A call through a null function pointer: the core takes an invalid-state
@ usage fault at address 0, escalated to hard fault; the handler spins.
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
    movs r0, #0
    blx r0
    b .
    .thumb_func
hardfault:
    b .
    .thumb_func
spin:
    b .
