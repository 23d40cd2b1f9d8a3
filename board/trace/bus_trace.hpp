// A text trace of the I2C bus: one line per bus step, in time order.
//
// Each line starts with the step's start time in seconds (nine decimals,
// format_time) and one blank, then:
//   START                          a START condition
//   RESTART                        a repeated START
//   ADDR 0x60 W ACK (0xC0)         address byte: 7-bit address, W (write) or
//                                  R (read), ACK or NACK, the raw byte
//   DATA 0x26 ACK                  data byte and its ninth bit: ACK or NACK
//                                  (the device's for a byte the controller
//                                  writes, the controller's for a byte it reads)
//   STOP                           a STOP condition
//   ARBITRATION LOST 0xC0          the controller lost the bus while sending
//                                  this byte
//   SDA STUCK LOW                  SDA held low for good from this time
//   RESET                          the microcontroller was reset (a debugger's
//                                  reset): the controller's part of the bus
//                                  starts afresh from here
// An address or data byte during which a device held SCL low ends with
// " STRETCH <seconds>", e.g. "DATA 0x26 ACK STRETCH 0.000050000".
//
// Example (an i2c_read of register 0x0C at address 0x60, 100 kbit/s):
//   0.104000000 START
//   0.104010000 ADDR 0x60 W ACK (0xC0)
//   0.104100000 DATA 0x0C ACK
//   0.104190000 RESTART
//   0.104200000 ADDR 0x60 R ACK (0xC1)
//   0.104290000 DATA 0xA6 NACK
//   0.104380000 STOP
#pragma once

#include <string>

#include "i2c/bus.hpp"
#include "trace/output_file.hpp"

namespace board {

class BusTrace {
public:
    // Opens (truncates) the file; throws OutputError if it cannot.
    explicit BusTrace(const std::string& path);
    // Opens the file and subscribes to the bus at once.
    BusTrace(const std::string& path, I2cBus& bus);
    BusTrace(const BusTrace&) = delete;
    BusTrace& operator=(const BusTrace&) = delete;
    ~BusTrace();

    // Subscribes to a bus (one at a time); the trace unsubscribes itself
    // when it is destroyed, so it may die before the bus.
    void attach(I2cBus& bus);
    void detach();
    // Hands the lines so far to the file; close() also closes it. Both throw
    // OutputError naming the file if a write has failed.
    void flush();
    void close();
    // False once a write to the file has failed.
    [[nodiscard]] bool good() const { return out_.good(); }

    // Lines are not written while the gate is shut.
    void set_gate(ReplayGate gate) { gate_ = gate; }

    // A "<time> RESET" line: the microcontroller was reset at `when`.
    void mark_reset(Picos when);

    // The line for one event, without the line end.
    [[nodiscard]] static std::string format(const BusEvent& ev);

private:
    void on_event(const BusEvent& ev);

    OutputFile out_;
    I2cBus* bus_ = nullptr;  // not owned
    I2cBus::ListenerId listener_ = 0;
    ReplayGate gate_;
    std::string line_;  // the event being written, its storage kept
};

}  // namespace board
