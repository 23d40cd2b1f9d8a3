/*
 * Simulates the bus one master step at a time. A step first asks hangs() whether SDA is stuck, and
 * a byte step then collects its due faults from byte_faults() before any device sees the byte. The
 * device's answer decides the acknowledge bit, the wires are drawn, and busy_until_ takes the
 * step's end. State is updated before emit(), so listeners see the bus as the step leaves it. A
 * step that hangs returns kNever and reaches no device.
 */
#include "i2c/bus.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace board {

I2cBus::I2cBus(Clock& clock, std::string name) : clock_(clock), name_(std::move(name)) {}

void I2cBus::attach(std::uint8_t addr7, I2cTarget& target) {
    // Bit 7 is dropped, so 0xE0 and 0x60 name the same device.
    addr7 &= 0x7F;
    for (auto& [addr, t] : targets_) {
        if (addr == addr7) {
            // Replacing in place keeps the device's position in the list, which visit_state()
            // saves as the selected device.
            t = &target;
            return;
        }
    }
    targets_.emplace_back(addr7, &target);
}

I2cTarget* I2cBus::target_at(std::uint8_t addr7) const {
    for (const auto& [addr, t] : targets_) {
        if (addr == addr7) return t;
    }
    return nullptr;
}

// ---- faults ----------------------------------------------------------------

void I2cBus::set_faults(std::vector<BusFault> faults) {
    faults_.clear();
    for (const BusFault& f : faults) add_fault(f);
}

void I2cBus::add_fault(const BusFault& fault) {
    // The event keeps the fault's index rather than its address, because faults_ may move its
    // elements as it grows.
    const std::size_t index = faults_.size();
    faults_.push_back(Fault{fault, false, std::make_unique<Event>(clock_, [this, index] { on_stuck_time(index); })});
    // Only a stuck SDA keyed to a time needs an event. One keyed to a transaction is found by
    // start(), and the other kinds are looked up when a byte begins.
    if (fault.kind == BusFault::Kind::StuckSda && fault.transaction == 0) faults_.back().event->at(fault.at);
}

std::vector<BusFault> I2cBus::faults() const {
    std::vector<BusFault> out;
    out.reserve(faults_.size());
    for (const Fault& f : faults_) out.push_back(f.def);
    return out;
}

// Unlike the faults in byte_faults(), an absence is never spent: it holds for a whole range, whose
// end is excluded. With transaction 3 and until_transaction 5 the device is missing in
// transactions 3 and 4.
bool I2cBus::device_absent(Picos when, std::uint8_t addr7) const {
    for (const Fault& f : faults_) {
        const BusFault& s = f.def;
        if (s.kind != BusFault::Kind::Absent || s.address != addr7) continue;
        if (s.transaction == 0) {
            if (when >= s.at && when < s.until) return true;
        } else if (transaction_ >= s.transaction &&
                   (s.until_transaction == 0 || transaction_ < s.until_transaction)) {
            return true;
        }
    }
    return false;
}

// Gathers what the faults do to the byte about to begin and marks them spent, so each strikes
// once. A fault is spent as soon as it is due, even if no device is at the address. The search
// doesn't stop at the first match: two stretches of 5 and 7 due on the same byte add up to 12.
I2cBus::ByteFaults I2cBus::byte_faults(Picos when, ByteRole role) {
    ByteFaults out;
    for (Fault& f : faults_) {
        if (f.spent) continue;
        const BusFault& s = f.def;
        bool eligible = false;
        switch (s.kind) {
            case BusFault::Kind::NackAddress: eligible = role == ByteRole::Address; break;
            case BusFault::Kind::NackData: eligible = role == ByteRole::Write; break;
            case BusFault::Kind::Stretch: eligible = true; break;
            case BusFault::Kind::ArbitrationLost: eligible = role != ByteRole::Read; break;
            case BusFault::Kind::Absent:
            case BusFault::Kind::StuckSda: break;
        }
        if (!eligible) continue;
        // Keyed to a time, a fault takes the first eligible byte from then on; keyed to a
        // transaction, it must match the byte number too. An address fault ignores its `byte`
        // field, as the address is byte 0.
        const bool due = s.transaction == 0
                             ? when >= s.at
                             : s.transaction == transaction_ &&
                                   (s.kind == BusFault::Kind::NackAddress ? byte_index_ == 0
                                                                          : byte_index_ == s.byte);
        if (!due) continue;
        f.spent = true;
        switch (s.kind) {
            case BusFault::Kind::NackAddress:
            case BusFault::Kind::NackData: out.nack = true; break;
            case BusFault::Kind::Stretch: out.stretch += s.duration; break;
            case BusFault::Kind::ArbitrationLost: out.arbitration_lost = true; break;
            default: break;
        }
    }
    return out;
}

