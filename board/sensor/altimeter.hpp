// The altimeter sensor on the I2C bus (7-bit address 0x60).
//
// Registers (256 bytes, all 0 at power-up):
//   0x00  status (the same as 0x06)
//   0x01  altitude bits 19..12   \  20-bit two's-complement count of
//   0x02  altitude bits 11..4     > sixteenths of a metre
//   0x03  altitude bits 3..0 in the upper nibble
//   0x04  temperature, whole degrees C (unsigned)
//   0x05  temperature sixteenths in the upper nibble
//   0x06  status: bit 1 new temperature, bit 2 new altitude, bit 3 either;
//         bit 5 / bit 6 / bit 7 the same for a sample overwritten before it
//         was read. Reading 0x01 clears bits 2 and 6, reading 0x04 bits 1 and
//         5 (bits 3 and 7 follow).
//   0x0C  identity (kIdentity)
//   0x26  control 1: bit 0 set = active (sampling), clear = standby
//   0x27  control 2
// Registers 0x00..0x06 and 0x0C are read-only: a write to them is
// acknowledged and dropped. Every other register stores what is written.
//
// Register pointer: the first byte of a write transaction sets it; each
// further byte is stored at the pointer, which then advances (wrapping at
// 0xFF). Each byte read comes from the pointer, which then advances. A STOP
// returns the pointer to 0x00; a repeated START keeps it.
//
// Sampling: while active, a sample is latched from the scenario every
// sample period, the first one period after the sensor became active. In
// standby the sample registers keep their last values. A sample that comes
// due while a bus transaction is under way, from its START (before any
// address byte) to its STOP, lands at the STOP.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/clock.hpp"
#include "core/kit.hpp"
#include "i2c/bus.hpp"
#include "i2c/bus_device.hpp"
#include "scenario/scenario.hpp"

namespace board {

class Altimeter final : public BusDevice {
public:
    static constexpr std::uint8_t kAddress = 0x60;
    static constexpr std::uint8_t kIdentity = 0xA6;

    static constexpr std::uint8_t kStatus = 0x00;
    static constexpr std::uint8_t kAltitudeMsb = 0x01;
    static constexpr std::uint8_t kTemperatureMsb = 0x04;
    static constexpr std::uint8_t kDataStatus = 0x06;
    static constexpr std::uint8_t kWhoAmI = 0x0C;
    static constexpr std::uint8_t kControl1 = 0x26;
    static constexpr std::uint8_t kControl2 = 0x27;

    static constexpr std::uint8_t kTemperatureReady = 0x02;
    static constexpr std::uint8_t kAltitudeReady = 0x04;
    static constexpr std::uint8_t kDataReady = 0x08;
    static constexpr std::uint8_t kTemperatureOverwrite = 0x20;
    static constexpr std::uint8_t kAltitudeOverwrite = 0x40;
    static constexpr std::uint8_t kDataOverwrite = 0x80;

    // One data byte the sensor received at a register.
    struct RegisterWrite {
        Picos when;
        std::uint8_t reg;
        std::uint8_t value;
        bool stored;  // false for a read-only register
        bool operator==(const RegisterWrite&) const = default;
    };

    // The scenario is copied; the sensor starts powered up (in standby).
    Altimeter(Clock& clock, const Scenario& scenario);
    Altimeter(const Altimeter&) = delete;
    Altimeter& operator=(const Altimeter&) = delete;
    ~Altimeter() override;

    // Power-up state: registers 0 (identity excepted), pointer 0, standby.
    void power_up();
    // Every field of the sensor's state, once, with the log of writes (the
    // scenario excepted: it is given).
    void visit_state(StateVisitor& v) override;
    // Control registers 1 and 2 and the samples latched so far.
    [[nodiscard]] nlohmann::json summary() const override;

    // The sample registers 0x01..0x05 for an altitude and a temperature:
    //   - altitude: metres x 16 rounded to the nearest integer (halves away
    //     from zero), as a 20-bit two's-complement count: 0x01 = bits 19..12,
    //     0x02 = bits 11..4, upper nibble of 0x03 = bits 3..0;
    //   - temperature: degrees C x 16 rounded the same way, 0..4095: 0x04 =
    //     whole degrees, upper nibble of 0x05 = sixteenths;
    //   - the lower nibbles of 0x03 and 0x05 are 0.
    [[nodiscard]] static std::array<std::uint8_t, 5> encode(double metres, double celsius);
    // Latches a sample now, as the sampling does: its registers and the
    // data-ready (and overwrite) status bits.
    void set_measurement(double metres, double celsius);
    void set_sample_bytes(const std::array<std::uint8_t, 5>& bytes);
    void set_scenario(const Scenario& scenario);

    // I2cTarget
    void bus_start() override;
    bool start(bool read) override;
    bool send(std::uint8_t byte) override;
    std::uint8_t recv() override;
    void master_ack(bool ack) override;
    void stop() override;

    // ---- observation ----
    [[nodiscard]] std::uint8_t reg(std::uint8_t r) const { return regs_[r]; }
    [[nodiscard]] std::uint8_t pointer() const { return pointer_; }
    [[nodiscard]] bool active() const { return (regs_[kControl1] & 1u) != 0; }
    [[nodiscard]] const std::vector<RegisterWrite>& writes() const { return writes_; }
    [[nodiscard]] unsigned samples_latched() const { return samples_; }
    [[nodiscard]] Picos last_sample_time() const { return last_sample_; }

private:
    static bool read_only(std::uint8_t r);
    void store(std::uint8_t r, std::uint8_t value);
    void on_control1(std::uint8_t old_value, std::uint8_t new_value);
    void latch_sample();
    void apply_sample(Picos due);
    void set_status(std::uint8_t s);

    Clock& clock_;
    Scenario scenario_;
    std::array<std::uint8_t, 256> regs_{};
    std::uint8_t pointer_ = 0;
    bool reading_ = false;
    bool in_transaction_ = false;  // between START and STOP
    bool latch_pending_ = false;   // a sample came due during a transaction,
    Picos latch_due_ = 0;          //   at this time
    bool expect_pointer_ = false;
    Event sample_;
    unsigned samples_ = 0;
    Picos last_sample_ = 0;
    std::vector<RegisterWrite> writes_;
};

}  // namespace board
