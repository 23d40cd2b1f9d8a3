@ Three thousand supervisor calls, then a wait: more exceptions than any log
@ of them keeps, for the counts per exception number.
    .syntax unified
    .thumb
    .text
    .global _start
_start:
    .word 0x20000200
    .word reset
    .rept 9
    .word spin
    .endr
    .word svc_handler       @ 11
    .rept 4
    .word spin
    .endr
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
