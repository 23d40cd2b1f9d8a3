/* The ROM image's API: the pointer words, a table of 64 function pointers
 * behind every pointer word, and the trap stubs.
 *
 * 0x01000000..0x010000FF: the header. The word at 0x10 + 4 x n (n = 0..59)
 *   holds the address of table n: 1 UART, 2 SSI, 3 I2C, 4 GPIO, 5 ADC,
 *   7 flash, 8 PWM, 10 SysTick, 11 timer, 12 watchdog, 13 system control,
 *   14 interrupt controller, 26 floating-point unit, the others unnamed. The
 *   words below 0x10 are 0.
 * The tables: slot s of table n holds the kit function listed for it in
 *   kit/rom_slots.def (Thumb bit set by the link), or else the trap stub of that
 *   slot. A table the ROM serves nothing from is all trap stubs, so that a
 *   call through any pointer word lands in a stub that names its table and
 *   slot (never at whatever a zero pointer word would lead to).
 * 0x01008000..0x0100BBFF: the trap stubs, one 4-byte `b.w .` per slot, at
 *   0x01008000 + 0x100 x n + 4 x s. Entering one means an unexpected ROM call. */

    .syntax unified
    .thumb

/* Slots used: rom_use_<table>_<slot> names the kit function. */
#define ROM_SLOT(table, slot, name) .set rom_use_##table##_##slot, name ;
#include "kit/rom_slots.def"
#undef ROM_SLOT

    .equ    ROM_TRAP_BASE, 0x01008000
    .equ    ROM_TABLES, 60

    .altmacro

    .macro  header_word table
    .word   rom_table_\table
    .endm

    .section .rom_header, "a", %progbits
    .global rom_header
rom_header:
    .word   0, 0, 0, 0
    .set    rom_n, 0
    .rept   ROM_TABLES
    header_word %rom_n
    .set    rom_n, rom_n + 1
    .endr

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

    .set    rom_t, 0
    .rept   ROM_TABLES
    rom_table %rom_t
    .set    rom_t, rom_t + 1
    .endr

    .section .rom_traps, "ax", %progbits
    .global rom_traps
    .thumb_func
rom_traps:
    .rept   ROM_TABLES * 64
    b.w     .
    .endr
