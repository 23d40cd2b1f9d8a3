/* Linker script of the examples: 256 KiB flash at 0, 32 KiB SRAM at
 * 0x20000000, the stack at the top of SRAM, a .noinit section that the
 * start-up code leaves alone (kept across a system reset). */
MEMORY {
    FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 256K
    SRAM (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}
ENTRY(reset_handler)
SECTIONS {
    .text : {
        KEEP(*(.vectors))
        *(.text*)
        *(.rodata*)
        . = ALIGN(4);
    } > FLASH
    .data : {
        _data_start = .;
        *(.data*)
        . = ALIGN(4);
        _data_end = .;
    } > SRAM AT > FLASH
    _data_load = LOADADDR(.data);
    .bss (NOLOAD) : {
        _bss_start = .;
        *(.bss*)
        *(COMMON)
        . = ALIGN(4);
        _bss_end = .;
    } > SRAM
    .noinit (NOLOAD) : {
        *(.noinit*)
    } > SRAM
    _stack_top = ORIGIN(SRAM) + LENGTH(SRAM);
}
