@ Exercises exception entry and return: a supervisor call from a thread that
@ holds floating-point state, with a handler that leaves the FPU alone and one
@ that uses it (lazy save), then a precise bus fault escalated to hard fault.
@ Case selector: the word at 0x20001000 (0 = exceptions, 1 = store to flash,
@ 2 = fault inside the hard fault handler, 3 = stack overflow, 4 = vector
@ without Thumb bit via interrupt 0, 5 = FPU use before coprocessor access).
    .syntax unified
    .thumb
    .text
    .global _start
_start:
vectors:
    .word 0x20000200
    .word reset
    .word nmi
    .word hardfault
    .rept 7
    .word spin
    .endr
    .word svc_handler       @ 11
    .word spin, 0, spin, spin
    .word 0x00000100        @ device interrupt 0: even address
    .rept 15
    .word spin
    .endr

    .thumb_func
reset:
    ldr r0, =0x20001000
    ldr r0, [r0]
    cmp r0, #5
    beq case_nocp
    ldr r0, =0xE000ED88     @ CPACR: full access to CP10/CP11
    ldr r1, [r0]
    orr r1, r1, #0x00F00000
    str r1, [r0]
    ldr r0, =0x20001000
    ldr r0, [r0]
    cmp r0, #1
    beq case_flash
    cmp r0, #2
    beq case_double
    cmp r0, #3
    beq case_overflow
    cmp r0, #4
    beq case_vector
    vldr s0, one_half       @ thread FP state: s0 = 1.5, CONTROL.FPCA = 1
    movs r7, #0
    svc #1                  @ handler leaves the FPU alone
    vmov r6, s0
    movs r7, #1
    svc #2                  @ handler clobbers s0 (lazily saved first)
    vmov r8, s0
    ldr r0, =0x30000000
    .global bad_load
bad_load:
    ldr r1, [r0]            @ precise bus fault
    b .

case_nocp:
    vadd.f32 s1, s0, s0     @ no coprocessor access yet: a usage fault
    b .

case_flash:
    movs r1, #0
    .global bad_store
bad_store:
    str r1, [r1]            @ store to flash
    b .

case_double:
    movs r7, #2
    ldr r0, =0x30000000
    ldr r1, [r0]
    b .

case_overflow:
    ldr r0, =0x20000010
    mov sp, r0
    svc #3                  @ frame would go below SRAM
    b .

case_vector:
    ldr r0, =0xE000E100     @ enable and pend device interrupt 0
    movs r1, #1
    str r1, [r0]
    ldr r0, =0xE000E200
    str r1, [r0]
    b .

    .thumb_func
svc_handler:
    adds r5, r5, #1
    cmp r7, #1
    bne 1f
    vmov s0, r5             @ first FP use in the handler: lazy save happens
1:  bx lr

    .thumb_func
hardfault:
    cmp r7, #2
    bne 1f
    ldr r0, =0x30000004
    ldr r1, [r0]            @ fault in the hard fault handler: lockup
1:  b .

    .thumb_func
nmi:
    b .
    .thumb_func
spin:
    b .

    .align 2
one_half:
    .float 1.5
    .ltorg
