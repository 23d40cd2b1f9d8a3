// Peripheral kit: system control.
#include "kit/sysctl.hpp"

#include "kit/clock_math.hpp"
#include "kit/hw.hpp"

using namespace kit::hw;
namespace clk = kit::clock;

namespace {

// Register offset (from the clock-gate block) and bit named by a peripheral code.
inline uint32_t code_offset(uint32_t ui32Peripheral) { return (ui32Peripheral >> 8) & 0xFFu; }
inline uint32_t code_bit(uint32_t ui32Peripheral) { return ui32Peripheral & 0xFFu; }

}  // namespace

extern "C" void SysCtlPeripheralEnable(uint32_t ui32Peripheral) {
    bitband(SYSCTL_RCGC_BASE + code_offset(ui32Peripheral), code_bit(ui32Peripheral)) = 1u;
}

extern "C" bool SysCtlPeripheralPresent(uint32_t ui32Peripheral) {
    return bitband(SYSCTL_PP_BASE + code_offset(ui32Peripheral), code_bit(ui32Peripheral)) != 0u;
}

extern "C" uint32_t SysCtlClockGet(void) {
    return clk::system_clock_hz(reg(SYSCTL_RCC), reg(SYSCTL_RCC2), reg(SYSCTL_PLLFREQ0),
                                reg(SYSCTL_PLLFREQ1));
}

extern "C" void SysCtlClockSet(uint32_t ui32Config) {
    constexpr uint32_t kSourceFields = clk::RCC_XTAL_M | clk::RCC_OSCSRC_M | clk::RCC_PWRDN |
                                       clk::RCC_OEN | clk::RCC_MOSCDIS;
    constexpr uint32_t kDividerFields = clk::RCC_SYSDIV_M | clk::RCC_USESYSDIV | clk::RCC_BYPASS;

    uint32_t rcc = reg(SYSCTL_RCC);

    // A main oscillator that is off and about to be used is started first, while
    // the clock still runs from the current source, and given time to settle.
    if ((rcc & clk::RCC_MOSCDIS) != 0u && (ui32Config & clk::RCC_MOSCDIS) == 0u) {
        rcc &= ~clk::RCC_MOSCDIS;
        reg(SYSCTL_RCC) = rcc;
        SysCtlDelay(16384u);
    }

    // Run undivided from the raw oscillator while the PLL is changed, and let RCC
    // rule the clock (RCC2 off).
    rcc = (rcc | clk::RCC_BYPASS) & ~clk::RCC_USESYSDIV;
    reg(SYSCTL_RCC) = rcc;
    reg(SYSCTL_RCC2) = (reg(SYSCTL_RCC2) | clk::RCC2_BYPASS2) & ~clk::RCC2_USERCC2;

    // Crystal, source and PLL power; the internal oscillator keeps running (the
    // console's baud clock depends on it).
    rcc = (rcc & ~(kSourceFields | clk::RCC_IOSCDIS)) | (ui32Config & kSourceFields);
    reg(SYSCTL_MISC) = SYSCTL_INT_PLL_LOCK;  // forget an earlier lock
    reg(SYSCTL_RCC) = rcc;

    // The PLL may drive the clock only once it has locked.
    if ((ui32Config & (clk::RCC_BYPASS | clk::RCC_PWRDN)) == 0u) {
        while ((reg(SYSCTL_PLLSTAT) & SYSCTL_PLLSTAT_LOCK) == 0u &&
               (reg(SYSCTL_RIS) & SYSCTL_INT_PLL_LOCK) == 0u) {
        }
    }

    // Divider and PLL selection in one store.
    rcc = (rcc & ~kDividerFields) | (ui32Config & kDividerFields);
    reg(SYSCTL_RCC) = rcc;
}

// Written in assembly so that the loop stays exactly subs + bne, 3 cycles a turn.
// The count arrives in r0 (ui32Count).
extern "C" __attribute__((naked)) void SysCtlDelay(uint32_t /*ui32Count*/) {
    __asm volatile(
        "1: subs r0, #1\n"
        "   bne 1b\n"
        "   bx lr\n");
}
