/* The run-time start-up, entered from ResetISR by a plain branch.
 *
 * 1. Full access to coprocessors 10 and 11 (CPACR bits 23..20, read-modify-write),
 *    so floating-point instructions may run from here on.
 * 2. Stack pointer = __STACK_TOP with its three low bits cleared (8-byte aligned).
 * 3. Static storage: .bss zeroed. The firmware has no initialised statics and
 *    no constructors (the link asserts both), so there is nothing to copy.
 * 4. main(0, NULL). Should it return, the program ends with exit status 1: no exit
 *    handlers, straight to the final endless loop.
 * Nothing is kept on the stack, so main starts with SP exactly at __STACK_TOP. */

    .syntax unified
    .thumb

    .section .text.rt_start, "ax", %progbits
    .global rt_start
    .type   rt_start, %function
    .thumb_func
rt_start:
    ldr     r0, =0xE000ED88         /* CPACR */
    ldr     r1, [r0]
    orr     r1, r1, #0x00F00000     /* CP10, CP11: full access */
    str     r1, [r0]
    dsb
    isb

    ldr     r0, =__STACK_TOP
    bic     r0, r0, #7
    mov     sp, r0

    ldr     r1, =__bss_start        /* zero .bss, word by word */
    ldr     r2, =__bss_end
    movs    r0, #0
1:  cmp     r1, r2
    itt     lo
    strlo   r0, [r1], #4
    blo     1b

                                    /* r0 is still 0: argc */
    movs    r1, #0                  /* argv */
    bl      main
    movs    r0, #1                  /* exit status 1 */
    b       rt_exit
    .size   rt_start, . - rt_start

    .global rt_exit
    .type   rt_exit, %function
    .thumb_func
rt_exit:                            /* final stop; r0 holds the exit status */
    b       .
    .size   rt_exit, . - rt_exit

    .ltorg
