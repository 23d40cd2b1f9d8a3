/* norvale: the firmware image in the microcontroller's flash.
 *
 * Flash 0x00000000, 256 KiB: the vector table (.intvecs, 155 words) at 0, then
 *   code, constants and the flash image of .data.
 * SRAM 0x20000000, 32 KiB: the stack, the 512 bytes 0x20000000..0x200001FF,
 *   growing down from __STACK_TOP = 0x20000200; then the statics from
 *   0x20000200, the program's own (data, convert, disp) first. */

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 256K
    SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}

__STACK_SIZE = 0x200;

ENTRY(ResetISR)

SECTIONS
{
    .intvecs 0x00000000 :
    {
        KEEP(*(.intvecs))
    } > FLASH
    ASSERT(SIZEOF(.intvecs) == 155 * 4, "the vector table is 155 words")

    .text :
    {
        *(.text .text.*)
    } > FLASH

    .rodata :
    {
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    /* No constructors are run by the start-up. */
    .init_array :
    {
        *(.preinit_array*) *(.init_array*) *(.ctors*)
    } > FLASH
    ASSERT(SIZEOF(.init_array) == 0, "static constructors would never run")

    .stack 0x20000000 (NOLOAD) :
    {
        . += __STACK_SIZE;
    } > SRAM
    __STACK_TOP = ORIGIN(SRAM) + __STACK_SIZE;

    .bss __STACK_TOP (NOLOAD) :
    {
        __bss_start = .;
        *(.bss.data)
        *(.bss.convert)
        *(.bss.disp)
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > SRAM

    /* Initialised statics would need a copy from flash that the start-up does
     * not make: every static starts at zero. */
    .data : ALIGN(4)
    {
        *(.data .data.*)
    } > SRAM AT > FLASH
    ASSERT(SIZEOF(.data) == 0, "statics must be zero-initialised (.bss only)")

    ASSERT(data == 0x20000200, "the sample buffer opens the statics")

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) }
}
