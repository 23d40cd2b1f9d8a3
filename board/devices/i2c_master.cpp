#include "devices/i2c_master.hpp"

namespace board {

namespace {

std::uint32_t size_mask(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1u; }

std::uint8_t merge(std::uint32_t old_value, std::uint32_t value, std::uint32_t mask) {
    return static_cast<std::uint8_t>((old_value & ~mask) | (value & mask));
}

}  // namespace

I2cMaster::I2cMaster(Clock& clock, I2cBus& bus, const PinMux& port_a, unsigned scl_pin, unsigned sda_pin,
                     unsigned function)
    : clock_(clock), bus_(bus), port_a_(port_a), scl_pin_(scl_pin), sda_pin_(sda_pin), function_(function) {
    reset();
}

I2cMaster::~I2cMaster() { clock_.cancel(event_); }

void I2cMaster::reset() {
    clock_.cancel(event_);
    event_ = 0;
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
    return port_a_.pin_function(scl_pin_) == function_ && port_a_.pin_function(sda_pin_) == function_;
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

std::uint32_t I2cMaster::reg_read(std::uint32_t offset) const {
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

std::uint32_t I2cMaster::read(std::uint32_t offset, unsigned size) {
    const unsigned shift = 8 * (offset & 3u);
    return (reg_read(offset & ~3u) >> shift) & size_mask(size);
}

void I2cMaster::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    const unsigned shift = 8 * (offset & 3u);
    const std::uint32_t mask = size_mask(size) << shift;
    const std::uint32_t v = value << shift;
    switch (offset & ~3u) {
        case kMsa: msa_ = merge(msa_, v, mask); break;
        case kMcs:
            if ((mask & 0xFFu) != 0) command(v & mask & 0x1Fu);
            break;
        case kMdr: mdr_ = merge(mdr_, v, mask); break;
        case kMtpr: mtpr_ = merge(mtpr_, v, mask) & 0x7Fu; break;
        case kMimr: mimr_ = merge(mimr_, v, mask) & 0x03u; break;
        case kMicr: mris_ = static_cast<std::uint8_t>(mris_ & ~(v & mask & 0x03u)); break;
        case kMcr: mcr_ = merge(mcr_, v, mask) & 0x71u; break;
        default: break;  // read-only or unused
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
    event_ = clock_.at(when, [this, last] {
        event_ = 0;
        if (last) {
            finish();
        } else {
            step();
        }
    });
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
