@ Code in SRAM that the program rewrites: a function "movs r0, #1; bx lr"
@ copied to 0x20001000 and called, then its first instruction overwritten
@ with "movs r0, #2" and called again, then a third time after a rewrite to
@ "movs r0, #3" by a byte store. Results at 0x20000400, 0x20000404,
@ 0x20000408, and 0x2000040C = 1 when done.
    .include "vectors.inc"
    vector_table

    .thumb_func
reset:
    ldr r4, =0x20001000
    ldr r5, =0x20000400
    ldr r1, =0x47702001     @ movs r0, #1 ; bx lr
    str r1, [r4]
    adds r6, r4, #1         @ Thumb address
    blx r6
    str r0, [r5]
    ldr r1, =0x2002         @ movs r0, #2
    strh r1, [r4]
    blx r6
    str r0, [r5, #4]
    movs r1, #3             @ movs r0, #3: the immediate byte alone
    strb r1, [r4]
    blx r6
    str r0, [r5, #8]
    movs r1, #1
    str r1, [r5, #12]
    .global done
done:
    b done

    .thumb_func
spin:
    b spin
    .ltorg
