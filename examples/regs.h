/* The registers the examples use (addresses of the microcontroller). */
#pragma once
#include <stdint.h>

/* Turns each register address into a volatile 32-bit lvalue, so the compiler keeps every load and
   store; `|=` is a separate load and store, not atomic. */
#define REG(a) (*(volatile uint32_t *)(a))
#define SYSCTL 0x400FE000u
#define RESC REG(SYSCTL + 0x05Cu)
#define RCC REG(SYSCTL + 0x060u)
#define RCC2 REG(SYSCTL + 0x070u)
#define RIS REG(SYSCTL + 0x050u)
#define RCGC0 REG(SYSCTL + 0x100u)
#define RCGC2 REG(SYSCTL + 0x108u)
#define PLLSTAT REG(SYSCTL + 0x168u)
#define RCGCWD REG(SYSCTL + 0x600u)
#define RCGCGPIO REG(SYSCTL + 0x608u)
#define PRWD REG(SYSCTL + 0xA00u)
#define PRGPIO REG(SYSCTL + 0xA08u)
#define GPIOHBCTL REG(SYSCTL + 0x06Cu)

/* Both bases reach port F; the AHB one is used after setting bit 5 of GPIOHBCTL. */
#define GPIOF_APB 0x40025000u
#define GPIOF_AHB 0x4005D000u
/* The pin mask becomes address bits 9:2, so a store changes only the masked pins and a load
   returns 0 for the rest: RED (0x02) on GPIOF_APB gives 0x40025008. */
#define GPIO_DATA(base, mask) REG((base) + ((mask) << 2))
#define GPIO_DIR(base) REG((base) + 0x400u)
#define GPIO_PUR(base) REG((base) + 0x510u)
#define GPIO_DEN(base) REG((base) + 0x51Cu)
#define GPIO_LOCK(base) REG((base) + 0x520u)
#define GPIO_CR(base) REG((base) + 0x524u)

#define WDT0 0x40000000u
#define WDT_LOAD(base) REG((base) + 0x000u)
#define WDT_CTL(base) REG((base) + 0x008u)
#define WDT_ICR(base) REG((base) + 0x00Cu)
#define WDT_LOCK(base) REG((base) + 0xC00u)

#define STCTRL REG(0xE000E010u)
#define STRELOAD REG(0xE000E014u)
#define STCURRENT REG(0xE000E018u)
/* A store takes effect only with the key 0x05FA in the upper half-word. */
#define AIRCR REG(0xE000ED0Cu)

#define RED (1u << 1)
#define BLUE (1u << 2)
#define GREEN (1u << 3)
/* With the pull-ups on, a pressed button reads 0. */
#define SW1 (1u << 4)
#define SW2 (1u << 0)

#define RCGCUART REG(SYSCTL + 0x618u)
#define PRUART REG(SYSCTL + 0xA18u)
#define GPIOB_APB 0x40005000u
#define GPIO_AFSEL(base) REG((base) + 0x420u)
#define GPIO_PCTL(base) REG((base) + 0x52Cu)
#define UART1 0x4000D000u
#define UART_DR(base) REG((base) + 0x000u)
#define UART_FR(base) REG((base) + 0x018u)
#define UART_IBRD(base) REG((base) + 0x024u)
#define UART_FBRD(base) REG((base) + 0x028u)
#define UART_LCRH(base) REG((base) + 0x02Cu)
#define UART_CTL(base) REG((base) + 0x030u)
/* Set while the receive FIFO is empty: wait for it to clear before loading UART_DR. */
#define UART_FR_RXFE (1u << 4)
#define UART_FR_TXFF (1u << 5)
