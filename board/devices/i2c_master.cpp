#include "devices/i2c_master.hpp"

#include <array>

#include "devices/gpio.hpp"
#include "platform.hpp"

namespace board {

namespace {

constexpr std::array<const char*, 32> kMcsBits = {"BUSY", "ERROR", "ADRACK", "DATACK", "ARBLST", "IDLE", "BUSBSY", "CLKTO"};
constexpr std::array<const char*, 32> kMbmonBits = {"SCL", "SDA"};

constexpr Register kRegisters[] = {
    {I2cMaster::kMsa, "MSA"},
    {I2cMaster::kMcs, "MCS", Access::ReadWrite, 1, Store::Merge, kMcsBits.data()},
    {I2cMaster::kMdr, "MDR"},
    {I2cMaster::kMtpr, "MTPR"},
    {I2cMaster::kMimr, "MIMR"},
    {I2cMaster::kMris, "MRIS", Access::ReadOnly},
    {I2cMaster::kMmis, "MMIS", Access::ReadOnly},
    {I2cMaster::kMicr, "MICR", Access::WriteOnly, 1, Store::Lanes},
    {I2cMaster::kMcr, "MCR"},
    {I2cMaster::kMbmon, "MBMON", Access::ReadOnly, 1, Store::Merge, kMbmonBits.data()},
    {I2cMaster::kPp, "PP", Access::ReadOnly},
    {I2cMaster::kPc, "PC"},
};

using MtprTpr = Field<0, 7>;
using McsCommand = Field<0, 5>;  // RUN, START, STOP, ACK, HS
using MimrBits = Field<0, 2>;
using McrBits = Field<0, 7>;
constexpr std::uint32_t kMcrStored = 0x71u;  // LPBK, MFE, SFE, GFE

}  // namespace

I2cMaster::I2cMaster(Clock& clock, I2cBus& bus, const PinMux& port, unsigned scl_pin, unsigned sda_pin,
                     unsigned function, std::string name)
    : Device(clock), clock_(clock), bus_(bus), port_(port), scl_pin_(scl_pin), sda_pin_(sda_pin), function_(function),
      name_(std::move(name)), step_end_(clock, [this] { on_step_end(); }) {
    reset();
}

I2cMaster::I2cMaster(BuildContext& context, const BlockEntry& entry)
    : I2cMaster(context.clock(), context.i2c_bus(entry.instance), context.gpio(entry.pins[0].port), entry.pins[0].pin,
                entry.pins[1].pin, entry.pins[0].function, std::string(entry.name)) {}

std::span<const Register> I2cMaster::register_table() { return kRegisters; }

void I2cMaster::visit_state(StateVisitor& v) {
    v("msa", msa_);
    v("mdr", mdr_);
    v("mtpr", mtpr_);
    v("mimr", mimr_);
    v("mris", mris_);
    v("mcr", mcr_);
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
    step_end_.cancel();
    if (holding_ && pins_routed()) bus_.release(clock_.now());
    msa_ = 0;
    mdr_ = 0;
    mtpr_ = 1;
    mimr_ = 0;
    mris_ = 0;
    mcr_ = 0;
    busy_ = holding_ = receiving_ = busbsy_ = false;
    adrack_ = datack_ = arblst_ = false;
    ignored_ = 0;
    run_ = Run{};
}

bool I2cMaster::pins_routed() const {
    return port_.pin_function(scl_pin_) == function_ && port_.pin_function(sda_pin_) == function_;
}

Picos I2cMaster::scl_period() const { return clock_.cycles_to_ps(20ULL * (1 + tpr())); }

std::uint32_t I2cMaster::status() const {
    std::uint32_t s = 0;
    if (busy_) s |= kBusy;
    if (adrack_ || datack_) s |= kError;
    if (adrack_) s |= kAdrAck;
    if (datack_) s |= kDatAck;
    if (arblst_) s |= kArbLst;
    if (!holding_ && !busy_) s |= kIdle;
    if (busbsy_) s |= kBusBsy;
    return s;
}

std::uint32_t I2cMaster::peek_reg(std::uint32_t offset) const {
    switch (offset) {
        case kMsa: return msa_;
        case kMcs: return status();
        case kMdr: return mdr_;
        case kMtpr: return tpr();
        case kMimr: return mimr_;
        case kMris: return mris_;
        case kMmis: return mris_ & mimr_;
        case kMcr: return mcr_;
        case kMbmon:
            if (!pins_routed()) return 3;
            return (bus_.scl_level() ? 1u : 0u) | (bus_.sda_level() ? 2u : 0u);
        default: return 0;  // PP, PC and unused offsets
    }
}

void I2cMaster::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes) {
    switch (offset) {
        case kMsa: msa_ = static_cast<std::uint8_t>(value); break;
        case kMcs:
            if ((lanes & 0xFFu) != 0) command(McsCommand::extract(value));
            break;
        case kMdr: mdr_ = static_cast<std::uint8_t>(value); break;
        case kMtpr: mtpr_ = static_cast<std::uint8_t>(MtprTpr::extract(value)); break;
        case kMimr: mimr_ = static_cast<std::uint8_t>(MimrBits::extract(value)); break;
        case kMicr: mris_ = static_cast<std::uint8_t>(mris_ & ~MimrBits::extract(value)); break;
        case kMcr: mcr_ = static_cast<std::uint8_t>(McrBits::extract(value) & kMcrStored); break;
        default: break;  // PC: not modelled
    }
}

void I2cMaster::command(std::uint32_t cmd) {
    if (!master_enabled()) return;
    if (busy_) {
        ++ignored_;
        return;
    }
    const bool run = (cmd & kRun) != 0, start = (cmd & kStart) != 0, stop = (cmd & kStop) != 0;
    Run r;
    r.address = msa_;
    r.data = mdr_;
    r.ack = (cmd & kAck) != 0;
    if (run && start) {
        adrack_ = datack_ = arblst_ = false;
        r.add(Step::Start);
        r.add(Step::Address);
        r.add((msa_ & 1u) != 0 ? Step::Receive : Step::Transmit);
        if (stop) r.add(Step::Stop);
    } else if (!holding_) {
        return;  // idle: nothing happens without START
    } else if (run) {
        datack_ = false;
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
            run_.received = true;
            run_.byte = out.byte;
            break;
        case Step::Stop:
            out = routed ? bus_.stop(now, period) : BusOutcome{now + period, true};
            run_.release = true;
            break;
    }
    if (!out.completes()) return;  // SDA stuck low: the command never ends
    if (out.arbitration_lost) {
        arblst_ = true;
        holding_ = false;
        run_.release = true;
        run_.next = run_.count;
    }
    schedule(out.end, run_.next >= run_.count);
}

void I2cMaster::finish() {
    busy_ = false;
    if (run_.received) mdr_ = run_.byte;
    if (run_.release) {
        holding_ = false;
        busbsy_ = false;
    }
    mris_ |= 1u;
}

}  // namespace board