// A step beginning at `when` hangs once SDA is stuck low.
bool I2cBus::hangs(Picos when) {
    if (stuck_) return true;
    for (const Fault& f : faults_) {
        const BusFault& s = f.def;
        // With a fault time of 100 and a last step that ended at 130, SDA goes low at 130; with a
        // fault time of 150 and a step beginning at 200, it goes low at 150.
        if (s.kind == BusFault::Kind::StuckSda && s.transaction == 0 && when >= s.at) {
            // Its event has not run yet: SDA went low when the previous step ended.
            become_stuck(std::min(when, std::max(s.at, busy_until_)));
            return true;
        }
    }
    return false;
}

I2cBus::~I2cBus() = default;

// The same sequence of calls serves for saving and loading. Before a load, the same faults must be
// set and the same devices attached in the same order, because faults are matched by position and
// the selected device by index.
void I2cBus::visit_state(StateVisitor& v) {
    // The fault list is the scenario's: what is saved is how far it got.
    for (Fault& f : faults_) {
        v("fault_spent", f.spent);
        v("fault_event", *f.event);
    }
    v("held", held_);
    v("stuck", stuck_);
    // The addressed device, by its place in the device list (-1 none).
    std::int32_t selected = -1;
    for (std::size_t i = 0; i < targets_.size(); ++i)
        if (targets_[i].second == selected_) selected = static_cast<std::int32_t>(i);
    v("selected", selected);
    // A pointer means nothing in a saved state, so it is looked up again from the index; an index
    // outside the list selects no device.
    if (v.loading())
        selected_ = selected >= 0 && static_cast<std::size_t>(selected) < targets_.size()
                        ? targets_[static_cast<std::size_t>(selected)].second
                        : nullptr;
    v("reading", reading_);
    v("transaction", transaction_);
    v("byte_index", byte_index_);
    v("busy_until", busy_until_);
    v("scl", scl_);
    v("sda", sda_);
    std::uint64_t n = events_.size();
    v("events", n);
    // The count comes from the saved state, so the list grows only if the visitor has room for
    // that many; otherwise it is left empty.
    if (v.loading()) events_.resize(v.room_for(n) ? static_cast<std::size_t>(n) : 0);
    for (BusEvent& e : events_) {
        v("when", e.when);
        v("end", e.end);
        v("kind", e.kind);
        v("byte", e.byte);
        v("read", e.read);
        v("ack", e.ack);
        v("stretch", e.stretch);
        v("transaction", e.transaction);
    }
}

void I2cBus::on_stuck_time(std::size_t index) {
    if (index >= faults_.size()) return;
    if (stuck_) return;
    const Picos now = clock_.now();
    // A fault time of 100 inside a step that ends at 130 is put off to 130. If the next step
    // begins at 130 before this event runs, hangs() arrives at the same time.
    if (now < busy_until_) {
        // A step is on the wires; SDA is caught low once it has ended.
        faults_[index].event->at(busy_until_);
        return;
    }
    become_stuck(now);
}

void I2cBus::become_stuck(Picos when) {
    // Both the event and hangs() can get here, and this keeps SdaStuck from being reported twice.
    if (stuck_) return;
    wave(false, false, when);
    stuck_ = true;
    BusEvent ev;
    ev.when = when;
    ev.end = kNever;
    ev.kind = BusEvent::SdaStuck;
    ev.transaction = transaction_;
    emit(ev);
}

// ---- master steps ------------------------------------------------------------

BusOutcome I2cBus::start(Picos when, Picos period) {
    // Counted before the check for a stuck SDA, so a START that hangs still uses up a number.
    ++transaction_;
    byte_index_ = 0;
    for (const Fault& f : faults_) {
        // The comparison is <= so that a fault added late still strikes: one for transaction 3,
        // added after transaction 5, takes hold at the next START.
        if (f.def.kind == BusFault::Kind::StuckSda && f.def.transaction != 0 &&
            f.def.transaction <= transaction_) {
            become_stuck(when);
        }
    }
    if (hangs(when)) return BusOutcome{kNever};

    BusEvent ev;
    ev.when = when;
    ev.end = when + period;
    ev.transaction = transaction_;
    // Holding the bus is what makes this a repeated START. SCL was left low by the step before, so
    // both lines must first be raised before SDA can fall with SCL high.
    if (held_) {
        ev.kind = BusEvent::RepeatedStart;
        wave(false, true, when + period / 4);
        wave(true, true, when + period / 2);
        wave(false, false, when + 3 * period / 4);
        wave(true, false, when + period);
    } else {
        ev.kind = BusEvent::Start;
        wave(true, true, when);
        wave(false, true, when);
        wave(false, false, when + period / 2);
        wave(true, false, when + period);
    }
    held_ = true;
    // Until an address byte is acknowledged no device is selected, so data bytes reach nobody.
    selected_ = nullptr;
    busy_until_ = ev.end;
    for (const auto& entry : targets_) entry.second->bus_start();
    emit(ev);
    return BusOutcome{ev.end, true, 0xFF, false};
}

