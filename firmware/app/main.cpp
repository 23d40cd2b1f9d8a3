// The measurement program: bring-up, then burst read, decode, value line and LED
// off, for ever. The tick handler lights the LED four times a second.
#include <stdint.h>

#include "app/decode.hpp"
#include "i2c/altimeter_regs.hpp"
#include "i2c/kestrum.hpp"
#include "kit/gpio.hpp"
#include "kit/rom_api.hpp"
#include "kit/sysctl.hpp"
#include "kit/timer.hpp"
#include "kit/console.hpp"
#include "periph/corvith.hpp"

// The program's globals, first in SRAM from 0x20000200 (the link places them).
volatile int16_t data[6];  // sample buffer, filled by the burst read
float convert[3];          // [1] temperature in degrees Celsius, [2] altitude in metres
int32_t disp[2];           // [0] temperature x 10000, [1] altitude x 10000

namespace {

constexpr uint32_t kClockConfig = 0x01C00540u;  // PLL from the 16 MHz crystal, /4: 50 MHz
constexpr uint32_t kLedPort = GPIO_PORTF_BASE;
constexpr uint8_t kLedPin = GPIO_PIN_2;
constexpr uint32_t kSettlingDelay = 2000000u;  // SysCtlDelay turns, 0.12 s at 50 MHz

// Escape, "[H" (cursor home), then the two display values.
constexpr char kValueLine[] = "\x1B[H0;0 value=%d %d ";
static_assert(sizeof(kValueLine) == 20u, "the value line's format is 19 bytes");

}  // namespace

extern "C" void Timer1IntHandler(void) {
    rom::TimerIntClear(TIMER1_BASE, TIMER_TIMA_TIMEOUT);  // first: acknowledge
    GPIOPinWrite(kLedPort, kLedPin, kLedPin);
}

int main() {
    rom::FPULazyStackingEnable();
    rom::FPUEnable();
    rom::SysCtlClockSet(kClockConfig);
    rom::SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOF);
    rom::GPIOPinTypeGPIOOutput(kLedPort, kLedPin);
    ConfigureUART();
    UARTprintf("test");
    i2c_setup();
    TIMER1_SETUP();

    // The last bring-up result, in memory for a debugger; nothing reads it.
    int16_t k = 0;
    i2c_read(altimeter::kBusAddress, altimeter::kRegIdentity, &k);
    UARTprintf("test\n");
    k = static_cast<int16_t>(
        i2c_write(altimeter::kBusAddress, altimeter::kRegControl1, altimeter::kControl1Value));
    k = static_cast<int16_t>(
        i2c_write(altimeter::kBusAddress, altimeter::kRegControl2, altimeter::kControl2Value));
    i2c_read(altimeter::kBusAddress, altimeter::kRegControl1, &k);
    i2c_read(altimeter::kBusAddress, altimeter::kRegControl2, &k);
    SysCtlDelay(kSettlingDelay);

    for (;;) {
        i2c_multi_read(altimeter::kBusAddress, altimeter::kRegStatus, altimeter::kBurstRepeat, data);
        norvale::decode(data, convert, disp);
        UARTprintf(kValueLine, disp[0], disp[1]);
        GPIOPinWrite(kLedPort, kLedPin, 0u);
    }
}
