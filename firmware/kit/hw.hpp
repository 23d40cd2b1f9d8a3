// Register map of the microcontroller as the peripheral kit uses it: block bases,
// register offsets and bit fields. Target only (the accessors touch fixed addresses).
#pragma once

#include <stdint.h>

namespace kit::hw {

// One 32-bit memory-mapped register.
inline volatile uint32_t& reg(uint32_t address) {
    return *reinterpret_cast<volatile uint32_t*>(address);
}

// Word in the peripheral bit-band alias that stands for one bit of a peripheral
// register: reading it gives the bit (0 or 1), writing it changes only that bit.
inline volatile uint32_t& bitband(uint32_t address, uint32_t bit) {
    return reg(0x42000000u + ((address - 0x40000000u) << 5) + (bit << 2));
}

// ---- System control ----------------------------------------------------------
inline constexpr uint32_t SYSCTL_BASE     = 0x400FE000u;
inline constexpr uint32_t SYSCTL_RIS      = SYSCTL_BASE + 0x050u;
inline constexpr uint32_t SYSCTL_MISC     = SYSCTL_BASE + 0x058u;
inline constexpr uint32_t SYSCTL_RCC      = SYSCTL_BASE + 0x060u;
inline constexpr uint32_t SYSCTL_RCC2     = SYSCTL_BASE + 0x070u;
inline constexpr uint32_t SYSCTL_PLLFREQ0 = SYSCTL_BASE + 0x160u;
inline constexpr uint32_t SYSCTL_PLLFREQ1 = SYSCTL_BASE + 0x164u;
inline constexpr uint32_t SYSCTL_PLLSTAT  = SYSCTL_BASE + 0x168u;
inline constexpr uint32_t SYSCTL_PP_BASE  = SYSCTL_BASE + 0x300u;  // presence bits
inline constexpr uint32_t SYSCTL_SR_BASE   = SYSCTL_BASE + 0x500u;  // software resets
inline constexpr uint32_t SYSCTL_RCGC_BASE = SYSCTL_BASE + 0x600u; // run-mode clock gates

inline constexpr uint32_t SYSCTL_INT_PLL_LOCK = 0x40u;  // RIS / MISC bit 6
inline constexpr uint32_t SYSCTL_PLLSTAT_LOCK = 0x01u;

// ---- GPIO ----------------------------------------------------------------------
inline constexpr uint32_t GPIO_O_DIR   = 0x400u;
inline constexpr uint32_t GPIO_O_AFSEL = 0x420u;
inline constexpr uint32_t GPIO_O_DR2R  = 0x500u;
inline constexpr uint32_t GPIO_O_DR4R  = 0x504u;
inline constexpr uint32_t GPIO_O_DR8R  = 0x508u;
inline constexpr uint32_t GPIO_O_ODR   = 0x50Cu;
inline constexpr uint32_t GPIO_O_PUR   = 0x510u;
inline constexpr uint32_t GPIO_O_PDR   = 0x514u;
inline constexpr uint32_t GPIO_O_SLR   = 0x518u;
inline constexpr uint32_t GPIO_O_DEN   = 0x51Cu;
inline constexpr uint32_t GPIO_O_AMSEL = 0x528u;
inline constexpr uint32_t GPIO_O_PCTL  = 0x52Cu;

// ---- I2C master ----------------------------------------------------------------
inline constexpr uint32_t I2C_O_MSA  = 0x000u;
inline constexpr uint32_t I2C_O_MCS  = 0x004u;
inline constexpr uint32_t I2C_O_MDR  = 0x008u;
inline constexpr uint32_t I2C_O_MTPR = 0x00Cu;
inline constexpr uint32_t I2C_O_MCR  = 0x020u;

inline constexpr uint32_t I2C_MCS_BUSY   = 0x01u;
inline constexpr uint32_t I2C_MCS_ERROR  = 0x02u;
inline constexpr uint32_t I2C_MCS_ADRACK = 0x04u;
inline constexpr uint32_t I2C_MCS_DATACK = 0x08u;
inline constexpr uint32_t I2C_MCS_ARBLST = 0x10u;
inline constexpr uint32_t I2C_MCR_MFE    = 0x10u;

// ---- UART ----------------------------------------------------------------------
inline constexpr uint32_t UART_O_DR   = 0x000u;
inline constexpr uint32_t UART_O_FR   = 0x018u;
inline constexpr uint32_t UART_O_IBRD = 0x024u;
inline constexpr uint32_t UART_O_FBRD = 0x028u;
inline constexpr uint32_t UART_O_LCRH = 0x02Cu;
inline constexpr uint32_t UART_O_CTL  = 0x030u;
inline constexpr uint32_t UART_O_CC   = 0xFC8u;

inline constexpr uint32_t UART_FR_BUSY   = 0x08u;
inline constexpr uint32_t UART_FR_TXFF   = 0x20u;
inline constexpr uint32_t UART_LCRH_FEN  = 0x10u;
inline constexpr uint32_t UART_CTL_UARTEN = 0x001u;
inline constexpr uint32_t UART_CTL_TXE    = 0x100u;
inline constexpr uint32_t UART_CTL_RXE    = 0x200u;

// ---- General-purpose timer -----------------------------------------------------
inline constexpr uint32_t TIMER_O_CFG   = 0x000u;
inline constexpr uint32_t TIMER_O_TAMR  = 0x004u;
inline constexpr uint32_t TIMER_O_TBMR  = 0x008u;
inline constexpr uint32_t TIMER_O_CTL   = 0x00Cu;
inline constexpr uint32_t TIMER_O_IMR   = 0x018u;
inline constexpr uint32_t TIMER_O_ICR   = 0x024u;
inline constexpr uint32_t TIMER_O_TAILR = 0x028u;
inline constexpr uint32_t TIMER_O_TBILR = 0x02Cu;

inline constexpr uint32_t TIMER_CTL_TAEN = 0x001u;
inline constexpr uint32_t TIMER_CTL_TBEN = 0x100u;

// ---- Core: interrupt controller, system control block, floating-point unit ------
inline constexpr uint32_t NVIC_EN0      = 0xE000E100u;  // ISER0; ISERn at +4n
inline constexpr uint32_t NVIC_ST_CTRL  = 0xE000E010u;  // system tick control
inline constexpr uint32_t NVIC_SYS_HND_CTRL = 0xE000ED24u;  // SHCSR
inline constexpr uint32_t NVIC_CPAC     = 0xE000ED88u;  // CPACR
inline constexpr uint32_t NVIC_FPCC     = 0xE000EF34u;  // FPCCR

inline constexpr uint32_t CPAC_CP10_CP11_FULL = 0x00F00000u;
inline constexpr uint32_t FPCC_ASPEN = 0x80000000u;
inline constexpr uint32_t FPCC_LSPEN = 0x40000000u;

}  // namespace kit::hw
