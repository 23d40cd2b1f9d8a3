@ Semihosting calls as a test runner makes them: ":tt" opened for writing
@ and for appending, a SYS_WRITE to each, SYS_WRITEC, SYS_WRITE0, the clocks,
@ then SYS_EXIT_EXTENDED with status 3.
    .syntax unified
    .thumb
    .include "vectors.inc"
    vector_table

    .macro semihost op, arg
    movs r0, #\op
    ldr r1, =\arg
    bkpt 0xab
    .endm

    .thumb_func
reset:
    semihost 0x01, open_out         @ SYS_OPEN ":tt", "w"
    ldr r1, =write_out
    str r0, [r1]
    semihost 0x01, open_err         @ SYS_OPEN ":tt", "a"
    ldr r1, =write_err
    str r0, [r1]
    semihost 0x05, write_out        @ SYS_WRITE
    semihost 0x05, write_err
    semihost 0x03, letter           @ SYS_WRITEC
    semihost 0x04, line             @ SYS_WRITE0
    semihost 0x01, open_file        @ SYS_OPEN of a host file: refused
    ldr r1, =results
    str r0, [r1]
    semihost 0x10, 0                @ SYS_CLOCK
    ldr r1, =results
    str r0, [r1, #4]
    semihost 0x30, elapsed          @ SYS_ELAPSED
    semihost 0x20, exit_block       @ SYS_EXIT_EXTENDED
    b .
    .thumb_func
spin:
    b .
    .ltorg

    .section .rodata
tt:     .asciz ":tt"
file:   .asciz "/etc/passwd"
text_out: .ascii "to stdout\n"
text_err: .ascii "to stderr\n"
letter: .ascii "!"
line:   .asciz "\nwrite0 line\n"
open_out:  .word tt, 4, 3
open_err:  .word tt, 8, 3
open_file: .word file, 0, 11
exit_block: .word 0x20026, 3

    .data
write_out: .word 0, text_out, 10
write_err: .word 0, text_err, 10
results:   .word 0, 0
elapsed:   .word 0, 0