BusOutcome I2cBus::address(Picos when, Picos period, std::uint8_t byte) {
    if (hangs(when)) return BusOutcome{kNever};
    // 0xC1 splits into address 0x60 and the read direction.
    const auto addr7 = static_cast<std::uint8_t>(byte >> 1);
    const bool read = (byte & 1u) != 0;
    const ByteFaults faults = byte_faults(when, ByteRole::Address);

    BusEvent ev;
    ev.when = when;
    ev.byte = byte;
    ev.read = read;
    ev.stretch = faults.stretch;
    ev.transaction = transaction_;

    // Leaves before the device is called, so a byte lost to arbitration is never seen by it, and a
    // refusal due on the same byte has no further effect.
    if (faults.arbitration_lost) return lose_arbitration(ev, period, faults.stretch);

    bool ack = false;
    selected_ = nullptr;
    I2cTarget* target = target_at(addr7);
    // start() comes last because calling it tells the device it was addressed; a refused or absent
    // device must not hear it. Without a START before it, the byte gets no acknowledge.
    if (held_ && target != nullptr && !faults.nack && !device_absent(when, addr7)) {
        ack = target->start(read);
        if (ack) {
            selected_ = target;
            reading_ = read;
        }
    }
    ev.kind = BusEvent::Address;
    ev.ack = ack;
    ev.end = draw_byte(when, period, faults.stretch, byte, ack);
    // The address was byte 0, so the next data byte is number 1, as faults count them.
    byte_index_ = 1;
    busy_until_ = ev.end;
    emit(ev);
    return BusOutcome{ev.end, ack, 0xFF, false};
}

BusOutcome I2cBus::write(Picos when, Picos period, std::uint8_t byte) {
    if (hangs(when)) return BusOutcome{kNever};
    const ByteFaults faults = byte_faults(when, ByteRole::Write);

    BusEvent ev;
    ev.when = when;
    ev.byte = byte;
    ev.stretch = faults.stretch;
    ev.transaction = transaction_;

    if (faults.arbitration_lost) return lose_arbitration(ev, period, faults.stretch);

    bool ack = false;
    // With no device selected, or one selected for reading, the byte still takes its time on the
    // wires but isn't acknowledged.
    if (selected_ != nullptr && !reading_ && !faults.nack) ack = selected_->send(byte);
    ev.kind = BusEvent::Data;
    ev.ack = ack;
    ev.end = draw_byte(when, period, faults.stretch, byte, ack);
    ++byte_index_;
    busy_until_ = ev.end;
    emit(ev);
    return BusOutcome{ev.end, ack, 0xFF, false};
}

BusOutcome I2cBus::read(Picos when, Picos period, bool ack) {
    if (hangs(when)) return BusOutcome{kNever};
    // Only a stretch can come back here, since the other byte faults don't apply to a byte the
    // device sends.
    const ByteFaults faults = byte_faults(when, ByteRole::Read);

    std::uint8_t byte = 0xFF;
    if (selected_ != nullptr && reading_) {
        // recv() must come before master_ack(), which tells the device about the byte it has just
        // sent.
        byte = selected_->recv();
        selected_->master_ack(ack);
    }
    BusEvent ev;
    ev.when = when;
    ev.kind = BusEvent::Data;
    ev.byte = byte;
    ev.read = true;
    ev.ack = ack;
    ev.stretch = faults.stretch;
    ev.transaction = transaction_;
    ev.end = draw_byte(when, period, faults.stretch, byte, ack);
    ++byte_index_;
    busy_until_ = ev.end;
    emit(ev);
    return BusOutcome{ev.end, ack, byte, false};
}

BusOutcome I2cBus::stop(Picos when, Picos period) {
    // On a stuck bus the devices don't hear the STOP and held_ stays set; release() still ends the
    // hold.
    if (hangs(when)) return BusOutcome{kNever};
    BusEvent ev;
    ev.when = when;
    ev.end = when + period;
    ev.kind = BusEvent::Stop;
    ev.transaction = transaction_;
    // SDA is pulled low first so that it can rise while SCL is high, which is what makes a STOP.
    wave(false, false, when + period / 4);
    wave(true, true, when + period / 2);
    wave(false, true, when + 3 * period / 4);
    held_ = false;
    selected_ = nullptr;
    busy_until_ = ev.end;
    notify_stop();
    emit(ev);
    return BusOutcome{ev.end, true, 0xFF, false};
}

