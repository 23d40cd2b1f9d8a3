/*
 * Drives an I2cBus by hand against a small memory device at 0x60 and checks step outcomes,
 * recorded events, the device's own counters and the levels drawn on SCL and SDA. A step takes a
 * start time and a bit period and returns its end, which the tests pass on as the next step's
 * start. The clock is moved just where a fault has to fire at a time of its own. Faults are set
 * before the traffic they hit and are picked by time, transaction number and byte index. The
 * waveform tests turn recorded edges back into bytes.
 */
#include "i2c/bus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

namespace board {
namespace {

constexpr Picos kUs = 1'000'000;  // one microsecond in picoseconds
// A START or STOP lasts one period (10 us) and a byte with its acknowledge bit nine (90 us); the
// times in the fault cases rest on this.
constexpr Picos kP = 10 * kUs;    // 100 kbit/s

// A small memory device: the first written byte selects a cell, further
// bytes fill it; reads come from the cell, advancing.
class MemoryTarget final : public I2cTarget {
public:
    // Acknowledges its address in both directions. A write makes the next byte the cell number; a
    // read leaves ptr alone, so writing a cell number and then a repeated START reads from that
    // cell.
    bool start(bool read) override {
        reading = read;
        first = !read;
        ++starts;
        return true;
    }
    bool send(std::uint8_t byte) override {
        if (first) {
            ptr = byte;
            first = false;
        } else {
            mem[ptr++] = byte;
        }
        return true;
    }
    std::uint8_t recv() override { return mem[ptr++]; }
    void master_ack(bool ack) override { acks.push_back(ack); }
    void stop() override { ++stops; }

    std::array<std::uint8_t, 256> mem{};
    std::uint8_t ptr = 0;
    bool reading = false, first = false;
    int starts = 0, stops = 0;
    std::vector<bool> acks;
};

class BusTest : public ::testing::Test {
protected:
    BusTest() { bus.attach(0x60, dev); }

    // Runs the step at its start time, as the controller does.
    BusOutcome at(Picos when, auto op) {
        // The clock is moved and due events are run before the step, so a fault due at `when` or
        // earlier has taken effect when the step looks at the bus.
        clock.advance_to(when);
        clock.run_due();
        return op();
    }
    // A write transaction: START, address, bytes, STOP; returns the end.
    Picos write_txn(Picos t, std::uint8_t addr7, std::vector<std::uint8_t> bytes) {
        // Carries on whatever the acknowledges say, so bytes still go out after a NACK. Without
        // stretching, n bytes end at t + (1 + 9 + 9n + 1) periods: 20 for one byte, 29 for two.
        t = bus.start(t, kP).end;
        t = bus.address(t, kP, static_cast<std::uint8_t>(addr7 << 1)).end;
        for (auto b : bytes) t = bus.write(t, kP, b).end;
        return bus.stop(t, kP).end;
    }

