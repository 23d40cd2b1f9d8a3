@ A clock gate's ready time counted in cycles, also inside straight-line code:
@ port F's gate is set, then its DIR register is loaded after 1, 2, 3 and 4
@ cycles, in the same block and across a block boundary. The hard fault
@ handler records the address of each load that faulted (in `faulted`, count
@ in `faults`) and steps over it.
    .include "vectors.inc"
    vector_table stack=0x20000400, hardfault=fault_handler
    .thumb_func
reset:
    ldr r0, =faults
    movs r1, #0
    str r1, [r0]
    ldr r0, =0x400FE608     @ RCGCGPIO
    ldr r1, =0x40025400     @ GPIO port F DIR
    movs r2, #0x20
    movs r4, #0
    str r2, [r0]            @ on: ready 3 cycles after this store
    .global readback
readback:
    ldr r3, [r0]            @ read-back (2 cycles): nothing to fault
    ldr r3, [r1]            @ 3 cycles after: answers
    str r4, [r0]            @ off
    b 1f
1:  str r2, [r0]
    .global early_same_block
early_same_block:
    ldr r3, [r1]            @ 1 cycle after: faults
    str r4, [r0]
    b 1f
1:  str r2, [r0]
    nop
    nop
    .global nops
nops:
    ldr r3, [r1]            @ 3 cycles after (two NOPs): answers
    str r4, [r0]
    b 1f
1:  str r2, [r0]
    bne spin                @ not taken (Z from movs r4, #0): the next block 2 cycles after
    .global early_next_block
early_next_block:
    ldr r3, [r1]            @ faults
    str r4, [r0]
    b 1f
1:  str r2, [r0]
    b 2f                    @ taken (over the nop): 2 cycles
    nop
2:
    .global next_block
next_block:
    ldr r3, [r1]            @ 3 cycles after: answers
    .global done
done:
    b .

    .thumb_func
fault_handler:
    ldr r0, [sp, #24]       @ the stacked return address: the faulting load
    ldr r1, =faults
    ldr r2, [r1]
    adds r3, r1, #4
    str r0, [r3, r2, lsl #2]
    adds r2, #1
    str r2, [r1]
    adds r0, #2             @ over the 16-bit load
    str r0, [sp, #24]
    ldr r0, =0xE000ED28     @ CFSR: clear the bus fault status
    ldr r1, [r0]
    str r1, [r0]
    bx lr

    .thumb_func
spin:
    b .
    .ltorg

    .global faults, faulted
    .set faults, 0x20000100
    .set faulted, 0x20000104