void I2cBus::release(Picos when) {
    if (!held_) return;
    // A step's wire changes are handed on up to its end as soon as it begins, so the lines can't
    // be let go earlier: a release at 50 during a step that ends at 80 is drawn at 80. The devices
    // are told at once.
    const Picos t = std::max(when, busy_until_);
    wave(true, true, t);
    if (!stuck_) wave(false, true, t);
    held_ = false;
    selected_ = nullptr;
    notify_stop();
}

void I2cBus::notify_stop() {
    for (const auto& entry : targets_) entry.second->stop();
}

// ---- observers -----------------------------------------------------------------

I2cBus::ListenerId I2cBus::add_listener(std::function<void(const BusEvent&)> listener) {
    // Ids count up from 1 and aren't reused after a removal, so an old id can't remove a newer
    // listener.
    listeners_.emplace_back(++last_listener_, std::move(listener));
    return last_listener_;
}

void I2cBus::remove_listener(ListenerId id) {
    std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

// A listener must not add or remove listeners from its call, as that would change the list while
// it is being walked.
void I2cBus::emit(const BusEvent& ev) {
    if (record_) events_.push_back(ev);
    for (const auto& entry : listeners_) entry.second(ev);
}

void I2cBus::attach_wave(WaveSink& sink) {
    // The sink gets the present levels as the starting ones, which is why the levels are tracked
    // even while nothing draws them.
    wave_ = &sink;
    scl_wire_ = sink.add_wire(name_ + ".scl", scl_);
    sda_wire_ = sink.add_wire(name_ + ".sda", sda_);
}

[[gnu::always_inline]] inline void I2cBus::wave(bool scl_wire, bool level, Picos when) {
    bool& current = scl_wire ? scl_ : sda_;
    if (!scl_wire && stuck_ && level) return;  // nothing lifts a stuck SDA
    // Callers may set a level the line already has; only real changes reach the sink.
    if (current == level) return;
    current = level;
    if (wave_ != nullptr) wave_->change(scl_wire ? scl_wire_ : sda_wire_, level, when);
}

BusOutcome I2cBus::lose_arbitration(BusEvent& ev, Picos period, Picos stretch) {
    ev.kind = BusEvent::ArbitrationLost;
    // The acknowledge bit is drawn high, as no device took the byte, and both lines are then let
    // go at its end.
    ev.end = draw_byte(ev.when, period, stretch, ev.byte, false);
    wave(true, true, ev.end);
    wave(false, true, ev.end);
    held_ = false;
    selected_ = nullptr;
    busy_until_ = ev.end;
    notify_stop();
    emit(ev);
    return BusOutcome{ev.end, false, 0xFF, true};
}

Picos I2cBus::draw_byte(Picos when, Picos period, Picos stretch, std::uint8_t byte, bool ack_low) {
    // Both paths must leave scl_ and sda_ the same and return the same end, or a run would differ
    // with and without a waveform.
    if (wave_ == nullptr) {
        // Nothing draws the wires: only the levels the byte leaves them at
        // (SCL low after the acknowledge bit's clock, SDA that bit's level;
        // a stuck SDA only ever goes lower).
        scl_ = false;
        if (!stuck_) {
            sda_ = !ack_low;
        } else if (byte != 0xFF || ack_low) {
            sda_ = false;
        }
        return when + 9 * period + stretch;
    }
    // The byte's changes as wave() reports them, handed on in one row.
    std::array<WaveSink::Edge, 36> edges;
    // Nine bits with four draw() calls each make at most 36 changes, the size of the array;
    // another call in the loop would need a larger one.
    std::size_t n = 0;
    const auto draw = [&](bool scl_wire, bool level, Picos at) {
        bool& current = scl_wire ? scl_ : sda_;
        if (!scl_wire && stuck_ && level) return;  // nothing lifts a stuck SDA
        if (current == level) return;
        current = level;
        edges[n++] = WaveSink::Edge{at, scl_wire ? scl_wire_ : sda_wire_, level};
    };
    const Picos half = period / 2;
    // The stretch lengthens only the first bit's low phase and shifts the rest. With period 100,
    // stretch 40 and a start at 0, SCL rises at 90 and falls at 140 for the first bit, rises at
    // 190 for the second and falls at 940 after the ninth, which is the end returned below.
    for (unsigned i = 0; i < 9; ++i) {
        // Data bits go out highest first; the ninth is the acknowledge, where low means yes.
        const bool bit = i < 8 ? ((byte >> (7 - i)) & 1u) != 0 : !ack_low;
        const Picos b = i == 0 ? when : when + stretch + i * period;
        const Picos low = i == 0 ? half + stretch : half;
        draw(true, false, b);
        draw(false, bit, b + period / 4);
        draw(true, true, b + low);
        draw(true, false, i == 0 ? when + period + stretch : b + period);
    }
    // The span points into a local array, so it is good only during this call.
    wave_->changes(std::span<const WaveSink::Edge>(edges.data(), n));
    return when + 9 * period + stretch;
}

}  // namespace board
