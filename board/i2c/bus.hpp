// The I2C bus of the board: the wires between the microcontroller's I2C
// controller (the only master) and the devices attached to it.
//
// The controller model drives the bus one step at a time: a START or
// repeated START, an address byte, a data byte written or read, a STOP. Each
// step is called at the virtual time it begins, with the SCL period; it hands
// the step to the addressed device, applies the scenario's faults, records it,
// draws it at bit level on the waveform sink and returns when it ends. The
// controller schedules its next step at that end time.
//
// Timing: a START, repeated START or STOP takes one SCL period; a byte with
// its acknowledge bit nine periods, plus the time a device holds SCL low
// (clock stretching) before the byte's first bit.
//
// Bit level (one period P per bit, starting at b):
//   - a bit: SCL is low from b, SDA takes the bit's level at b + P/4, SCL
//     rises at b + P/2 (+ stretch on a stretched byte's first bit) and falls
//     at the end of the bit;
//   - START from a free bus: SDA falls at P/2 while SCL is high, SCL falls at P;
//   - repeated START: SDA rises at P/4, SCL rises at P/2, SDA falls at 3P/4,
//     SCL falls at P;
//   - STOP: SDA low at P/4, SCL rises at P/2, SDA rises at 3P/4 (both stay high).
//
// Transaction numbers: every START and repeated START on the bus begins a new
// transaction, numbered from 1 since power-up. Within a transaction, byte 0
// is the address byte and bytes 1, 2, ... are the data bytes in bus order
// (written or read). Faults keyed to a transaction use these numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/device.hpp"

namespace board {

// A device on the bus. Only the addressed device hears start(), send(),
// recv() and master_ack(); every attached device hears stop(). A repeated
// START arrives as another start() without a stop() before it.
class I2cTarget {
public:
    virtual ~I2cTarget() = default;
    // A START or repeated START on the bus, before its address byte says
    // which device it is for (every device on the bus sees it).
    virtual void bus_start() {}
    // The device's address was sent with this direction (read = the master
    // receives); returns whether the device acknowledges it.
    virtual bool start(bool read) = 0;
    // A byte written by the master; returns whether the device acknowledges it.
    virtual bool send(std::uint8_t byte) = 0;
    // The master clocks in a byte from the device.
    virtual std::uint8_t recv() = 0;
    // After each received byte: whether the master acknowledged it.
    virtual void master_ack(bool ack) = 0;
    // A STOP condition on the bus.
    virtual void stop() = 0;
};

// One bus fault of a scenario. Each fault is keyed either to a time (the
// first matching bus step beginning at or after `at`) or to a transaction
// number (`transaction` != 0, counted as above).
struct BusFault {
    enum class Kind {
        // The device at `address` answers no address byte: from `at` until
        // `until` (by the address byte's start time), or from transaction
        // `transaction` up to but not including `until_transaction` (0: for good).
        Absent,
        // One address byte is not acknowledged (the device does not see it):
        // the first at or after `at`, or that of transaction `transaction`.
        NackAddress,
        // One data byte written by the master is not acknowledged (the device
        // does not receive it): the first written at or after `at`, or data
        // byte `byte` (1 = first after the address) of transaction `transaction`.
        NackData,
        // A device holds SCL low for `duration` before one byte's first bit:
        // the first byte (address, written or read) at or after `at`, or byte
        // `byte` of transaction `transaction` (0 = the address byte).
        Stretch,
        // SDA is held low for good from `at` (or from the START of transaction
        // `transaction`): no START, byte or STOP begun from then on completes.
        // A step already under way when the time comes finishes first.
        StuckSda,
        // The controller loses arbitration during one byte it transmits: the
        // first address or written byte at or after `at`, or byte `byte` of
        // transaction `transaction` (0 = the address byte).
        ArbitrationLost,
    };

    Kind kind = Kind::NackAddress;
    Picos at = 0;
    unsigned transaction = 0;
    Picos until = kNever;
    unsigned until_transaction = 0;
    unsigned byte = 0;
    Picos duration = 0;
    std::uint8_t address = 0x60;

    bool operator==(const BusFault&) const = default;
};

// One step on the bus, as the observers see it.
struct BusEvent {
    enum Kind {
        Start,
        RepeatedStart,
        Address,          // byte = raw address byte (address << 1 | read)
        Data,             // byte = the data byte; read = sent by the device
        Stop,
        ArbitrationLost,  // byte = the byte the controller was sending
        SdaStuck,         // SDA held low for good from `when`
    };

    Picos when = 0;        // the step's start
    Picos end = 0;         // its end
    Kind kind = Start;
    std::uint8_t byte = 0;
    bool read = false;     // Address: direction bit; Data: byte from the device
    bool ack = false;      // Address/Data: the ninth bit was low
    Picos stretch = 0;     // time a device held SCL low in this byte
    unsigned transaction = 0;

