@ Interrupts at every point of a thread that keeps integer and floating-point
@ state in its registers. The test pends SysTick and device interrupt 0 from
@ clock events at irregular times. SysTick (priority 0x80) counts, uses the
@ FPU on every other entry (the thread's context then saved lazily) and pends
@ PendSV (0xC0), which tail-chains on its return; interrupt 0 (0x40)
@ preempts it. The thread masks with PRIMASK and with BASEPRI (0x80: SysTick
@ held, interrupt 0 not) in turn. Counts at 0x20001000: SysTick, interrupt
@ 0, PendSV, then SysTick's floating-point result.
    .include "vectors.inc"
    vector_table stack=0x20000800, pendsv=pendsv, systick=tick
    vector_irq 0, irq0

    .equ COUNTS, 0x20001000

    .thumb_func
reset:
    ldr r0, =0xE000ED88     @ CPACR: CP10 and CP11 full access
    ldr r1, [r0]
    orr r1, r1, #0x00F00000
    str r1, [r0]
    dsb
    isb                     @ FP instructions after this see the access
    ldr r0, =0xE000ED20     @ SHPR3: SysTick 0x80, PendSV 0xC0
    ldr r1, =0x80C00000
    str r1, [r0]
    ldr r0, =0xE000E400     @ IPR0: interrupt 0 at 0x40
    movs r1, #0x40
    str r1, [r0]
    ldr r0, =0xE000E100     @ ISER0: interrupt 0 enabled
    movs r1, #1
    str r1, [r0]
    vmov.f32 s0, #1.0       @ the thread's FP state (CONTROL.FPCA set)
    vmov.f32 s1, #0.5
    movs r1, #1
    movs r2, #2
    movs r3, #3
    movs r4, #4
    movs r5, #5
    movs r6, #6
    movs r7, #7
    mov r8, r1
    mov r9, r2
    mov r10, r3
    mov r11, r4
    mov r12, r5
loop:
    adds r1, r1, #1
    eor r2, r2, r1, ror #3
    add r3, r3, r2
    eor r4, r4, r3, lsl #1
    add r5, r5, r4, lsr #2
    eor r6, r6, r5
    add r7, r7, r6, ror #5
    eor r8, r8, r7
    add r9, r9, r8
    eor r10, r10, r9, ror #11
    add r11, r11, r10
    eor r12, r12, r11
    vadd.f32 s0, s0, s1
    vmul.f32 s2, s0, s1
    cpsid i                 @ everything but faults held
    add r1, r1, r12
    eor r2, r2, r1
    vsub.f32 s0, s0, s2
    cpsie i
    movs r0, #0x80          @ SysTick held, interrupt 0 not
    msr basepri, r0
    add r3, r3, r1
    eor r4, r4, r2
    vadd.f32 s3, s0, s2
    movs r0, #0
    msr basepri, r0
    b loop

    .thumb_func
tick:
    ldr r0, =COUNTS
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    tst r1, #1
    beq 1f
    vmov s4, r1             @ FP use: the thread's context saved first
    vcvt.f32.u32 s4, s4
    vadd.f32 s5, s4, s4
    vstr s5, [r0, #12]
1:  ldr r2, =0xE000ED04     @ ICSR: PENDSVSET
    mov r3, #0x10000000
    str r3, [r2]
    movs r3, #3             @ a few turns in which interrupt 0 may preempt
2:  ldr r2, [r0]
    add r2, r2, r3
    str r2, [r0, #16]
    subs r3, #1
    bne 2b
    bx lr

    .thumb_func
irq0:
    ldr r0, =COUNTS
    ldr r1, [r0, #4]
    adds r1, #1
    str r1, [r0, #4]
    bx lr

    .thumb_func
pendsv:
    ldr r0, =COUNTS
    ldr r1, [r0, #8]
    adds r1, #1
    str r1, [r0, #8]
    bx lr

    .thumb_func
spin:
    b spin
    .ltorg
