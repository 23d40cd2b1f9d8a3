/* The ROM image's API: the pointer words, the five tables of 64 function
 * pointers and the trap stubs.
 *
 * 0x01000000..0x010000FF: the header. The words at 0x20 (GPIO), 0x3C (timer),
 *   0x44 (system control), 0x48 (interrupt controller) and 0x78 (floating-point
 *   unit) hold the tables' addresses; every other word is 0.
 * The tables: slot s of table t holds the kit function listed for it in
 *   kit/rom_slots.def (Thumb bit set by the link), or else the trap stub of that
 *   slot.
 * 0x01008000..0x010084FF: the trap stubs, one 4-byte `b.w .` per slot, at
 *   0x01008000 + 0x100 x t + 4 x s. Entering one means an unexpected ROM call. */

    .syntax unified
    .thumb

/* Slots used: rom_use_<table>_<slot> names the kit function. */
#define ROM_SLOT(table, slot, name) .set rom_use_##table##_##slot, name ;
#include "kit/rom_slots.def"
#undef ROM_SLOT

    .equ    ROM_TRAP_BASE, 0x01008000

    .section .rom_header, "a", %progbits
    .global rom_header
rom_header:
    .org    0x20
    .word   rom_table_0             /* GPIO */
    .org    0x3C
    .word   rom_table_1             /* timer */
    .org    0x44
    .word   rom_table_2             /* system control */
    .org    0x48
    .word   rom_table_3             /* interrupt controller */
    .org    0x78
    .word   rom_table_4             /* floating-point unit */
    .org    0x100

    .altmacro

    .macro  rom_entry table, slot
    .ifdef  rom_use_\table\()_\slot
    .word   rom_use_\table\()_\slot
    .else
    .word   ROM_TRAP_BASE + 0x100 * \table + 4 * \slot + 1
    .endif
    .endm

    .macro  rom_table table
    .section .rom_tables, "a", %progbits
    .balign 4
    .global rom_table_\table
rom_table_\table:
    .set    rom_slot, 0
    .rept   64
    rom_entry \table, %rom_slot
    .set    rom_slot, rom_slot + 1
    .endr
    .endm

    rom_table 0
    rom_table 1
    rom_table 2
    rom_table 3
    rom_table 4

    .section .rom_traps, "ax", %progbits
    .global rom_traps
    .thumb_func
rom_traps:
    .rept   5 * 64
    b.w     .
    .endr
