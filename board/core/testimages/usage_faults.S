@ Usage faults the core must raise, one per case: the word at 0x20001000
@ selects it; bit 8 set enables the usage and memory-management faults
@ (SHCSR.USGFAULTENA, MEMFAULTENA), so that without it the fault escalates to
@ hard fault.
@   1 udf                          2 bx to an even address
@   3 call through a null pointer  4 sdiv by 0, CCR.DIV_0_TRP set
@   5 sdiv by 0, trap clear        6 udiv by 0, trap set
@   7 unaligned ldr, CCR.UNALIGN_TRP set   8 unaligned ldr, trap clear
@   9 unaligned ldrh, trap set     10 unaligned str, trap set
@  11 unaligned strh, trap set     12 ldrd from a word-unaligned address
@  13 strd to a word-unaligned address     14 ldm from an unaligned address
@  15 stm to an unaligned address  16 ldrex from an unaligned address
@  17 strex to an unaligned address
@  18 32-bit udf                  19 unaligned ldr.w, trap set
@  20 an unaligned ldr skipped by its IT condition, trap set
@  21 a call into the peripheral region where a block answers (execute never)
@  22 a call into the peripheral region where nothing answers
@  23 a call into the system region (execute never)
@ The handlers (usage fault and hard fault) record, and then spin:
@   0x20001004 CFSR, 0x20001008 the stacked PC, 0x2000100C the exception
@   number, 0x20001010 HFSR, 0x20001014 the stacked LR, 0x2000101C the
@   stacked r0, 0x20001020 r6; 0x20001018 is r0 after a case that must not
@   fault (then it reaches `done`). The words at 0x20000800 and 0x20000804
@   are the data the unaligned accesses touch.
    .include "vectors.inc"
    vector_table stack=0x20000400, hardfault=fault_handler, memmanage=fault_handler, usagefault=fault_handler

    .thumb_func
reset:
    ldr r4, =0x20001000
    ldr r5, [r4]
    tst r5, #0x100
    beq 1f
    ldr r0, =0xE000ED24     @ SHCSR.USGFAULTENA, MEMFAULTENA
    ldr r1, [r0]
    orr r1, r1, #0x50000
    str r1, [r0]
1:  and r5, r5, #0xFF
    ldr r0, =0xE000ED14     @ CCR
    ldr r1, [r0]
    cmp r5, #4
    it eq
    orreq r1, r1, #0x10     @ DIV_0_TRP
    cmp r5, #6
    it eq
    orreq r1, r1, #0x10
    cmp r5, #7
    it ge
    orrge r1, r1, #0x08     @ UNALIGN_TRP from case 7 on (not case 8)
    cmp r5, #8
    it eq
    biceq r1, r1, #0x08
    str r1, [r0]
    ldr r6, =0x20000801     @ an odd address in SRAM
    ldr r0, =0x11223344
    str r0, [r6, #-1]
    ldr r0, =0x55667788
    str r0, [r6, #3]
    movs r2, #0
    adr r3, table
    ldr r3, [r3, r5, lsl #2]
    ldr r0, =0x5A5A5A5A     @ a faulting instruction leaves it as it is
    bx r3

    .align 2
table:
    .word done, c_udf, c_bx_even, c_null_call, c_sdiv, c_sdiv, c_udiv, c_ldr, c_ldr, c_ldrh
    .word c_str, c_strh, c_ldrd, c_strd, c_ldm, c_stm, c_ldrex, c_strex, c_udf_w, c_ldr_w, c_it_skip
    .word c_xn_block, c_xn_hole, c_xn_system

    .thumb_func
c_udf:
    .global at_udf
at_udf:
    udf #7
    b done
    .thumb_func
c_bx_even:
    ldr r0, =even_target
    bic r0, r0, #1
    .global at_bx
at_bx:
    bx r0
    b done
    .thumb_func
c_null_call:
    movs r0, #0
    .global at_null_call
at_null_call:
    blx r0
    .global after_null_call
after_null_call:
    b done
    .thumb_func
c_sdiv:
    movs r1, #7
    .global at_sdiv
at_sdiv:
    sdiv r0, r1, r2
    b done
    .thumb_func
c_udiv:
    movs r1, #7
    .global at_udiv
at_udiv:
    udiv r0, r1, r2
    b done
    .thumb_func
c_ldr:
    .global at_ldr
at_ldr:
    ldr r0, [r6]
    b done
    .thumb_func
c_ldrh:
    .global at_ldrh
at_ldrh:
    ldrh r0, [r6]
    b done
    .thumb_func
c_str:
    .global at_str
at_str:
    str r0, [r6]
    b done
    .thumb_func
c_strh:
    .global at_strh
at_strh:
    strh r0, [r6]
    b done
    .thumb_func
c_ldrd:
    subs r6, r6, #1
    adds r6, r6, #2         @ halfword aligned, not word aligned
    .global at_ldrd
at_ldrd:
    ldrd r0, r1, [r6]
    b done
    .thumb_func
c_strd:
    adds r6, r6, #1
    .global at_strd
at_strd:
    strd r0, r1, [r6]
    b done
    .thumb_func
c_ldm:
    .global at_ldm
at_ldm:
    ldm r6, {r0, r1}
    b done
    .thumb_func
c_stm:
    .global at_stm
at_stm:
    stm r6!, {r0, r1}
    b done
    .thumb_func
c_ldrex:
    .global at_ldrex
at_ldrex:
    ldrex r0, [r6]
    b done
    .thumb_func
c_strex:
    .global at_strex
at_strex:
    strex r1, r0, [r6]
    b done
    .thumb_func
c_udf_w:
    .global at_udf_w
at_udf_w:
    udf.w #0x123
    b done
    .thumb_func
c_ldr_w:
    .global at_ldr_w
at_ldr_w:
    ldr.w r0, [r6, #4]
    b done
    .thumb_func
c_it_skip:
    cmp r0, r0
    it ne
    ldrne r0, [r6]
    b done

    .thumb_func
c_xn_block:
    ldr r1, =0x40000001
    b call_xn
    .thumb_func
c_xn_hole:
    ldr r1, =0x40004001
    b call_xn
    .thumb_func
c_xn_system:
    ldr r1, =0xE0000001
call_xn:
    .global at_xn_call
at_xn_call:
    blx r1
    b done

    .thumb_func
done:
    ldr r1, =0x20001018
    str r0, [r1]
    .global at_done
at_done:
    b .

    .thumb_func
even_target:
    b .

    .thumb_func
fault_handler:
    ldr r0, =0xE000ED28     @ CFSR
    ldr r1, [r0]
    str r1, [r4, #4]
    ldr r1, [sp, #24]       @ stacked PC
    str r1, [r4, #8]
    mrs r1, ipsr
    str r1, [r4, #12]
    ldr r0, =0xE000ED2C     @ HFSR
    ldr r1, [r0]
    str r1, [r4, #16]
    ldr r1, [sp, #20]       @ stacked LR
    str r1, [r4, #20]
    ldr r1, [sp]            @ stacked r0
    str r1, [r4, #28]
    str r6, [r4, #32]
    .global in_handler
in_handler:
    b .

    .thumb_func
spin:
    b .
    .ltorg
