/* The ROM image: linked at 0x01000000, at most 64 KiB, no RAM statics.
 * Header (pointer words) at 0x01000000, the tables and the kit functions after
 * it, the trap stubs at 0x01008000..0x0100BBFF. */

MEMORY
{
    ROM (rx) : ORIGIN = 0x01000000, LENGTH = 64K
}

ENTRY(rom_header)

SECTIONS
{
    .rom_header 0x01000000 :
    {
        KEEP(*(.rom_header))
    } > ROM
    ASSERT(SIZEOF(.rom_header) == 0x100, "the ROM header is 256 bytes")

    .rom_tables :
    {
        KEEP(*(.rom_tables))
    } > ROM
    ASSERT(SIZEOF(.rom_tables) == 60 * 64 * 4, "sixty tables of 64 slots")

    .text :
    {
        *(.text .text.*)
        *(.rodata .rodata.*)
    } > ROM
    ASSERT(. <= 0x01008000, "the ROM functions run into the trap stubs")

    .rom_traps 0x01008000 :
    {
        KEEP(*(.rom_traps))
    } > ROM
    ASSERT(SIZEOF(.rom_traps) == 60 * 0x100, "one 4-byte trap stub per slot")

    /* The ROM owns no RAM: anything that would need it fails the link. */
    .data : { *(.data .data.*) } > ROM
    .bss : { *(.bss .bss.* COMMON) } > ROM
    .init_array : { *(.init_array*) *(.preinit_array*) } > ROM
    ASSERT(SIZEOF(.data) == 0 && SIZEOF(.bss) == 0, "the ROM image uses no RAM statics")
    ASSERT(SIZEOF(.init_array) == 0, "the ROM image has no constructors")

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) }
}
