// kestrum: the I2C access unit. I2C1 as the single bus master, polled, on PA6
// (clock) and PA7 (data, open-drain) at 100 kbit/s.
//
// Every transfer first waits for the controller to be idle (a command stored
// while it is busy would be ignored). The waits have no limit.
#pragma once

#include <stdint.h>

extern "C" {

// Clocks port A and I2C1, hands PA6 and PA7 to I2C1 and turns the master on at
// 100 kbit/s from the current system clock; ends with a 10000-turn delay. Once,
// after the system clock is set and before any transfer.
void i2c_setup(void);

// Reads register `data` (low 8 bits) of device `addre`: start, address+write,
// register, repeated start, address+read, one unacknowledged byte, stop. The byte
// (0 to 255) is stored through `receive`. Reports nothing.
void i2c_read(uint8_t addre, uint32_t data, int16_t* receive);

// Writes the low 8 bits of `data` to register `reg` of device `address`: start,
// address+write, register, value, stop. Returns the I2C error status of the
// whole transaction, read after it has ended (the register phase's status if the
// controller lost arbitration there).
uint32_t i2c_write(uint8_t address, uint32_t reg, uint32_t data);

// Burst read into `tab`: start, address+read, one unacknowledged byte; repeated
// start, address+read, repeat + 1 acknowledged bytes into tab[0..repeat], one
// unacknowledged byte, stop. `data` (the register number) is loaded but never
// reaches the bus. tab[5] receives the status after byte 0 and every later
// non-zero status, besides byte 5 itself: the table needs max(repeat + 1, 6)
// elements.
void i2c_multi_read(uint8_t address, uint32_t data, uint32_t repeat, volatile int16_t* tab);

}  // extern "C"
