@ Function symbols of every kind the symbolizer meets in an image: sizeless
@ assembly labels (.thumb_func), a function with a size, a data object in
@ the code, the end of the code section, and a function label in data.
    .syntax unified
    .thumb
    .text
    .global _start
_start:                     @ untyped: the vector words belong to no function
    .word 0x20000200
    .word reset

    .thumb_func
reset:                      @ no size: up to `sized`
    movs r0, #1
    b middle

    .type sized, %function
sized:
    nop
    nop
    .size sized, . - sized
    .word 0                 @ after `sized`'s end, before the next symbol

    .thumb_func
middle:                     @ no size: up to the data object `table`
    nop
    b middle
    .type table, %object
table:
    .word 1, 2
    .size table, . - table

    .thumb_func
spin:                       @ no size, the last symbol: up to the section's end
    nop
    b spin

    .data
    .thumb_func
in_data:                    @ typed as code, but not in a code section
    .word 0
    .type in_sram, %function
in_sram:                    @ code to copy to SRAM: a function with a size
    bx lr
    .size in_sram, . - in_sram
