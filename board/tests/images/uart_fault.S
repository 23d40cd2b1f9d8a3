@ Sets up UART0 at 115200 baud from the 16 MHz oscillator, fills its transmit
@ FIFO with one line and stores to flash at once: the fault comes while the
@ line is still going out.
    .include "vectors.inc"
    vector_table
    .thumb_func
reset:
    ldr r0, =0x400FE000
    movs r1, #1
    str r1, [r0, #0x618]          @ RCGCUART: UART0
    str r1, [r0, #0x608]          @ RCGCGPIO: port A
    ldr r2, =0x400FEA00
1:  ldr r3, [r2, #0x18]           @ PRUART
    cmp r3, #0
    beq 1b
2:  ldr r3, [r2, #0x08]           @ PRGPIO
    cmp r3, #0
    beq 2b
    ldr r0, =0x40004000           @ GPIO port A: PA0, PA1 to UART0
    movs r1, #3
    str r1, [r0, #0x420]          @ AFSEL
    str r1, [r0, #0x51C]          @ DEN
    movs r1, #0x11
    str r1, [r0, #0x52C]          @ PCTL
    ldr r0, =0x4000C000           @ UART0
    movs r1, #0
    str r1, [r0, #0x30]           @ CTL: off while it is set up
    movs r1, #8
    str r1, [r0, #0x24]           @ IBRD
    movs r1, #44
    str r1, [r0, #0x28]           @ FBRD
    movs r1, #0x70
    str r1, [r0, #0x2C]           @ LCRH: 8 bits, FIFO on
    ldr r1, =0x301
    str r1, [r0, #0x30]           @ CTL: UARTEN, TXE, RXE
    adr r2, line
3:  ldrb r1, [r2], #1
    cbz r1, 4f
    str r1, [r0]                  @ DR
    b 3b
4:  movs r0, #0x40
    str r0, [r0]                  @ a store to flash: bus fault
    b .
    .thumb_func
spin:
    b .
    .align 2
line:
    .asciz "before fault\r\n"
    .ltorg
