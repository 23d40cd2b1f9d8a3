// startup_ccs: the interrupt vector table at the start of flash, the reset handler
// and the handlers for every exception the firmware does not expect.
//
// The table is fixed at build time: entry 0 is the initial stack pointer, every
// other non-zero entry a handler address with bit 0 set (Thumb state), which the
// compiler and linker put in for function addresses.
#include <stdint.h>

extern "C" {

// Top of the 512-byte stack at the start of SRAM (0x20000200), defined by the link.
extern uint32_t __STACK_TOP;

// The run-time start-up (rt_start.S): coprocessor access, stack, zeroed statics,
// then main.
[[noreturn]] void rt_start(void);

// The tick handler of the measurement program (app/main.cpp).
void Timer1IntHandler(void);

void ResetISR(void);

using VectorEntry = void (*)(void);
extern const VectorEntry g_pfnVectors[155];

}  // extern "C"

// Private to this unit, with plain (unmangled) local symbol names for debuggers.
// Each is one endless loop: nothing pushed, nothing touched, so a debugger finds
// the interrupted context as the core stacked it.
extern "C" {
__attribute__((naked, noreturn)) static void NmiSR(void) { __asm volatile("b ."); }
__attribute__((naked, noreturn)) static void FaultISR(void) { __asm volatile("b ."); }
__attribute__((naked, noreturn)) static void IntDefaultHandler(void) { __asm volatile("b ."); }
}  // extern "C"

// A plain branch to the run-time start-up: no return address, nothing pushed.
extern "C" __attribute__((naked, noreturn)) void ResetISR(void) {
    __asm volatile("b rt_start");
}

#define D IntDefaultHandler
#define R nullptr  // reserved entry

// Declared extern "C" above: external linkage, unmangled name.
__attribute__((section(".intvecs"), used)) const VectorEntry g_pfnVectors[155] = {
    reinterpret_cast<VectorEntry>(&__STACK_TOP),  //   0 initial stack pointer
    ResetISR,                                     //   1 reset
    NmiSR,                                        //   2 non-maskable interrupt
    FaultISR,                                     //   3 hard fault
    D,                                            //   4 memory-management fault
    D,                                            //   5 bus fault
    D,                                            //   6 usage fault
    R, R, R, R,                                   //   7-10 reserved
    D,                                            //  11 supervisor call
    D,                                            //  12 debug monitor
    R,                                            //  13 reserved
    D,                                            //  14 pendable service request
    D,                                            //  15 system tick
    D, D, D, D, D, D, D, D, D, D,                 //  16-25 device interrupts 0-9
    D, D, D, D, D,                                //  26-30 device interrupts 10-14
    D, D, D, D, D, D,                             //  31-36 device interrupts 15-20
    Timer1IntHandler,                             //  37 device interrupt 21: Timer 1A
    D, D, D, D, D, D, D, D, D, D,                 //  38-47
    D, D, D, D, D, D, D, D, D, D,                 //  48-57
    R,                                            //  58 reserved (device 42)
    D, D, D, D, D, D, D, D, D,                    //  59-67
    R, R,                                         //  68-69 reserved (devices 52, 53)
    D, D, D, D, D, D, D, D, D, D,                 //  70-79
    R, R, R, R,                                   //  80-83 reserved (devices 64-67)
    D, D, D, D,                                   //  84-87
    R, R, R, R, R, R, R, R, R, R,                 //  88-97 reserved (devices 72-81)
    R, R, R, R, R, R, R, R, R, R,                 //  98-107 reserved (devices 82-91)
    D, D, D, D, D, D, D, D, D, D,                 // 108-117
    D, D, D, D, D,                                // 118-122
    R, R,                                         // 123-124 reserved (devices 107, 108)
    D, D, D, D, D,                                // 125-129
    R, R,                                         // 130-131 reserved (devices 114, 115)
    D, D, D, D, D, D, D, D, D, D,                 // 132-141
    D, D, D, D, D, D, D, D, D, D,                 // 142-151
    D, D, D,                                      // 152-154
};

#undef D
#undef R
