/*
 * Turns each command stored in MCS into a short list of bus steps and plays it out in simulated
 * time. command() copies the address and data into run_ and starts step(), which asks the bus for
 * the outcome of one step and schedules step_end_ at its end; that event leads to the next step or
 * to finish(). busy_ covers one command, while holding_ and receiving_ last between commands and
 * decide what a command without START may do. With the pins not routed, step() makes up outcomes
 * with the same timing and leaves the bus alone.
 */
#include "devices/i2c_master.hpp"

#include <array>

#include "devices/gpio.hpp"
#include "core/build.hpp"

namespace board {

namespace {

// The index is the bit number; the 24 entries without a name are null pointers.
constexpr std::array<const char*, 32> kMcsBits = {"BUSY", "ERROR", "ADRACK", "DATACK", "ARBLST", "IDLE", "BUSBSY", "CLKTO"};
constexpr std::array<const char*, 32> kMbmonBits = {"SCL", "SDA"};

using McsCommand = Field<0, 5>;  // RUN, START, STOP, ACK, HS

}  // namespace

I2cMaster::I2cMaster(Clock& clock, I2cBus& bus, const PinMux& port, unsigned scl_pin, unsigned sda_pin,
                     unsigned function, std::string name)
    : Device(clock), clock_(clock), bus_(bus), port_(port), scl_pin_(scl_pin), sda_pin_(sda_pin), function_(function),
      name_(std::move(name)), step_end_(clock, [](void* self) { static_cast<I2cMaster*>(self)->on_step_end(); }, this) {
    // Needed for register values that differ from the member initialisers: mtpr_ starts at 0, but
    // MTPR resets to 1.
    reset();
}

// The table lists SCL first, then SDA. The function number comes from the SCL entry alone and is
// required of both pins.
I2cMaster::I2cMaster(BuildContext& context, const BlockEntry& entry)
    : I2cMaster(context.clock(), context.i2c_bus(entry.instance), context.gpio(entry.pins[0].port), entry.pins[0].pin,
                entry.pins[1].pin, entry.pins[0].function, std::string(entry.name)) {}

std::span<const Register> I2cMaster::register_table() {
    // MICR has no storage of its own: its entry points at mris_, so storing a 1 there clears the
    // MRIS bit.
    static constexpr Register kRegisters[] = {
        {.offset = kMsa, .name = "MSA", .writable = 0xFFu, .field = reg_field(&I2cMaster::msa_)},
        // Read: the status; a store is a command (its lane 0).
        {.offset = kMcs, .name = "MCS", .bits = kMcsBits.data(), .reset = kIdle, .writable = McsCommand::mask,
         .peek = reg_peek<&I2cMaster::status>(), .write = reg_write<&I2cMaster::store_mcs>()},
        {.offset = kMdr, .name = "MDR", .writable = 0xFFu, .field = reg_field(&I2cMaster::mdr_)},
        {.offset = kMtpr, .name = "MTPR", .reset = 1, .writable = Field<0, 7>::mask, .field = reg_field(&I2cMaster::mtpr_)},
        {.offset = kMimr, .name = "MIMR", .writable = Field<0, 2>::mask, .field = reg_field(&I2cMaster::mimr_)},
        {.offset = kMris, .name = "MRIS", .access = Access::ReadOnly, .field = reg_field(&I2cMaster::mris_)},
        {.offset = kMmis, .name = "MMIS", .access = Access::ReadOnly, .peek = reg_peek<&I2cMaster::peek_mmis>()},
        {.offset = kMicr, .name = "MICR", .access = Access::WriteOnly, .store = Store::Lanes, .writable = 0,
         .w1c = Field<0, 2>::mask, .field = reg_field(&I2cMaster::mris_)},
        // LPBK, MFE, SFE, GFE
        {.offset = kMcr, .name = "MCR", .writable = 0x71u, .field = reg_field(&I2cMaster::mcr_)},
        // The lines read high while the pins are not given to the controller.
        {.offset = kMbmon, .name = "MBMON", .access = Access::ReadOnly, .bits = kMbmonBits.data(), .reset = 3,
         .peek = reg_peek<&I2cMaster::peek_mbmon>()},
        {.offset = kPp, .name = "PP", .access = Access::ReadOnly},
        {.offset = kPc, .name = "PC"},  // not modelled: reads 0, stores dropped
    };
    return kRegisters;
}

// run_, last_step_ and step_end_ belong together: the pending event means nothing without the step
// list and the flag that says whether it ends the command.
void I2cMaster::visit_state(StateVisitor& v) {
    visit_registers(v);
    v("busy", busy_);
    v("holding", holding_);
    v("receiving", receiving_);
    v("busbsy", busbsy_);
    v("adrack", adrack_);
    v("datack", datack_);
    v("arblst", arblst_);
    v("ignored", ignored_);
    v("run", run_);
    v("last_step", last_step_);
    v("step_end", step_end_);
}

void I2cMaster::reset() {
    // A step end left pending would run against the cleared run_ and touch the bus or raise MRIS
    // after the reset.
    step_end_.cancel();
    // Must come before holding_ is cleared, as that flag tells whether there is a bus to let go.
    if (holding_ && pins_routed()) bus_.release(clock_.now());
    reset_registers();
    busy_ = holding_ = receiving_ = busbsy_ = false;
    adrack_ = datack_ = arblst_ = false;
    ignored_ = 0;
    run_ = Run{};
}

// Asked again at every step, so a pin change during a command counts from its next step.
bool I2cMaster::pins_routed() const {
    return port_.pin_function(scl_pin_) == function_ && port_.pin_function(sda_pin_) == function_;
}

// With TPR 24 and a 20,000 ps cycle: 20 x 25 = 500 cycles, or 10 us per SCL period (100 kbit/s).
Picos I2cMaster::scl_period() const { return clock_.cycles_to_ps(20ULL * (1 + tpr())); }

std::uint32_t I2cMaster::status() const {
    std::uint32_t s = 0;
    if (busy_) s |= kBusy;
    // ARBLST does not set ERROR, so a caller has to test it separately.
    if (adrack_ || datack_) s |= kError;
    if (adrack_) s |= kAdrAck;
    if (datack_) s |= kDatAck;
    if (arblst_) s |= kArbLst;
    if (!holding_ && !busy_) s |= kIdle;
    if (busbsy_) s |= kBusBsy;
    return s;
}

std::uint32_t I2cMaster::peek_mbmon() const {
    if (!pins_routed()) return 3;
    return (bus_.scl_level() ? 1u : 0u) | (bus_.sda_level() ? 2u : 0u);
}

void I2cMaster::store_mcs(std::uint32_t /*offset*/, std::uint32_t value, std::uint32_t lanes) {
    if ((lanes & 0xFFu) != 0) command(McsCommand::extract(value));
}

void I2cMaster::command(std::uint32_t cmd) {
    // Tested before busy_, so a store with the master function off is not counted as ignored.
    if (!master_enabled()) return;
    if (busy_) {
        ++ignored_;
        return;
    }
    const bool run = (cmd & kRun) != 0, start = (cmd & kStart) != 0, stop = (cmd & kStop) != 0;
    Run r;
    r.address = static_cast<std::uint8_t>(msa_);
    r.data = static_cast<std::uint8_t>(mdr_);
    r.ack = (cmd & kAck) != 0;
    if (run && start) {
        adrack_ = datack_ = arblst_ = false;
        r.add(Step::Start);
        r.add(Step::Address);
        r.add((msa_ & 1u) != 0 ? Step::Receive : Step::Transmit);
        // The longest command, START, address, data and STOP, fills the four entries of Run::steps
        // exactly.
        if (stop) r.add(Step::Stop);
    } else if (!holding_) {
        return;  // idle: nothing happens without START
    } else if (run) {
        // Only DATACK is cleared; after an unacknowledged address ERROR therefore stays set until
        // the next START.
        datack_ = false;
        // The direction is that of the last address sent, even if MSA has been rewritten since.
        r.add(receiving_ ? Step::Receive : Step::Transmit);
        if (stop) r.add(Step::Stop);
    } else if (stop) {
        r.add(Step::Stop);
    } else {
        return;
    }
    busy_ = true;
    run_ = r;
    step();
}

void I2cMaster::schedule(Picos when, bool last) {
    last_step_ = last;
    step_end_.at(when);
}

void I2cMaster::on_step_end() {
    if (last_step_) {
        finish();
    } else {
        step();
    }
}

void I2cMaster::step() {
    const Picos now = clock_.now();
    const Picos period = scl_period();
    const bool routed = pins_routed();
    // The index moves on before the step runs, so that the cases below can overwrite it to skip
    // steps.
    const Step s = run_.steps[run_.next++];
    BusOutcome out;
    switch (s) {
        case Step::Start:
            busbsy_ = true;
            holding_ = true;
            receiving_ = (run_.address & 1u) != 0;
            out = routed ? bus_.start(now, period) : BusOutcome{now + period, true};
            break;
        case Step::Address:
            out = routed ? bus_.address(now, period, run_.address) : BusOutcome{now + 9 * period, false};
            if (out.completes() && !out.arbitration_lost && !out.ack) {
                adrack_ = true;
                // The data byte is dropped; a STOP still goes out.
                run_.next = run_.count;
                // For START, address, receive, STOP this sets next to 3, the STOP. Without a STOP
                // next equals count, so the command ends after the address with the bus still
                // held.
                for (std::size_t i = 0; i < run_.count; ++i) {
                    if (run_.steps[i] == Step::Stop) run_.next = i;
                }
            }
            break;
        case Step::Transmit:
            out = routed ? bus_.write(now, period, run_.data) : BusOutcome{now + 9 * period, false};
            if (out.completes() && !out.arbitration_lost && !out.ack) datack_ = true;
            break;
        case Step::Receive:
            out = routed ? bus_.read(now, period, run_.ack) : BusOutcome{now + 9 * period, run_.ack, 0xFF};
            // Set only when a receive step really runs, so a dropped data byte leaves MDR alone in
            // finish().
            run_.received = true;
            run_.byte = out.byte;
            break;
        case Step::Stop:
            out = routed ? bus_.stop(now, period) : BusOutcome{now + period, true};
            run_.release = true;
            break;
    }
    // No event is scheduled, so finish() is not reached and command() turns away further stores
    // until reset().
    if (!out.completes()) return;  // SDA stuck low: the command never ends
    if (out.arbitration_lost) {
        arblst_ = true;
        // IDLE still reads 0 here because busy_ stays set until finish().
        holding_ = false;
        run_.release = true;
        run_.next = run_.count;
    }
    // Evaluated after the changes to next above, so a shortened command finishes at the end of
    // this step.
    schedule(out.end, run_.next >= run_.count);
}

void I2cMaster::finish() {
    busy_ = false;
    // Overwrites whatever the firmware stored in MDR while the command ran.
    if (run_.received) mdr_ = run_.byte;
    if (run_.release) {
        holding_ = false;
        busbsy_ = false;
    }
    mris_ |= 1u;  // the command is done
}

}  // namespace board