    [[nodiscard]] std::uint8_t address7() const { return static_cast<std::uint8_t>(byte >> 1); }
};

// The result of one master step.
struct BusOutcome {
    Picos end = 0;                 // kNever: the step never completes (stuck SDA)
    bool ack = false;              // address / written byte acknowledged
    std::uint8_t byte = 0xFF;      // byte read
    bool arbitration_lost = false; // the controller lost the bus during this byte

    [[nodiscard]] bool completes() const { return end != kNever; }
};

class I2cBus {
public:
    // `name` prefixes the waveform wires ("<name>.scl", "<name>.sda").
    explicit I2cBus(Clock& clock, std::string name = "i2c1");
    I2cBus(const I2cBus&) = delete;
    I2cBus& operator=(const I2cBus&) = delete;
    ~I2cBus();

    [[nodiscard]] const std::string& name() const { return name_; }

    // Attaches a device at a 7-bit address (replacing any device there). The
    // bus does not own it; it must outlive the bus's use.
    void attach(std::uint8_t addr7, I2cTarget& target);

    // Replaces the fault list (the scenario's faults).
    void set_faults(std::vector<BusFault> faults);
    void add_fault(const BusFault& fault);
    [[nodiscard]] std::vector<BusFault> faults() const;

    // ---- master side: each step begins at `when` (the current time) ----
    // A START, or a repeated START while the master holds the bus.
    BusOutcome start(Picos when, Picos period);
    // The address byte after a START: addr7 << 1 | read.
    BusOutcome address(Picos when, Picos period, std::uint8_t byte);
    // A data byte written by the master; ack = the device acknowledged it.
    BusOutcome write(Picos when, Picos period, std::uint8_t byte);
    // A data byte read from the device; `ack` = the master acknowledges it.
    // Nobody drives SDA when no device is addressed: the byte reads 0xFF.
    BusOutcome read(Picos when, Picos period, bool ack);
    BusOutcome stop(Picos when, Picos period);
    // The master lets go of the bus without a STOP step (controller reset):
    // the lines return high and the devices see a STOP. Not recorded.
    void release(Picos when);

    // ---- state ----
    [[nodiscard]] bool held() const { return held_; }
    [[nodiscard]] bool sda_stuck() const { return stuck_; }
    [[nodiscard]] unsigned transactions() const { return transaction_; }
    // Line levels at the end of the last step begun (high on a free bus).
    [[nodiscard]] bool scl_level() const { return scl_; }
    [[nodiscard]] bool sda_level() const { return sda_; }

    // ---- observers ----
    [[nodiscard]] const std::vector<BusEvent>& events() const { return events_; }
    // Recording into events() is on by default; listeners are called either way.
    void set_record(bool on) { record_ = on; }
    void clear_events() { events_.clear(); }
    using ListenerId = std::size_t;
    ListenerId add_listener(std::function<void(const BusEvent&)> listener);
    void remove_listener(ListenerId id);
    // Draws SCL and SDA on the sink from now on (wires "<name>.scl", "<name>.sda").
    void attach_wave(WaveSink& sink);
    // Every field of the bus's state: its lines, the transaction under way,
    // the faults spent and to come, the events recorded.
    void visit_state(StateVisitor& v);

private:
    struct Fault {
        BusFault def;
        bool spent = false;
        std::unique_ptr<Event> event;  // a stuck SDA's time
    };
    struct ByteFaults {
        Picos stretch = 0;
        bool nack = false;
        bool arbitration_lost = false;
    };
    enum class ByteRole { Address, Write, Read };

    I2cTarget* target_at(std::uint8_t addr7) const;
    ByteFaults byte_faults(Picos when, ByteRole role);
    bool device_absent(Picos when, std::uint8_t addr7) const;
    bool hangs(Picos when);
    void become_stuck(Picos when);
    void on_stuck_time(std::size_t index);
    void emit(const BusEvent& ev);
    void wave(bool scl_wire, bool level, Picos when);
    // Draws 8 data bits (MSB first) and the acknowledge bit; returns the end.
    Picos draw_byte(Picos when, Picos period, Picos stretch, std::uint8_t byte, bool ack_low);
    void notify_stop();
    // The controller loses the bus during the byte of `ev`: the byte still
    // runs its nine periods, then the bus is free and the devices see a STOP.
    BusOutcome lose_arbitration(BusEvent& ev, Picos period, Picos stretch);

    Clock& clock_;
    std::string name_;
    std::vector<std::pair<std::uint8_t, I2cTarget*>> targets_;  // not owned
    std::vector<Fault> faults_;

    bool held_ = false;
    bool stuck_ = false;
    I2cTarget* selected_ = nullptr;  // the addressed device, if it acknowledged
    bool reading_ = false;
    unsigned transaction_ = 0;
    unsigned byte_index_ = 0;
    Picos busy_until_ = 0;

    bool scl_ = true, sda_ = true;
    WaveSink* wave_ = nullptr;  // not owned
    int scl_wire_ = -1, sda_wire_ = -1;

    bool record_ = true;
    std::vector<BusEvent> events_;
    ListenerId last_listener_ = 0;
    std::vector<std::pair<ListenerId, std::function<void(const BusEvent&)>>> listeners_;
};

}  // namespace board
