// Peripheral kit: I2C master.
#pragma once

#include <stdint.h>

#define I2C1_BASE 0x40021000u

// Command codes for I2CMasterControl (bits: 0x01 run, 0x02 start, 0x04 stop,
// 0x08 acknowledge).
#define I2C_MASTER_CMD_SINGLE_SEND          0x00000007u
#define I2C_MASTER_CMD_BURST_SEND_START     0x00000003u
#define I2C_MASTER_CMD_BURST_SEND_FINISH    0x00000005u
#define I2C_MASTER_CMD_BURST_RECEIVE_START  0x0000000Bu
#define I2C_MASTER_CMD_BURST_RECEIVE_CONT   0x00000009u

// Error status bits returned by I2CMasterErr.
#define I2C_MASTER_ERR_NONE     0x00u
#define I2C_MASTER_ERR_ADDR_ACK 0x04u
#define I2C_MASTER_ERR_DATA_ACK 0x08u
#define I2C_MASTER_ERR_ARB_LOST 0x10u

extern "C" {

// Turns the master function on (other configuration bits kept) and sets the timer
// period for 100 kbit/s (400 kbit/s when bFast) from the controller's clock.
void I2CMasterInitExpClk(uint32_t ui32Base, uint32_t ui32I2CClk, bool bFast);

// Slave address register = address << 1 | direction (1 = receive).
void I2CMasterSlaveAddrSet(uint32_t ui32Base, uint8_t ui8SlaveAddr, bool bReceive);

// Loads the byte that the next transmit sends.
void I2CMasterDataPut(uint32_t ui32Base, uint8_t ui8Data);

// Writes a command code into the control register.
void I2CMasterControl(uint32_t ui32Base, uint32_t ui32Cmd);

// True while the controller's busy flag is set.
bool I2CMasterBusy(uint32_t ui32Base);

// 0 while busy or without error; otherwise the status masked with 0x1C
// (address not acknowledged, data not acknowledged, arbitration lost).
uint32_t I2CMasterErr(uint32_t ui32Base);

// The data register: the last byte received.
uint32_t I2CMasterDataGet(uint32_t ui32Base);

}  // extern "C"
