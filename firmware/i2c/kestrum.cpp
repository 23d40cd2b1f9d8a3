// kestrum: the I2C access unit.
#include "i2c/kestrum.hpp"

#include "kit/gpio.hpp"
#include "kit/i2c.hpp"
#include "kit/sysctl.hpp"

namespace {

constexpr uint32_t kI2c = I2C1_BASE;
constexpr uint32_t kSetupDelay = 10000u;  // SysCtlDelay turns at the end of i2c_setup

// Command codes as the unit issues them.
constexpr uint32_t kCmdStart        = 0x03u;  // run, start
constexpr uint32_t kCmdStartStop    = 0x07u;  // run, start, stop
constexpr uint32_t kCmdStartAck     = 0x0Bu;  // run, start, acknowledge
constexpr uint32_t kCmdContinueAck  = 0x09u;  // run, acknowledge
constexpr uint32_t kCmdFinish       = 0x05u;  // run, stop

// A transfer begins only on an idle controller.
void wait_idle() {
    while (I2CMasterBusy(kI2c)) {
    }
}

// The two-phase wait after a command: until the controller reports it running,
// then until it has finished.
void wait_command() {
    while (!I2CMasterBusy(kI2c)) {
    }
    while (I2CMasterBusy(kI2c)) {
    }
}

// Issues a command and waits for it to finish.
void run(uint32_t command) {
    I2CMasterControl(kI2c, command);
    wait_command();
}

// Received byte as the unit stores it: the low 16 bits of the data register.
int16_t received_byte() {
    return static_cast<int16_t>(I2CMasterDataGet(kI2c));
}

// Register phase of the single-register transfers: start, address+write, register.
void register_phase(uint8_t address, uint32_t reg) {
    wait_idle();
    I2CMasterSlaveAddrSet(kI2c, address, false);
    I2CMasterDataPut(kI2c, static_cast<uint8_t>(reg));
    run(kCmdStart);
}

}  // namespace

extern "C" void i2c_setup(void) {
    SysCtlPeripheralEnable(SYSCTL_PERIPH_GPIOA);
    GPIOPinTypeI2CSCL(GPIO_PORTA_BASE, GPIO_PIN_6);
    GPIOPinTypeI2C(GPIO_PORTA_BASE, GPIO_PIN_7);
    GPIOPinConfigure(GPIO_PA6_I2C1SCL);
    GPIOPinConfigure(GPIO_PA7_I2C1SDA);
    SysCtlPeripheralEnable(SYSCTL_PERIPH_I2C1);
    // The clock read stands between the clock enable and the first register access.
    const uint32_t clock = SysCtlClockGet();
    I2CMasterInitExpClk(kI2c, clock, false);
    SysCtlDelay(kSetupDelay);
}

extern "C" void i2c_read(uint8_t addre, uint32_t data, int16_t* receive) {
    register_phase(addre, data);
    I2CMasterSlaveAddrSet(kI2c, addre, true);
    run(kCmdStartStop);
    *receive = received_byte();
    // The stop went out with the read; on the idle controller this does nothing.
    I2CMasterControl(kI2c, kCmdFinish);
}

extern "C" uint32_t i2c_write(uint8_t address, uint32_t reg, uint32_t data) {
    register_phase(address, reg);
    const uint32_t register_status = I2CMasterErr(kI2c);
    I2CMasterDataPut(kI2c, static_cast<uint8_t>(data));
    I2CMasterControl(kI2c, kCmdFinish);
    if ((register_status & I2C_MASTER_ERR_ARB_LOST) != 0u) {
        // The controller no longer holds the bus: the value phase does not run
        // and there is nothing to wait for.
        return register_status;
    }
    wait_command();
    return I2CMasterErr(kI2c);
}

extern "C" void i2c_multi_read(uint8_t address, uint32_t data, uint32_t repeat,
                               volatile int16_t* tab) {
    wait_idle();
    // First phase, receive direction: one byte that is neither acknowledged nor
    // fetched; the register number in the data register is overwritten unsent.
    I2CMasterSlaveAddrSet(kI2c, address, true);
    I2CMasterDataPut(kI2c, static_cast<uint8_t>(data));
    run(kCmdStart);

    // Second phase: repeated start, address+read, byte 0 acknowledged.
    I2CMasterSlaveAddrSet(kI2c, address, true);
    run(kCmdStartAck);
    tab[0] = received_byte();
    tab[5] = static_cast<int16_t>(I2CMasterErr(kI2c));

    for (uint32_t i = 0u; i < repeat; ++i) {
        run(kCmdContinueAck);
        tab[i + 1u] = received_byte();
        const uint32_t status = I2CMasterErr(kI2c);
        if (status != 0u) {
            tab[5] = static_cast<int16_t>(status);
        }
    }

    // One more byte, not acknowledged, then stop; no wait.
    I2CMasterControl(kI2c, kCmdFinish);
}
