// The microcontroller's I2C controller in master mode (I2C1 at 0x40021000),
// driving the board's I2C bus.
//
// Registers (offsets from the block base):
//   0x000 MSA   bits 7:1 target address, bit 0 R/S (1 = receive)
//   0x004 MCS   read: 0 BUSY, 1 ERROR, 2 ADRACK, 3 DATACK, 4 ARBLST, 5 IDLE,
//               6 BUSBSY, 7 CLKTO (never set); write: 0 RUN, 1 START,
//               2 STOP, 3 ACK, 4 HS (no high-speed mode: ignored)
//   0x008 MDR   the byte to send; a received byte replaces it
//   0x00C MTPR  bits 6:0 TPR: SCL period = 20 x (1 + TPR) system clocks
//   0x010 MIMR, 0x014 MRIS, 0x018 MMIS, 0x01C MICR: bit 0 is raised at the
//               end of every command (no interrupt line is wired: the
//               firmware polls)
//   0x020 MCR   0 LPBK (not modelled), 4 MFE, 5 SFE, 6 GFE (stored)
//   0x02C MBMON bit 0 SCL, bit 1 SDA (the bus levels after the last step)
//   0xFC0 PP, 0xFC4 PC: 0
//
// Commands (a store to MCS, only while MCR.MFE = 1):
//   - stored while BUSY = 1: ignored (counted by ignored_commands());
//   - RUN and START: a START (a repeated START while holding the bus), the
//     address byte from MSA, then one data byte in MSA's direction: MDR's
//     byte sent, or a byte received and acknowledged when ACK is set; then
//     a STOP if STOP is set, else the controller keeps holding the bus in
//     that direction;
//   - RUN without START while holding the bus: one data byte in the
//     direction of the last address, then a STOP if STOP is set;
//   - STOP without RUN while holding the bus: a STOP only;
//   - anything else (any command without START while idle): nothing; BUSY
//     does not rise.
// The command takes MSA's and MDR's values when it is stored. BUSY is 1 from
// the store until its last bus step ends; BUSBSY from a START until its STOP
// ends; IDLE = not holding the bus and not BUSY; ERROR = ADRACK or DATACK.
// A command with START clears ADRACK, DATACK and ARBLST; one with RUN only
// clears DATACK.
//   - address not acknowledged: ADRACK; the command's data byte is dropped,
//     its STOP still sent; MDR keeps its value. Later commands while holding
//     the bus still run: a receive clocks in 0xFF, a transmit gets DATACK.
//   - data byte not acknowledged: DATACK.
//   - arbitration lost: ARBLST; the controller no longer holds the bus and
//     sends no STOP; BUSBSY falls when the lost byte ends.
//   - SDA stuck low: the step never completes, BUSY stays 1 for good.
// A received byte is in MDR when its command finishes.
//
// Pins: the controller reaches the bus only while PA6 and PA7 both select its
// function (PCTL 3, AFSEL and DEN set). Otherwise it runs its commands with
// the same timing on lines that nobody else sees: every address goes
// unacknowledged, a transmit is not acknowledged, a receive reads 0xFF, and
// nothing appears on the bus; MBMON then reads 3.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/device.hpp"
#include "i2c/bus.hpp"

namespace board {

class BuildContext;
struct BlockEntry;

class I2cMaster final : public Device {
public:
    static constexpr std::uint32_t kMsa = 0x000, kMcs = 0x004, kMdr = 0x008, kMtpr = 0x00C;
    static constexpr std::uint32_t kMimr = 0x010, kMris = 0x014, kMmis = 0x018, kMicr = 0x01C;
    static constexpr std::uint32_t kMcr = 0x020, kMbmon = 0x02C, kPp = 0xFC0, kPc = 0xFC4;

    // MCS as read.
    static constexpr std::uint32_t kBusy = 0x01, kError = 0x02, kAdrAck = 0x04, kDatAck = 0x08;
    static constexpr std::uint32_t kArbLst = 0x10, kIdle = 0x20, kBusBsy = 0x40, kClkTo = 0x80;
    // MCS as written.
    static constexpr std::uint32_t kRun = 0x01, kStart = 0x02, kStop = 0x04, kAck = 0x08, kHs = 0x10;
    static constexpr std::uint32_t kMfe = 0x10;

    // The controller reaches `bus` through scl/sda of `port` given to `function`.
    I2cMaster(Clock& clock, I2cBus& bus, const PinMux& port, unsigned scl_pin = 6, unsigned sda_pin = 7,
              unsigned function = 3, std::string name = "i2c1");
    // Built from the platform table (pins: SCL, SDA).
    I2cMaster(BuildContext& context, const BlockEntry& entry);

    [[nodiscard]] std::string_view name() const override { return name_; }
    void reset() override;
    [[nodiscard]] std::span<const Register> registers() const override { return register_table(); }
    // The register table, the same for every instance.
    [[nodiscard]] static std::span<const Register> register_table();
    // Every register holds still between events and writes.
    void visit_state(StateVisitor& v) override;

    // ---- observation for tests and the board ----
    [[nodiscard]] unsigned tpr() const { return mtpr_ & 0x7Fu; }
    [[nodiscard]] bool master_enabled() const { return (mcr_ & kMfe) != 0; }
    [[nodiscard]] unsigned ignored_commands() const { return ignored_; }
    [[nodiscard]] std::uint32_t status() const;  // MCS as read
    [[nodiscard]] bool busy() const { return busy_; }
    [[nodiscard]] bool holding() const { return holding_; }
    [[nodiscard]] bool pins_routed() const;
    [[nodiscard]] Picos scl_period() const;

private:
    enum class Step : std::uint8_t { Start, Address, Transmit, Receive, Stop };
    struct Run {
        std::array<Step, 4> steps{};
        std::size_t count = 0;
        std::size_t next = 0;
        std::uint8_t address = 0;  // MSA at the store
        std::uint8_t data = 0;     // MDR at the store
        bool ack = false;
        bool received = false;
        std::uint8_t byte = 0;
        bool release = false;      // the bus is let go when the run ends
        void add(Step s) { steps[count++] = s; }
    };

    // Register callbacks.
    void store_mcs(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);
    [[nodiscard]] std::uint32_t peek_mmis() const { return mris_ & mimr_; }
    [[nodiscard]] std::uint32_t peek_mbmon() const;

    void command(std::uint32_t cmd);
    void step();
    void finish();
    void schedule(Picos when, bool last);
    void on_step_end();

    Clock& clock_;
    I2cBus& bus_;
    const PinMux& port_;
    unsigned scl_pin_, sda_pin_, function_;
    std::string name_;

    std::uint32_t msa_ = 0, mdr_ = 0, mtpr_ = 0, mimr_ = 0, mris_ = 0, mcr_ = 0;
    bool busy_ = false, holding_ = false, receiving_ = false, busbsy_ = false;
    bool adrack_ = false, datack_ = false, arblst_ = false;
    unsigned ignored_ = 0;
    Run run_;
    bool last_step_ = false;  // the pending step end finishes the command
    Event step_end_;
};

}  // namespace board
