@ The core's debug blocks as firmware uses them: the DWT's cycle counter
@ timing a delay loop, and text sent through the ITM's stimulus ports as a
@ trace printf does (waiting for FIFOREADY before each byte).
@
@ Results in SRAM: 0x20000000 the loop's cycles by CYCCNT, 0x20000004
@ CYCCNT read with TRCENA clear (the counter off), 0x20000008 DHCSR as
@ the firmware reads it, 0x2000000C 1 once everything is sent.
    .include "vectors.inc"
    vector_table

    .thumb_func
reset:
    ldr r7, =0x20000000
    ldr r0, =0xE000EDF0     @ DHCSR
    ldr r1, [r0]
    str r1, [r7, #8]
    ldr r0, =0xE0001000     @ DWT
    movs r1, #1
    str r1, [r0]            @ CYCCNTENA, but TRCENA still clear
    ldr r1, [r0, #4]
    str r1, [r7, #4]
    ldr r2, =0xE000EDFC     @ DEMCR.TRCENA
    ldr r1, =0x01000000
    str r1, [r2]
    b cyc_start

    .global cyc_start
    .thumb_func
cyc_start:
    ldr r5, [r0, #4]        @ CYCCNT as this block begins
    movw r3, #1000
1:  subs r3, #1
    bne 1b
    .global cyc_end
cyc_end:
    ldr r6, [r0, #4]        @ and as this one begins
    subs r6, r6, r5
    str r6, [r7]

    ldr r0, =0xE0000FB0     @ ITM_LAR: unlock
    ldr r1, =0xC5ACCE55
    str r1, [r0]
    ldr r0, =0xE0000E80     @ ITM_TCR.ITMENA
    movs r1, #1
    str r1, [r0]
    ldr r0, =0xE0000E00     @ ITM_TER: ports 0 and 1
    movs r1, #3
    str r1, [r0]
    ldr r0, =0xE0000000
    adr r2, message
next:
    ldrb r1, [r2], #1
    cbz r1, sent
wait:
    ldr r3, [r0]            @ FIFOREADY
    cmp r3, #0
    beq wait
    strb r1, [r0]
    b next
sent:
    ldr r3, [r0, #4]
    cmp r3, #0
    beq sent
    ldr r1, =0x1234
    strh r1, [r0, #4]       @ a halfword to port 1
wait_word:
    ldr r3, [r0]
    cmp r3, #0
    beq wait_word
    ldr r1, =0x0A216948     @ "Hi!\n" as one word to port 0
    str r1, [r0]
    ldr r0, =0xE0000008     @ port 2 is not enabled: nothing goes out
    movs r1, #'X'
    strb r1, [r0]
    movs r1, #1
    str r1, [r7, #12]
    b spin

    .align 2
message:
    .asciz "Hello, ITM\n"

    .thumb_func
spin:
    b spin