    Clock clock;
    I2cBus bus{clock};
    MemoryTarget dev;
};

TEST_F(BusTest, StepsTakeOnePeriodOrNineAndAreRecordedInOrder) {
    dev.mem[0x10] = 0xA5;
    dev.mem[0x11] = 0x5A;
    Picos t = 1000 * kUs;
    auto s = bus.start(t, kP);
    EXPECT_EQ(s.end, t + kP);
    auto a = bus.address(s.end, kP, 0xC0);
    EXPECT_TRUE(a.ack);
    EXPECT_EQ(a.end, s.end + 9 * kP);
    // Sets the cell number to 0x10; the repeated START keeps it, so the two reads give cells 0x10
    // and 0x11.
    auto w = bus.write(a.end, kP, 0x10);
    EXPECT_TRUE(w.ack);
    auto rs = bus.start(w.end, kP);
    auto ra = bus.address(rs.end, kP, 0xC1);
    auto r1 = bus.read(ra.end, kP, true);
    auto r2 = bus.read(r1.end, kP, false);
    auto p = bus.stop(r2.end, kP);
    EXPECT_EQ(r1.byte, 0xA5);
    EXPECT_EQ(r2.byte, 0x5A);
    // The sum is 48 periods, with no gap between the steps.
    EXPECT_EQ(p.end, t + (1 + 9 + 9 + 1 + 9 + 9 + 9 + 1) * kP);
    EXPECT_EQ(dev.acks, (std::vector<bool>{true, false}));
    EXPECT_EQ(dev.stops, 1);
    EXPECT_FALSE(bus.held());

    using K = BusEvent;
    std::vector<std::tuple<Picos, BusEvent::Kind, int, bool, bool>> got;
    for (const auto& e : bus.events()) got.emplace_back(e.when - t, e.kind, e.byte, e.read, e.ack);
    const std::vector<std::tuple<Picos, BusEvent::Kind, int, bool, bool>> want = {
        {0, K::Start, 0, false, false},           {kP, K::Address, 0xC0, false, true},
        {10 * kP, K::Data, 0x10, false, true},    {19 * kP, K::RepeatedStart, 0, false, false},
        {20 * kP, K::Address, 0xC1, true, true},  {29 * kP, K::Data, 0xA5, true, true},
        {38 * kP, K::Data, 0x5A, true, false},    {47 * kP, K::Stop, 0, false, false},
    };
    EXPECT_EQ(got, want);
    // Event 3 is the repeated START: it opens a new transaction and already bears its number.
    EXPECT_EQ(bus.events()[3].transaction, 2u);
    EXPECT_EQ(bus.transactions(), 2u);
}

// SDA is pulled up, so a read that no device drives gives eight ones, 0xFF. The device at 0x60
// must not notice traffic for 0x42.
TEST_F(BusTest, NobodyAtTheAddressMeansNackAndFloatingData) {
    Picos t = bus.start(0, kP).end;
    auto a = bus.address(t, kP, 0x42 << 1);
    EXPECT_FALSE(a.ack);
    auto w = bus.write(a.end, kP, 0x12);
    EXPECT_FALSE(w.ack);
    t = bus.start(w.end, kP).end;
    a = bus.address(t, kP, (0x42 << 1) | 1);
    auto r = bus.read(a.end, kP, true);
    EXPECT_EQ(r.byte, 0xFF);
    EXPECT_EQ(dev.starts, 0);
}

// Each fault case: the scenario's fault, then which step of a fixed sequence
// it hits. The sequence: txn 1 = START, 0xC0, 0x01, 0x02, STOP at t = 0;
// txn 2 = the same at t = 1 ms.
struct FaultCase {
    const char* name;
    BusFault fault;
    // Expected (transaction, byte index) -> ack for the written bytes.
    std::map<std::pair<unsigned, unsigned>, bool> acks;
};

// Transactions count from 1, and 0 leaves the choice to `at`. For NackData, byte 1 is the first
// byte after the address, and 0 takes the first data byte that comes along. Fields not passed here
// keep their defaults.
BusFault make(BusFault::Kind k, Picos at, unsigned txn = 0, unsigned byte = 0) {
    BusFault f;
    f.kind = k;
    f.at = at;
    f.transaction = txn;
    f.byte = byte;
    return f;
}

TEST_F(BusTest, AcknowledgeFaultsHitTheChosenByte) {
    const std::map<std::pair<unsigned, unsigned>, bool> all_ack = {
        {{1, 0}, true}, {{1, 1}, true}, {{1, 2}, true}, {{2, 0}, true}, {{2, 1}, true}, {{2, 2}, true}};
    auto with = [&](std::initializer_list<std::pair<std::pair<unsigned, unsigned>, bool>> changes) {
        auto m = all_ack;
        for (const auto& c : changes) m[c.first] = c.second;
        return m;
    };
    // Transaction 1 runs from 0 to 290 us and transaction 2 starts at 1000 us, so a window from
    // 500 to 2000 us covers the second alone.
    BusFault absent_window = make(BusFault::Kind::Absent, 500 * kUs);
    absent_window.until = 2000 * kUs;
    BusFault absent_other = make(BusFault::Kind::Absent, 0);
    absent_other.address = 0x61;
    BusFault absent_txn = make(BusFault::Kind::Absent, 0, 2);
    BusFault absent_txn_window = make(BusFault::Kind::Absent, 0, 1);
    // The end is exclusive: from 1 until 2 hits transaction 1 alone.
    absent_txn_window.until_transaction = 2;
    // An address that is not acknowledged takes the data bytes after it along, while a NackData
    // fault costs one byte. In the case from 20 us, the address of transaction 1 went out at 10
    // us, too early to be hit, so the fault lands on transaction 2.
    const std::vector<FaultCase> cases = {
        {"absent for good from 0", make(BusFault::Kind::Absent, 0),
         with({{{1, 0}, false}, {{1, 1}, false}, {{1, 2}, false}, {{2, 0}, false}, {{2, 1}, false}, {{2, 2}, false}})},
        {"absent in a time window", absent_window, with({{{2, 0}, false}, {{2, 1}, false}, {{2, 2}, false}})},
        {"another address absent", absent_other, all_ack},
        {"absent from transaction 2", absent_txn, with({{{2, 0}, false}, {{2, 1}, false}, {{2, 2}, false}})},
        {"absent in transaction 1 only", absent_txn_window, with({{{1, 0}, false}, {{1, 1}, false}, {{1, 2}, false}})},
        {"nack address of transaction 2", make(BusFault::Kind::NackAddress, 0, 2),
         with({{{2, 0}, false}, {{2, 1}, false}, {{2, 2}, false}})},
        {"nack the first address from 20 us", make(BusFault::Kind::NackAddress, 20 * kUs),
         with({{{2, 0}, false}, {{2, 1}, false}, {{2, 2}, false}})},
        {"nack data byte 2 of transaction 1", make(BusFault::Kind::NackData, 0, 1, 2), with({{{1, 2}, false}})},
        {"nack the first data byte from 1 ms", make(BusFault::Kind::NackData, 1000 * kUs), with({{{2, 1}, false}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new bus, because transaction numbers and recorded events would carry
        // over.
        Clock clk;
        I2cBus b(clk);
        MemoryTarget d;
        b.attach(0x60, d);
        b.set_faults({c.fault});
        for (Picos base : {Picos{0}, 1000 * kUs}) {
            Picos t = b.start(base, kP).end;
            t = b.address(t, kP, 0xC0).end;
            t = b.write(t, kP, 0x01).end;
            t = b.write(t, kP, 0x02).end;
            b.stop(t, kP);
        }
        std::map<std::pair<unsigned, unsigned>, bool> got;
        for (const auto& e : b.events()) {
            if (e.kind == BusEvent::Address) got[{e.transaction, 0}] = e.ack;
            // The key is worked out before operator[] inserts it: a transaction's first data byte
            // finds no entry 1 and becomes 1, the second finds it and becomes 2.
            if (e.kind == BusEvent::Data) got[{e.transaction, got.count({e.transaction, 1}) ? 2u : 1u}] = e.ack;
        }
        EXPECT_EQ(got, c.acks);
    }
}

TEST_F(BusTest, NackedDataNeverReachesTheDevice) {
    // Byte 2 is 0x11, the first one after the cell number.
    bus.set_faults({make(BusFault::Kind::NackData, 0, 1, 2)});
    write_txn(0, 0x60, {0x20, 0x11, 0x22});
    // Byte 1 set the cell, byte 2 was lost, byte 3 landed in the cell.
    EXPECT_EQ(dev.mem[0x20], 0x22);
    EXPECT_EQ(dev.mem[0x21], 0x00);
    EXPECT_EQ(std::count(dev.mem.begin(), dev.mem.end(), 0x11), 0);
}

TEST_F(BusTest, StretchLengthensTheByteByItsDuration) {
    BusFault f = make(BusFault::Kind::Stretch, 0, 1, 1);
    f.duration = 37 * kUs;
    bus.set_faults({f});
    const Picos end = write_txn(0, 0x60, {0x05, 0x06});
    EXPECT_EQ(end, (1 + 9 + 9 + 9 + 1) * kP + 37 * kUs);
    const auto& ev = bus.events();
    ASSERT_EQ(ev.size(), 5u);
    // Events 0 and 1 are START and address, so 2 is the stretched byte. The byte after it starts
    // 37 us late but is not stretched itself.
    EXPECT_EQ(ev[2].stretch, 37 * kUs);
    EXPECT_EQ(ev[2].end - ev[2].when, 9 * kP + 37 * kUs);
    EXPECT_EQ(ev[3].stretch, 0u);
    EXPECT_EQ(ev[3].when, ev[2].end);
}

TEST_F(BusTest, ArbitrationLostOnTheAddressReleasesTheBus) {
    bus.set_faults({make(BusFault::Kind::ArbitrationLost, 0, 1, 0)});
    Picos t = bus.start(0, kP).end;
    auto a = bus.address(t, kP, 0xC0);
    EXPECT_TRUE(a.arbitration_lost);
    EXPECT_FALSE(a.ack);
    // The lost address byte still takes its nine periods on the wires, yet the device sees nothing
    // of it and the bus is free without a STOP.
    EXPECT_EQ(a.end, t + 9 * kP);
    EXPECT_FALSE(bus.held());
    EXPECT_EQ(dev.starts, 0);
    EXPECT_EQ(bus.events().back().kind, BusEvent::ArbitrationLost);
    EXPECT_EQ(bus.events().back().byte, 0xC0);
    // The next START is a plain START of transaction 2.
    bus.start(a.end, kP);
    EXPECT_EQ(bus.events().back().kind, BusEvent::Start);
}

TEST_F(BusTest, StuckSdaFromATimeHangsEveryLaterStep) {
    bus.set_faults({make(BusFault::Kind::StuckSda, 15 * kUs)});
    // A byte already on the wires at 15 us completes; SDA is caught low after it.
    Picos t = at(0, [&] { return bus.start(0, kP); }).end;
    auto a = at(t, [&] { return bus.address(t, kP, 0xC0); });
    ASSERT_TRUE(a.completes());
    clock.advance_to(20 * kUs);
    clock.run_due();
    // The address byte runs from 10 to 100 us. The fault is due at 15 us but does not show while
    // that byte is on its way, though the clock stands at 20 us.
    EXPECT_FALSE(bus.sda_stuck());
    auto w = at(a.end, [&] { return bus.write(a.end, kP, 0x00); });
    EXPECT_FALSE(w.completes());
    EXPECT_TRUE(bus.sda_stuck());
    EXPECT_FALSE(bus.stop(a.end, kP).completes());
    EXPECT_FALSE(bus.start(a.end + kP, kP).completes());
    // The hung steps add no events, so the last one is still the fault. It is stamped 100 us, the
    // end of the byte, and not 15 us.
    ASSERT_EQ(bus.events().back().kind, BusEvent::SdaStuck);
    EXPECT_EQ(bus.events().back().when, a.end);
    EXPECT_FALSE(bus.sda_level());
}

TEST_F(BusTest, StuckSdaAtATransactionHangsItsStart) {
    bus.set_faults({make(BusFault::Kind::StuckSda, 0, 2)});
    const Picos t = write_txn(0, 0x60, {0x01});
    EXPECT_FALSE(bus.sda_stuck());
    EXPECT_FALSE(bus.start(t + kP, kP).completes());
    EXPECT_TRUE(bus.sda_stuck());
    EXPECT_EQ(bus.events().back().kind, BusEvent::SdaStuck);
    // The fault's own time is 0, but its transaction number holds it back until the second START,
    // whose time the event carries: 200 + 10 = 210 us.
    EXPECT_EQ(bus.events().back().when, t + kP);
}

TEST_F(BusTest, ListenersSeeEveryEventAndRecordingCanBeTurnedOff) {
    std::vector<BusEvent::Kind> seen;
    const auto id = bus.add_listener([&](const BusEvent& e) { seen.push_back(e.kind); });
    bus.set_record(false);
    write_txn(0, 0x60, {0x01});
    EXPECT_TRUE(bus.events().empty());
    EXPECT_EQ(seen, (std::vector<BusEvent::Kind>{BusEvent::Start, BusEvent::Address, BusEvent::Data, BusEvent::Stop}));
    bus.remove_listener(id);
    bus.set_record(true);
    write_txn(1000 * kUs, 0x60, {0x01});
    // The listener is gone, so seen keeps the four events of the first transaction, and events()
    // holds just the four of the second.
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(bus.events().size(), 4u);
}

// ---- waveform ---------------------------------------------------------------

class RecordingWave final : public WaveSink {
public:
    struct Change {
        int wire;
        bool level;
        Picos when;
    };
    // The number returned is the index into names and initial_levels. The bus adds SCL first, so
    // decode() takes wire 0 as SCL and wire 1 as SDA.
    int add_wire(std::string_view name, bool initial) override {
        names.emplace_back(name);
        initial_levels.push_back(initial);
        return static_cast<int>(names.size()) - 1;
    }
    void change(int wire, bool level, Picos when) override { changes.push_back({wire, level, when}); }

    std::vector<std::string> names;
    std::vector<bool> initial_levels;
    std::vector<Change> changes;
};

// Decodes SCL/SDA as a bus analyser would: START/STOP are SDA edges while
// SCL is high, bits are sampled at SCL rising edges.
struct Decoded {
    std::vector<std::string> items;  // "S", "P", or "XX a" / "XX n" bytes
    std::vector<Picos> scl_low_lengths;
    bool sda_changed_while_scl_high_outside_conditions = false;
};

Decoded decode(const RecordingWave& w) {
    std::vector<RecordingWave::Change> ch = w.changes;
    // Stable, because changes at the same time must keep the order they were made in: whether SDA
    // moved before or after SCL decides between a data bit and a START or STOP.
    std::stable_sort(ch.begin(), ch.end(), [](const auto& a, const auto& b) { return a.when < b.when; });
    bool scl = w.initial_levels[0], sda = w.initial_levels[1];
    Decoded d;
    unsigned bits = 0, value = 0;
    Picos fell = 0;
    for (const auto& c : ch) {
        if (c.wire == 0) {
            if (c.level == scl) continue;
            scl = c.level;
            if (scl) {
                d.scl_low_lengths.push_back(c.when - fell);
                // Rising edges one to eight bring the bits, most significant first; the ninth is
                // the acknowledge, low for 'a'. An acknowledged 0xC0 gives "C0 a".
                if (bits < 8) {
                    value = (value << 1) | (sda ? 1u : 0u);
                    ++bits;
                } else {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "%02X %c", value, sda ? 'n' : 'a');
                    d.items.emplace_back(buf);
                    bits = 0;
                    value = 0;
                }
            } else {
                fell = c.when;
            }
        } else {
            if (c.level == sda) continue;
            sda = c.level;
            // With SCL high, a rise of SDA is a STOP and a fall a START or repeated START. The SCL
            // rise leading up to it was taken as a bit, so the partial byte is dropped, or the
            // next byte would be shifted by one.
            if (scl) {
                d.items.emplace_back(sda ? "P" : "S");
                bits = 0;
                value = 0;
            }
        }
    }
    return d;
}

TEST_F(BusTest, WaveformDecodesToTheSameTraffic) {
    RecordingWave wave;
    bus.attach_wave(wave);
    EXPECT_EQ(wave.names, (std::vector<std::string>{"i2c1.scl", "i2c1.sda"}));
    dev.mem[0x00] = 0x3C;
    Picos t = bus.start(0, kP).end;
    t = bus.address(t, kP, 0xC0).end;
    t = bus.write(t, kP, 0x00).end;
    t = bus.start(t, kP).end;
    t = bus.address(t, kP, 0xC1).end;
    t = bus.read(t, kP, false).end;
    const Picos end = bus.stop(t, kP).end;
    const Decoded d = decode(wave);
    EXPECT_EQ(d.items, (std::vector<std::string>{"S", "C0 a", "00 a", "S", "C1 a", "3C n", "P"}));
    // The lines end high and no change lies beyond the last step.
    EXPECT_TRUE(bus.scl_level());
    EXPECT_TRUE(bus.sda_level());
    for (const auto& c : wave.changes) EXPECT_LE(c.when, end);
}

TEST_F(BusTest, WaveformShowsStretchingAsALongerSclLow) {
    RecordingWave wave;
    bus.attach_wave(wave);
    BusFault f = make(BusFault::Kind::Stretch, 0, 1, 1);
    f.duration = 25 * kUs;
    bus.set_faults({f});
    write_txn(0, 0x60, {0x81});
    const Decoded d = decode(wave);
    EXPECT_EQ(d.items, (std::vector<std::string>{"S", "C0 a", "81 a", "P"}));
    // 9 bits of the address, then the first bit of the stretched byte.
    ASSERT_GE(d.scl_low_lengths.size(), 11u);
    EXPECT_EQ(d.scl_low_lengths[0], kP / 2);   // first address bit
    // Half a period and the stretch, 5 + 25 = 30 us. The lows checked before and after it stay at
    // 5 us, so the stretch sits in one low phase.
    EXPECT_EQ(d.scl_low_lengths[9], kP / 2 + 25 * kUs);
    EXPECT_EQ(d.scl_low_lengths[10], kP / 2);
}

TEST_F(BusTest, StuckSdaPullsTheWireLowAtItsTime) {
    RecordingWave wave;
    bus.attach_wave(wave);
    bus.set_faults({make(BusFault::Kind::StuckSda, 300 * kUs)});
    // There is no traffic here: moving the clock is enough to make the fault fire and pull the
    // wire low.
    clock.advance_to(300 * kUs);
    clock.run_due();
    ASSERT_FALSE(wave.changes.empty());
    EXPECT_EQ(wave.changes.back().wire, 1);
    EXPECT_FALSE(wave.changes.back().level);
    EXPECT_EQ(wave.changes.back().when, 300 * kUs);
    EXPECT_EQ(bus.events().back().kind, BusEvent::SdaStuck);
}

// The levels the wires are left at after each step are the bus's state
// (a saved state holds them, a later step starts from them): the same
// whether or not anything draws the waveform, with SDA free and stuck.
TEST(BusLevels, SameWithAndWithoutAWaveform) {
    for (const bool stuck : {false, true}) {
        SCOPED_TRACE(stuck ? "SDA stuck" : "SDA free");
        Clock clock_drawn, clock_plain;
        I2cBus drawn{clock_drawn}, plain{clock_plain};
        MemoryTarget dev_drawn, dev_plain;
        dev_drawn.mem[0x00] = dev_plain.mem[0x00] = 0xFF;
        dev_drawn.mem[0x01] = dev_plain.mem[0x01] = 0x3C;
        drawn.attach(0x60, dev_drawn);
        plain.attach(0x60, dev_plain);
        RecordingWave wave;
        drawn.attach_wave(wave);
        if (stuck) {
            // The repeated START counts as transaction 2, so SDA is caught in the middle of the
            // first pass, after the cell number was written.
            drawn.set_faults({make(BusFault::Kind::StuckSda, 0, 2)});
            plain.set_faults({make(BusFault::Kind::StuckSda, 0, 2)});
        }
        std::vector<std::pair<bool, bool>> levels_drawn, levels_plain;
        const auto run = [](I2cBus& bus, std::vector<std::pair<bool, bool>>& levels) {
            for (int txn = 0; txn < 2; ++txn) {
                Picos t = static_cast<Picos>(txn) * 100 * kP;
                // A hung bus (SDA stuck) ends no step: the next one starts where the last did.
                const auto note = [&](BusOutcome o) {
                    levels.emplace_back(bus.scl_level(), bus.sda_level());
                    if (o.end != kNever) t = o.end;
                };
                note(bus.start(t, kP));
                note(bus.address(t, kP, 0xC0));
                note(bus.write(t, kP, 0x00));
                note(bus.start(t, kP));
                note(bus.address(t, kP, 0xC1));
                note(bus.read(t, kP, true));   // 0xFF, acknowledged
                note(bus.read(t, kP, false));  // 0x3C, not acknowledged
                note(bus.stop(t, kP));
            }
        };
        run(drawn, levels_drawn);
        run(plain, levels_plain);
        EXPECT_EQ(levels_drawn, levels_plain);
        // Guards against comparing two buses of which neither drew anything.
        EXPECT_FALSE(wave.changes.empty());
    }
}

}  // namespace
}  // namespace board
