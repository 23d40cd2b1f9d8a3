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
    // Four cycles that keep the PLL path as long as it was before the
    // divider was taken as forced on (so images timed against the earlier
    // kit keep their timing to the cycle).
    __asm volatile("nop\n nop\n nop\n nop");
    return clk::system_clock_hz(reg(SYSCTL_RCC), reg(SYSCTL_RCC2), reg(SYSCTL_PLLFREQ0),
                                reg(SYSCTL_PLLFREQ1));
}

namespace {

// The clock word's RCC2 form: the RCC fields of the oscillator and the PLL as
// in the RCC form, the divider in RCC2's layout (DIV400, SYSDIV2, SYSDIV2LSB).
// RCC2 takes over (USERCC2) bypassed, on the oscillator, while the PLL starts.
__attribute__((noinline)) void clock_set_rcc2(uint32_t ui32Config) {
    constexpr uint32_t kSourceFields = clk::RCC_XTAL_M | clk::RCC_OSCSRC_M | clk::RCC_PWRDN |
                                       clk::RCC_OEN | clk::RCC_MOSCDIS;
    constexpr uint32_t kDivider2 = clk::RCC2_DIV400 | clk::RCC2_SYSDIV2_M | clk::RCC2_SYSDIV2LSB;

    uint32_t rcc = reg(SYSCTL_RCC);
    if ((rcc & clk::RCC_MOSCDIS) != 0u && (ui32Config & clk::RCC_MOSCDIS) == 0u) {
        rcc &= ~clk::RCC_MOSCDIS;
        reg(SYSCTL_RCC) = rcc;
        SysCtlDelay(16384u);
    }

    // Undivided from the oscillator while the PLL is changed.
    rcc = (rcc | clk::RCC_BYPASS) & ~clk::RCC_USESYSDIV;
    reg(SYSCTL_RCC) = rcc;
    uint32_t rcc2 = reg(SYSCTL_RCC2) | clk::RCC2_BYPASS2;
    reg(SYSCTL_RCC2) = rcc2;
    rcc2 |= clk::RCC2_USERCC2;
    reg(SYSCTL_RCC2) = rcc2;

    // Crystal and oscillator power in RCC; source (OSCSRC2 from the word's
    // 5:4), PLL power and the divider in RCC2 (still bypassed: the divider
    // does not count yet).
    rcc = (rcc & ~(kSourceFields | clk::RCC_IOSCDIS)) | (ui32Config & kSourceFields);
    rcc2 = (rcc2 & ~(clk::RCC2_OSCSRC2_M | clk::RCC2_PWRDN2 | kDivider2)) |
           (ui32Config & clk::RCC_OSCSRC_M) | (ui32Config & (clk::RCC2_PWRDN2 | kDivider2));
    reg(SYSCTL_MISC) = SYSCTL_INT_PLL_LOCK;
    reg(SYSCTL_RCC) = rcc;
    reg(SYSCTL_RCC2) = rcc2;

    if ((ui32Config & (clk::RCC_BYPASS | clk::RCC_PWRDN)) == 0u) {
        while ((reg(SYSCTL_PLLSTAT) & SYSCTL_PLLSTAT_LOCK) == 0u &&
               (reg(SYSCTL_RIS) & SYSCTL_INT_PLL_LOCK) == 0u) {
        }
    }

    // The PLL (or the oscillator) on, then the divider in use.
    rcc2 = (rcc2 & ~clk::RCC2_BYPASS2) | (ui32Config & clk::RCC2_BYPASS2);
    reg(SYSCTL_RCC2) = rcc2;
    reg(SYSCTL_RCC) = rcc | clk::RCC_USESYSDIV;
}

// The clock word's RCC form.
__attribute__((noinline, used)) void clock_set_rcc(uint32_t ui32Config) {
    constexpr uint32_t kSourceFields = clk::RCC_XTAL_M | clk::RCC_OSCSRC_M | clk::RCC_PWRDN |
                                       clk::RCC_OEN | clk::RCC_MOSCDIS;
    constexpr uint32_t kDividerFields = clk::RCC_SYSDIV_M | clk::RCC_USESYSDIV | clk::RCC_BYPASS;

    uint32_t rcc = reg(SYSCTL_RCC);

    // A main oscillator that is off and about to be used is started first, while
    // the clock still runs from the current source, and given time to settle:
    // 16384 delay turns counting the form test of SysCtlClockSet (two turns'
    // cycles).
    if ((rcc & clk::RCC_MOSCDIS) != 0u && (ui32Config & clk::RCC_MOSCDIS) == 0u) {
        rcc &= ~clk::RCC_MOSCDIS;
        reg(SYSCTL_RCC) = rcc;
        SysCtlDelay(16382u);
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

}  // namespace

// The form test, in assembly so that it takes 6 cycles (two delay turns) on
// the way to the RCC form: cmp, blt not taken, two nops, a taken branch.
extern "C" __attribute__((naked)) void SysCtlClockSet(uint32_t /*ui32Config*/) {
    __asm volatile(
        "   cmp r0, #0\n"
        "   blt.w %c0\n"
        "   nop\n"
        "   nop\n"
        "   b.w %c1\n"
        :
        : "i"(clock_set_rcc2), "i"(clock_set_rcc));
}

extern "C" void SysCtlPeripheralReset(uint32_t ui32Peripheral) {
    volatile uint32_t& sr = bitband(SYSCTL_SR_BASE + code_offset(ui32Peripheral), code_bit(ui32Peripheral));
    sr = 1u;
    // Held for a few cycles (two read-backs), then released.
    for (int i = 0; i < 2; ++i) {
        const uint32_t held = sr;
        (void)held;
    }
    sr = 0u;
}

extern "C" void SysCtlPeripheralDisable(uint32_t ui32Peripheral) {
    bitband(SYSCTL_RCGC_BASE + code_offset(ui32Peripheral), code_bit(ui32Peripheral)) = 0u;
}

// Written in assembly so that the loop stays exactly subs + bne, 3 cycles a turn.
// The count arrives in r0 (ui32Count).
extern "C" __attribute__((naked)) void SysCtlDelay(uint32_t /*ui32Count*/) {
    __asm volatile(
        "1: subs r0, #1\n"
        "   bne 1b\n"
        "   bx lr\n");
}
