/*
 * Models the sensor as 256 register bytes and a pointer, driven from two sides. Bus calls move the
 * pointer, store or return bytes and mark when a transaction is open; a change of bit 0 in control
 * 1 starts or cancels a repeating clock event. That event takes the scenario's reading and writes
 * it to the sample registers, at once or, while a transaction is open, in stop(). Status changes
 * made by sampling and reading pass through set_status, which keeps the two status registers
 * equal.
 */
#include "sensor/altimeter.hpp"

#include <algorithm>
#include <cmath>

namespace board {

// The event's callback holds this, so the object must stay at one address. The clock is kept by
// reference and must outlive the sensor.
Altimeter::Altimeter(Clock& clock, const Scenario& scenario)
    : clock_(clock), scenario_(scenario), sample_(clock, [this] { latch_sample(); }) {
    power_up();
}

Altimeter::~Altimeter() = default;

void Altimeter::visit_state(StateVisitor& v) {
    v("regs", regs_);
    v("pointer", pointer_);
    v("reading", reading_);
    v("in_transaction", in_transaction_);
    v("latch_pending", latch_pending_);
    v("latch_due", latch_due_);
    v("expect_pointer", expect_pointer_);
    v("sample_event", sample_);
    v("samples", samples_);
    v("last_sample", last_sample_);
    // The count goes before the entries because loading has to size the log before filling it.
    // When loading, n is replaced by the stored count, and a count there is no room for leaves the
    // log empty.
    std::uint64_t n = writes_.size();
    v("writes", n);
    if (v.loading()) writes_.resize(v.room_for(n) ? static_cast<std::size_t>(n) : 0);
    for (RegisterWrite& w : writes_) {
        v("when", w.when);
        v("reg", w.reg);
        v("value", w.value);
        v("stored", w.stored);
    }
}

void Altimeter::power_up() {
    // Without this, an event armed before the power-up would still fire and latch a sample in
    // standby.
    sample_.cancel();
    regs_.fill(0);
    regs_[kWhoAmI] = kIdentity;
    pointer_ = 0;
    reading_ = false;
    expect_pointer_ = false;
    in_transaction_ = false;
    latch_pending_ = false;
    samples_ = 0;
    last_sample_ = 0;
    writes_.clear();
}

void Altimeter::set_scenario(const Scenario& scenario) { scenario_ = scenario; }

void Altimeter::bus_start() { in_transaction_ = true; }

// A repeated START comes here without a stop(), and pointer_ is left alone: writing 0x01 and then
// restarting for a read returns register 0x01 first.
bool Altimeter::start(bool read) {
    in_transaction_ = true;
    reading_ = read;
    expect_pointer_ = !read;
    return true;
}

bool Altimeter::send(std::uint8_t byte) {
    if (reading_) return false;
    if (expect_pointer_) {
        pointer_ = byte;
        expect_pointer_ = false;
        return true;
    }
    const std::uint8_t r = pointer_++;
    // Dropped writes are logged too, marked as not stored.
    writes_.push_back(RegisterWrite{clock_.now(), r, byte, !read_only(r)});
    if (!read_only(r)) store(r, byte);
    return true;
}

std::uint8_t Altimeter::recv() {
    const std::uint8_t r = pointer_++;
    const std::uint8_t value = regs_[r];
    // Only the first byte of each value clears its flags. With status 0xEE, reading 0x01 leaves
    // 0xAA: the temperature bits stay, and so do the summary bits.
    if (r == kAltitudeMsb) {
        set_status(regs_[kDataStatus] & static_cast<std::uint8_t>(~(kAltitudeReady | kAltitudeOverwrite)));
    } else if (r == kTemperatureMsb) {
        set_status(regs_[kDataStatus] & static_cast<std::uint8_t>(~(kTemperatureReady | kTemperatureOverwrite)));
    }
    return value;
}

void Altimeter::master_ack(bool /*ack*/) {}

void Altimeter::stop() {
    pointer_ = 0;
    reading_ = false;
    expect_pointer_ = false;
    in_transaction_ = false;
    if (latch_pending_) {
        latch_pending_ = false;
        apply_sample(latch_due_);
    }
}

bool Altimeter::read_only(std::uint8_t r) { return r <= kDataStatus || r == kWhoAmI; }

void Altimeter::store(std::uint8_t r, std::uint8_t value) {
    const std::uint8_t old = regs_[r];
    regs_[r] = value;
    if (r == kControl1) on_control1(old, value);
}

void Altimeter::on_control1(std::uint8_t old_value, std::uint8_t new_value) {
    const bool was = (old_value & 1u) != 0, now = (new_value & 1u) != 0;
    // Writing the same bit 0 again must not restart the period under way.
    if (was == now) return;
    sample_.cancel();
    if (now) sample_.after(scenario_.sample_period);
}

void Altimeter::latch_sample() {
    // Re-armed before the early return below, so that sampling keeps its pace during a long
    // transaction.
    sample_.after(scenario_.sample_period);
    // The sample registers hold still while a transaction is under way, so
    // that a burst read never mixes two samples; the new one lands at STOP.
    if (in_transaction_) {
        // Only the first due time is kept: if samples come due at 100 and 120 ms in one
        // transaction, a single one lands, with the reading of 100 ms.
        if (!latch_pending_) latch_due_ = clock_.now();
        latch_pending_ = true;
        return;
    }
    apply_sample(clock_.now());
}

std::array<std::uint8_t, 5> Altimeter::encode(double metres, double celsius) {
    const long long alt = std::clamp(std::llround(metres * 16.0), -524288LL, 524287LL);
    const long long temp = std::clamp(std::llround(celsius * 16.0), 0LL, 4095LL);
    // The conversion to unsigned wraps modulo 2^32, so the mask leaves the 20-bit two's
    // complement: -1 m is -16, giving 0xFFFF0.
    const auto a = static_cast<std::uint32_t>(alt) & 0xFFFFFu;
    const auto c = static_cast<std::uint32_t>(temp);
    return {static_cast<std::uint8_t>(a >> 12), static_cast<std::uint8_t>(a >> 4),
            static_cast<std::uint8_t>((a & 0xFu) << 4), static_cast<std::uint8_t>(c >> 4),
            static_cast<std::uint8_t>((c & 0xFu) << 4)};
}

void Altimeter::set_measurement(double metres, double celsius) { set_sample_bytes(encode(metres, celsius)); }

void Altimeter::apply_sample(Picos due) {
    // The scenario's value when the sample came due, even when it lands later.
    const Scenario::Reading r = scenario_.reading_at(due);
    if (r.raw) {
        set_sample_bytes(*r.raw);
    } else {
        set_measurement(r.metres, r.celsius);
    }
}

void Altimeter::set_sample_bytes(const std::array<std::uint8_t, 5>& bytes) {
    const Picos t = clock_.now();
    for (std::size_t i = 0; i < bytes.size(); ++i) regs_[kAltitudeMsb + i] = bytes[i];
    std::uint8_t s = regs_[kDataStatus];
    // A ready bit still set means the old value was never read, so this must be tested before the
    // ready bits are set again: 0x0E becomes 0xEE.
    if ((s & kAltitudeReady) != 0) s |= kAltitudeOverwrite;
    if ((s & kTemperatureReady) != 0) s |= kTemperatureOverwrite;
    set_status(static_cast<std::uint8_t>(s | kAltitudeReady | kTemperatureReady));
    ++samples_;
    last_sample_ = t;
}

void Altimeter::set_status(std::uint8_t s) {
    // The summary bits are dropped and derived afresh, so they cannot outlast the bits they
    // summarise.
    s &= kAltitudeReady | kTemperatureReady | kAltitudeOverwrite | kTemperatureOverwrite;
    if ((s & (kAltitudeReady | kTemperatureReady)) != 0) s |= kDataReady;
    if ((s & (kAltitudeOverwrite | kTemperatureOverwrite)) != 0) s |= kDataOverwrite;
    regs_[kDataStatus] = s;
    regs_[kStatus] = s;
}

nlohmann::json Altimeter::summary() const {
    return {{"control1", reg(kControl1)}, {"control2", reg(kControl2)}, {"samples", samples_latched()}};
}

}  // namespace board
