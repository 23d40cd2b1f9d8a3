/* The firmware-side test image: the vector table and code in flash from 0,
 * zeroed statics at the start of SRAM, the stack at its top. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
    SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}

SECTIONS
{
    .text :
    {
        KEEP(*(.intvecs))
        *(.text .text.*)
        *(.rodata .rodata.*)
    } > FLASH

    .bss (NOLOAD) :
    {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > SRAM

    __STACK_TOP = ORIGIN(SRAM) + LENGTH(SRAM);
}
