// Peripheral kit: I2C master.
#include "kit/i2c.hpp"

#include "kit/clock_math.hpp"
#include "kit/hw.hpp"

using namespace kit::hw;

// Drives an I2C master through its memory-mapped registers at the base address passed in, keeping
// no state here. For a send, the slave address and data are loaded before I2CMasterControl starts
// the transfer; the caller then polls I2CMasterBusy before reading the error or the received byte.
extern "C" void I2CMasterInitExpClk(uint32_t ui32Base, uint32_t ui32I2CClk, bool bFast) {
    reg(ui32Base + I2C_O_MCR) |= I2C_MCR_MFE;
    reg(ui32Base + I2C_O_MTPR) = kit::clock::i2c_timer_period(ui32I2CClk, bFast) & 0x7Fu;
}

extern "C" void I2CMasterSlaveAddrSet(uint32_t ui32Base, uint8_t ui8SlaveAddr, bool bReceive) {
    reg(ui32Base + I2C_O_MSA) = (static_cast<uint32_t>(ui8SlaveAddr) << 1) | (bReceive ? 1u : 0u);
}

extern "C" void I2CMasterDataPut(uint32_t ui32Base, uint8_t ui8Data) {
    reg(ui32Base + I2C_O_MDR) = ui8Data;
}

extern "C" void I2CMasterControl(uint32_t ui32Base, uint32_t ui32Cmd) {
    reg(ui32Base + I2C_O_MCS) = ui32Cmd;
}

extern "C" bool I2CMasterBusy(uint32_t ui32Base) {
    return (reg(ui32Base + I2C_O_MCS) & I2C_MCS_BUSY) != 0u;
}

extern "C" uint32_t I2CMasterErr(uint32_t ui32Base) {
    const uint32_t status = reg(ui32Base + I2C_O_MCS);
    if ((status & I2C_MCS_BUSY) != 0u) {
        return I2C_MASTER_ERR_NONE;
    }
    if ((status & (I2C_MCS_ERROR | I2C_MCS_ARBLST)) != 0u) {
        // ERROR selects this path but is not returned, so the caller gets just the cause bits.
        return status & (I2C_MCS_ADRACK | I2C_MCS_DATACK | I2C_MCS_ARBLST);
    }
    return I2C_MASTER_ERR_NONE;
}

extern "C" uint32_t I2CMasterDataGet(uint32_t ui32Base) {
    return reg(ui32Base + I2C_O_MDR);
}
