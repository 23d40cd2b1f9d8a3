#include "devices/i2c_master.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "i2c/bus.hpp"
#include "scenario/scenario.hpp"
#include "sensor/altimeter.hpp"

namespace board {
namespace {

constexpr Picos kUs = 1'000'000;
constexpr Picos kMs = 1000 * kUs;
constexpr Picos kP = 10 * kUs;  // SCL period with TPR 24 at 50 MHz

class StubPins final : public PinMux {
public:
    [[nodiscard]] unsigned pin_function(unsigned pin) const override { return pin < fn.size() ? fn[pin] : 0; }
    std::array<unsigned, 8> fn{0, 0, 0, 0, 0, 0, 3, 3};
};

using M = I2cMaster;

// The controller as the firmware drives it: the kit's register operations,
// the two-phase wait, and the sequences of the single-register transfers and
// the burst read.
struct Rig {
    Rig() {
        clock.set_cycle_ps(20'000);  // 50 MHz
        bus.attach(Altimeter::kAddress, sensor);
        // i2c_setup: master function on, 100 kbit/s.
        wr(M::kMcr, rd(M::kMcr) | M::kMfe);
        wr(M::kMtpr, 24);
        run_for(1 * kMs);
    }

    std::uint32_t rd(std::uint32_t off) { return master.read(off, 4); }
    void wr(std::uint32_t off, std::uint32_t v) { master.write(off, v, 4); }

    void addr_set(std::uint8_t a, bool rx) { wr(M::kMsa, static_cast<std::uint32_t>(a << 1) | (rx ? 1u : 0u)); }
    void data_put(std::uint32_t d) { wr(M::kMdr, d & 0xFFu); }
    void control(std::uint32_t cmd) { wr(M::kMcs, cmd); }
    bool is_busy() { return (rd(M::kMcs) & M::kBusy) != 0; }
    std::uint32_t err() {
        const std::uint32_t s = rd(M::kMcs);
        if ((s & M::kBusy) != 0) return 0;
        if ((s & (M::kError | M::kArbLst)) != 0) return s & 0x1Cu;
        return 0;
    }
    std::uint32_t data_get() { return rd(M::kMdr); }

    // Runs every event up to now + d.
    void run_for(Picos d) { clock.run_until(clock.now() + d); }
    // The two-phase wait. False when it would spin for ever: BUSY never
    // rises (nothing else can raise it), or it stays up for a whole second.
    bool wait() {
        if (!is_busy()) return hang();
        const Picos limit = clock.now() + 1000 * kMs;
        while (is_busy()) {
            const Picos next = clock.next_event();
            if (next > limit) return hang();
            clock.advance_to(next);
            clock.run_due();
        }
        return true;
    }
    bool hang() {
        hung = true;
        return false;
    }

    std::int16_t i2c_read(std::uint8_t a, std::uint32_t reg) {
        addr_set(a, false);
        data_put(reg);
        control(3);
        wait();
        addr_set(a, true);
        control(7);
        wait();
        const auto v = static_cast<std::int16_t>(data_get());
        control(5);
        return v;
    }
    std::uint32_t i2c_write(std::uint8_t a, std::uint32_t reg, std::uint32_t value) {
        addr_set(a, false);
        data_put(reg);
        control(3);
        wait();
        data_put(value);
        control(5);
        return err();
    }
    void i2c_multi_read(std::uint8_t a, std::uint32_t reg, std::uint32_t repeat, std::int16_t* tab) {
        addr_set(a, true);
        data_put(reg);
        control(3);
        wait();
        addr_set(a, true);
        control(0x0B);
        wait();
        tab[0] = static_cast<std::int16_t>(data_get());
        tab[5] = static_cast<std::int16_t>(err());
        for (std::uint32_t i = 0; i < repeat; ++i) {
            control(9);
            wait();
            tab[i + 1] = static_cast<std::int16_t>(data_get());
            if (const std::uint32_t s = err(); s != 0) tab[5] = static_cast<std::int16_t>(s);
        }
        control(5);
    }

    // Makes the sensor active and lets it latch one sample.
    void activate_sensor() {
        i2c_write(0x60, 0x26, 0x01);
        run_for(Scenario::kDefaultSamplePeriod + 1 * kMs);
        ASSERT_EQ(sensor.samples_latched(), 1u);
        bus.clear_events();
    }

    // Events since `from` as compact text, times relative to t0 in periods.
    std::vector<std::string> traffic(Picos t0, std::size_t from = 0) const {
        std::vector<std::string> out;
        const auto& ev = bus.events();
        for (std::size_t i = from; i < ev.size(); ++i) {
            const BusEvent& e = ev[i];
            char buf[48];
            const auto at = static_cast<unsigned long long>((e.when - t0) / kP);
            switch (e.kind) {
                case BusEvent::Start: std::snprintf(buf, sizeof buf, "%llu S", at); break;
                case BusEvent::RepeatedStart: std::snprintf(buf, sizeof buf, "%llu Sr", at); break;
                case BusEvent::Address:
                case BusEvent::Data:
                    std::snprintf(buf, sizeof buf, "%llu %02X %s", at, e.byte, e.ack ? "A" : "N");
                    break;
                case BusEvent::Stop: std::snprintf(buf, sizeof buf, "%llu P", at); break;
                case BusEvent::ArbitrationLost: std::snprintf(buf, sizeof buf, "%llu LOST %02X", at, e.byte); break;
                case BusEvent::SdaStuck: std::snprintf(buf, sizeof buf, "%llu STUCK", at); break;
            }
            out.emplace_back(buf);
        }
        return out;
    }

    Clock clock;
    StubPins pins;
    I2cBus bus{clock};
    Altimeter sensor{clock, Scenario{}};
    I2cMaster master{clock, bus, pins};
    bool hung = false;
};

class I2cMasterTest : public ::testing::Test, public Rig {};

using Strings = std::vector<std::string>;

TEST_F(I2cMasterTest, ResetValuesAndRegisterAccess) {
    Clock c;
    I2cBus b(c);
    I2cMaster m(c, b, pins);
    EXPECT_EQ(m.read(M::kMcs, 4), M::kIdle);
    EXPECT_EQ(m.read(M::kMtpr, 4), 1u);
    EXPECT_EQ(m.read(M::kMbmon, 4), 3u);
    EXPECT_EQ(m.read(M::kMdr, 4), 0u);
    EXPECT_EQ(m.read(M::kMcr, 4), 0u);
    EXPECT_EQ(m.read(M::kPp, 4), 0u);
    EXPECT_FALSE(m.master_enabled());
    m.write(M::kMtpr, 0xFF, 4);
    EXPECT_EQ(m.tpr(), 0x7Fu);
    m.write(M::kMdr, 0x1234, 4);
    EXPECT_EQ(m.read(M::kMdr, 4), 0x34u);
    m.write(M::kMsa + 1, 0xAB, 1);  // other byte lanes of MSA hold nothing
    EXPECT_EQ(m.read(M::kMsa, 4), 0u);
    EXPECT_EQ(m.read(M::kMcs, 1), M::kIdle);

    // The raw interrupt status rises at the end of each command.
    wr(M::kMimr, 1);
    addr_set(0x60, true);
    control(7);
    EXPECT_EQ(rd(M::kMris), 0u);
    wait();
    EXPECT_EQ(rd(M::kMris), 1u);
    EXPECT_EQ(rd(M::kMmis), 1u);
    wr(M::kMicr, 1);
    EXPECT_EQ(rd(M::kMris), 0u);
}

TEST_F(I2cMasterTest, SingleRegisterReadPutsItsSequenceOnTheBus) {
    const Picos t0 = clock.now();
    addr_set(0x60, false);
    data_put(0x10C);  // only the low byte is loaded
    control(3);
    EXPECT_TRUE(is_busy());  // visible to the first poll at once
    EXPECT_EQ(rd(M::kMcs) & (M::kIdle | M::kBusBsy), M::kBusBsy);
    ASSERT_TRUE(wait());
    EXPECT_EQ(clock.now() - t0, 19 * kP);  // START, address, register
    EXPECT_EQ(rd(M::kMcs), M::kBusBsy);    // holding the bus, not idle
    addr_set(0x60, true);
    control(7);
    ASSERT_TRUE(wait());
    EXPECT_EQ(clock.now() - t0, 39 * kP);
    EXPECT_EQ(rd(M::kMcs), M::kIdle);
    EXPECT_EQ(data_get(), Altimeter::kIdentity);
    control(5);  // idle, no START: nothing happens
    EXPECT_FALSE(is_busy());
    run_for(1 * kMs);
    EXPECT_EQ(traffic(t0), (Strings{"0 S", "1 C0 A", "10 0C A", "19 Sr", "20 C1 A", "29 A6 N", "38 P"}));
    EXPECT_EQ(master.ignored_commands(), 0u);
}

TEST_F(I2cMasterTest, SingleRegisterWriteReachesTheSensor) {
    const Picos t0 = clock.now();
    EXPECT_EQ(i2c_write(0x60, 0x126, 0xBB), 0u);  // busy at the status read
    run_for(1 * kMs);
    EXPECT_EQ(traffic(t0), (Strings{"0 S", "1 C0 A", "10 26 A", "19 BB A", "28 P"}));
    EXPECT_EQ(bus.events().back().end - t0, 29 * kP);
    EXPECT_EQ(sensor.reg(0x26), 0xBB);
    ASSERT_EQ(sensor.writes().size(), 1u);
    EXPECT_EQ(sensor.writes()[0], (Altimeter::RegisterWrite{t0 + 19 * kP, 0x26, 0xBB, true}));
    EXPECT_EQ(rd(M::kMcs), M::kIdle);
}

TEST_F(I2cMasterTest, AWriteStartedWhileTheLastIsFinishingIsLost) {
    // The bring-up writes 0x26 and then 0x27 without waiting for idle: the
    // second write's START command arrives while the first one's value
    // phase is still busy, and its value command then finds the controller idle.
    const Picos t0 = clock.now();
    i2c_write(0x60, 0x26, 0xBB);
    i2c_write(0x60, 0x27, 0x02);
    EXPECT_EQ(master.ignored_commands(), 1u);
    run_for(1 * kMs);
    EXPECT_EQ(traffic(t0), (Strings{"0 S", "1 C0 A", "10 26 A", "19 BB A", "28 P"}));
    EXPECT_EQ(sensor.reg(0x27), 0x00);
    EXPECT_EQ(i2c_read(0x60, 0x26), 0xBB);
}

struct BurstCase {
    std::uint32_t repeat;
    std::uint32_t reg;
};

TEST_F(I2cMasterTest, BurstReadTrafficAndTable) {
    const std::vector<BurstCase> cases = {{0, 0}, {4, 0}, {5, 0}, {5, 0x26}};
    for (const auto& c : cases) {
        SCOPED_TRACE("repeat " + std::to_string(c.repeat) + " register " + std::to_string(c.reg));
        sensor.power_up();
        activate_sensor();
        // Sample 123.5 m, 23.25 C: 00 7B 80 17 40; status 0x0E (both new).
        const Picos t0 = clock.now();
        std::array<std::int16_t, 6> tab{0x111, 0x111, 0x111, 0x111, 0x111, 0x111};
        i2c_multi_read(0x60, c.reg, c.repeat, tab.data());
        ASSERT_FALSE(hung);
        run_for(1 * kMs);

        const std::array<std::string, 7> regs = {"00 A", "7B A", "80 A", "17 A", "40 A", "00 A", "00 A"};
        Strings want = {"0 S", "1 C1 A", "10 0E N", "19 Sr", "20 C1 A"};
        Picos at = 29;
        for (std::uint32_t k = 0; k <= c.repeat; ++k, at += 9) want.push_back(std::to_string(at) + " " + regs[k]);
        std::string last = std::to_string(at) + " " + regs[c.repeat + 1];
        last.back() = 'N';
        want.push_back(last);
        want.push_back(std::to_string(at + 9) + " P");
        EXPECT_EQ(traffic(t0), want);

        const std::array<std::int16_t, 6> sample = {0x00, 0x7B, 0x80, 0x17, 0x40, 0x00};
        for (std::uint32_t k = 0; k < 5; ++k) {
            EXPECT_EQ(tab[k], k <= c.repeat ? sample[k] : 0x111) << "element " << k;
        }
        EXPECT_EQ(tab[5], 0);  // a clean status, or sample byte 5 (status register 0x06, read as 0)
        EXPECT_EQ(sensor.pointer(), 0x00);  // the STOP reset it
    }
}

struct ErrorCase {
    const char* name;
    std::vector<BusFault> faults;
    std::function<void(Rig&)> run;
    std::uint32_t status;  // the kit's error status once the bus is quiet
};

BusFault fault(BusFault::Kind k, unsigned txn, unsigned byte = 0) {
    BusFault f;
    f.kind = k;
    f.transaction = txn;
    f.byte = byte;
    return f;
}

TEST(I2cMasterErrors, StatusPerFault) {
    auto write = [](Rig& r) { r.i2c_write(0x60, 0x26, 0xBB); };
    auto read = [](Rig& r) { r.i2c_read(0x60, 0x0C); };
    auto burst = [](Rig& r) {
        std::array<std::int16_t, 6> tab{};
        r.i2c_multi_read(0x60, 0, 5, tab.data());
    };
    auto register_phase = [](Rig& r) {
        r.addr_set(0x60, false);
        r.data_put(0x26);
        r.control(3);
        r.wait();
    };
    BusFault absent;
    absent.kind = BusFault::Kind::Absent;
    const std::vector<ErrorCase> cases = {
        {"clean write", {}, write, 0x00},
        {"absent device, write: address, then the value unacknowledged", {absent}, write, 0x0C},
        {"absent device, read", {absent}, read, 0x04},
        {"absent device, burst read", {absent}, burst, 0x04},
        {"read phase address not acknowledged", {fault(BusFault::Kind::NackAddress, 2)}, read, 0x04},
        {"register byte not acknowledged", {fault(BusFault::Kind::NackData, 1, 1)}, register_phase, 0x08},
        {"value byte not acknowledged", {fault(BusFault::Kind::NackData, 1, 2)}, write, 0x08},
        {"register not acknowledged, value acknowledged", {fault(BusFault::Kind::NackData, 1, 1)}, write, 0x00},
        {"arbitration lost on the address", {fault(BusFault::Kind::ArbitrationLost, 1, 0)}, register_phase, 0x10},
        {"arbitration lost on the register", {fault(BusFault::Kind::ArbitrationLost, 1, 1)}, register_phase, 0x10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.bus.set_faults(c.faults);
        c.run(r);
        r.run_for(1 * kMs);
        EXPECT_FALSE(r.hung);
        EXPECT_EQ(r.err(), c.status);
        EXPECT_EQ(r.rd(M::kMcs) & M::kError, (c.status & 0x0Cu) != 0 ? M::kError : 0u);
    }
}

TEST_F(I2cMasterTest, AbsentDeviceBurstReadKeepsMdrAndReadsFloatingBytes) {
    BusFault absent;
    absent.kind = BusFault::Kind::Absent;
    bus.set_faults({absent});
    const Picos t0 = clock.now();
    std::array<std::int16_t, 6> tab{};
    tab.fill(0x111);
    i2c_multi_read(0x60, 0, 5, tab.data());
    ASSERT_FALSE(hung);
    run_for(1 * kMs);
    // Element 0: MDR kept the register number; 1..4: 0xFF; 5: the status after byte 5.
    EXPECT_EQ(tab, (std::array<std::int16_t, 6>{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x04}));
    EXPECT_EQ(traffic(t0), (Strings{"0 S", "1 C1 N", "10 Sr", "11 C1 N", "20 FF A", "29 FF A", "38 FF A", "47 FF A",
                                    "56 FF A", "65 FF N", "74 P"}));
    // An absent device's single-register read stores what MDR held: the register number.
    EXPECT_EQ(i2c_read(0x60, 0x0C), 0x0C);
}

TEST_F(I2cMasterTest, AfterANackedAddressLaterCommandsStillRun) {
    bus.set_faults({fault(BusFault::Kind::NackAddress, 1)});
    addr_set(0x60, true);
    control(3);
    ASSERT_TRUE(wait());
    EXPECT_EQ(rd(M::kMcs), M::kError | M::kAdrAck | M::kBusBsy);  // still holding
    data_put(0x55);
    control(9);  // receive: nobody drives SDA
    ASSERT_TRUE(wait());
    EXPECT_EQ(data_get(), 0xFFu);
    EXPECT_EQ(rd(M::kMcs) & 0x1Fu, M::kError | M::kAdrAck);  // ADRACK stays until a START
    control(0x0B);  // repeated START: the device answers now
    ASSERT_TRUE(wait());
    EXPECT_EQ(rd(M::kMcs) & 0x1Fu, 0u);
    EXPECT_EQ(data_get(), 0x00u);  // register 0x00 of a sensor in standby
    control(4);                    // STOP only
    ASSERT_TRUE(wait());
    EXPECT_EQ(rd(M::kMcs), M::kIdle);

    // Transmit direction: the byte after a NACKed address gets no acknowledge.
    bus.set_faults({fault(BusFault::Kind::NackAddress, bus.transactions() + 1)});
    addr_set(0x60, false);
    data_put(0x26);
    control(3);
    ASSERT_TRUE(wait());
    control(5);
    ASSERT_TRUE(wait());
    EXPECT_EQ(rd(M::kMcs), M::kIdle | M::kError | M::kAdrAck | M::kDatAck);
    EXPECT_TRUE(sensor.writes().empty());
}

TEST_F(I2cMasterTest, CommandWhileBusyIsIgnoredAndStopOnlyEndsTheHold) {
    const Picos t0 = clock.now();
    addr_set(0x60, false);
    data_put(0x26);
    control(3);
    control(5);  // arrives while BUSY: ignored
    data_put(0x99);  // MDR may change; the running command took 0x26
    EXPECT_EQ(master.ignored_commands(), 1u);
    ASSERT_TRUE(wait());
    EXPECT_EQ(traffic(t0), (Strings{"0 S", "1 C0 A", "10 26 A"}));
    EXPECT_TRUE(master.holding());
    EXPECT_EQ(rd(M::kMcs), M::kBusBsy);
    control(4);  // RUN = 0, STOP = 1: a STOP only
    EXPECT_TRUE(is_busy());
    ASSERT_TRUE(wait());
    EXPECT_EQ(clock.now() - t0, 20 * kP);
    EXPECT_EQ(traffic(t0), (Strings{"0 S", "1 C0 A", "10 26 A", "19 P"}));
    EXPECT_EQ(rd(M::kMcs), M::kIdle);
    EXPECT_EQ(data_get(), 0x99u);
    EXPECT_TRUE(sensor.writes().empty());  // only the pointer was sent
}

TEST_F(I2cMasterTest, ReceivedByteReplacesMdrWhenTheCommandFinishes) {
    data_put(0x42);
    addr_set(0x60, false);
    data_put(0x0C);
    control(3);
    wait();
    addr_set(0x60, true);
    control(7);
    run_for(15 * kP);  // the byte is on the wires, the command not finished
    EXPECT_TRUE(is_busy());
    EXPECT_EQ(data_get(), 0x0Cu);
    wait();
    EXPECT_EQ(data_get(), Altimeter::kIdentity);
}

TEST_F(I2cMasterTest, ArbitrationLostThenACommandWithoutStartNeverRuns) {
    bus.set_faults({fault(BusFault::Kind::ArbitrationLost, 2, 0)});
    const Picos t0 = clock.now();
    addr_set(0x60, true);
    control(3);
    ASSERT_TRUE(wait());
    control(0x0B);  // repeated START: lost on the address
    ASSERT_TRUE(wait());
    EXPECT_EQ(clock.now() - t0, 29 * kP);
    EXPECT_EQ(rd(M::kMcs), M::kIdle | M::kArbLst);
    EXPECT_EQ(err(), 0x10u);
    const std::size_t events = bus.events().size();
    control(9);  // no START: nothing, BUSY never rises
    EXPECT_FALSE(is_busy());
    EXPECT_FALSE(wait());
    control(5);
    EXPECT_FALSE(is_busy());
    EXPECT_EQ(bus.events().size(), events);
    EXPECT_EQ(traffic(t0).back(), "20 LOST C1");
    // A new START works and clears ARBLST.
    hung = false;
    EXPECT_EQ(i2c_read(0x60, 0x0C), Altimeter::kIdentity);
    EXPECT_FALSE(hung);
    EXPECT_EQ(err(), 0u);
}

TEST_F(I2cMasterTest, StuckSdaKeepsBusyForGood) {
    BusFault stuck;
    stuck.kind = BusFault::Kind::StuckSda;
    stuck.at = clock.now() + 1 * kMs;
    bus.set_faults({stuck});
    run_for(2 * kMs);
    EXPECT_EQ(rd(M::kMbmon), 1u);  // SCL high, SDA low
    i2c_read(0x60, 0x0C);
    EXPECT_TRUE(hung);
    EXPECT_EQ(rd(M::kMcs), M::kBusy | M::kBusBsy);
    const unsigned ignored = master.ignored_commands();
    control(7);
    EXPECT_EQ(master.ignored_commands(), ignored + 1);
    run_for(5000 * kMs);
    EXPECT_TRUE(is_busy());
    EXPECT_EQ(bus.events().back().kind, BusEvent::SdaStuck);
}

TEST_F(I2cMasterTest, StretchingLengthensTheTransfer) {
    BusFault f = fault(BusFault::Kind::Stretch, 1, 1);
    f.duration = 50 * kUs;
    bus.set_faults({f});
    const Picos t0 = clock.now();
    addr_set(0x60, false);
    data_put(0x26);
    control(3);
    ASSERT_TRUE(wait());
    EXPECT_EQ(clock.now() - t0, 19 * kP + 50 * kUs);
}

struct PeriodCase {
    Picos cycle_ps;
    std::uint32_t tpr;
};

TEST_F(I2cMasterTest, SclPeriodFollowsTprAndTheSystemClock) {
    const std::vector<PeriodCase> cases = {{20'000, 24}, {20'000, 0}, {62'500, 7}, {62'500, 127}};
    for (const auto& c : cases) {
        SCOPED_TRACE("TPR " + std::to_string(c.tpr));
        clock.set_cycle_ps(c.cycle_ps);
        wr(M::kMtpr, c.tpr);
        EXPECT_EQ(master.scl_period(), 20 * (1 + c.tpr) * c.cycle_ps);
        const Picos t0 = clock.now();
        const std::size_t from = bus.events().size();
        addr_set(0x60, true);
        control(7);  // from idle: START, address, byte, STOP
        ASSERT_TRUE(wait());
        EXPECT_EQ(clock.now() - t0, 20 * master.scl_period());
        ASSERT_EQ(bus.events().size(), from + 4);
        EXPECT_EQ(bus.events()[from + 1].when - t0, master.scl_period());
    }
}

TEST_F(I2cMasterTest, PinsNotRoutedKeepTheControllerOffTheBus) {
    pins.fn[7] = 0;  // PA7 not given to the controller
    const Picos t0 = clock.now();
    EXPECT_EQ(i2c_read(0x60, 0x0C), 0x0C);  // both addresses unacknowledged, MDR kept
    EXPECT_EQ(clock.now() - t0, (10 + 11) * kP);
    EXPECT_EQ(err(), 0x04u);
    std::array<std::int16_t, 6> tab{};
    i2c_multi_read(0x60, 0, 5, tab.data());
    EXPECT_FALSE(hung);
    EXPECT_EQ(tab, (std::array<std::int16_t, 6>{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x04}));
    run_for(1 * kMs);
    EXPECT_EQ(i2c_write(0x60, 0x26, 0x01), 0u);
    run_for(1 * kMs);
    EXPECT_TRUE(bus.events().empty());
    EXPECT_TRUE(sensor.writes().empty());
    EXPECT_EQ(rd(M::kMbmon), 3u);
}

TEST_F(I2cMasterTest, MasterFunctionOffIgnoresCommands) {
    wr(M::kMcr, 0);
    addr_set(0x60, false);
    control(3);
    EXPECT_FALSE(is_busy());
    EXPECT_EQ(rd(M::kMcs), M::kIdle);
    run_for(1 * kMs);
    EXPECT_TRUE(bus.events().empty());
    EXPECT_EQ(master.ignored_commands(), 0u);
}

TEST_F(I2cMasterTest, ResetWhileHoldingLetsTheBusGo) {
    addr_set(0x60, false);
    data_put(0x0C);
    control(3);
    wait();
    EXPECT_TRUE(bus.held());
    EXPECT_EQ(sensor.pointer(), 0x0C);
    master.reset();
    EXPECT_FALSE(bus.held());
    EXPECT_EQ(sensor.pointer(), 0x00);  // the devices saw the lines go high
    EXPECT_EQ(rd(M::kMcs), M::kIdle);
    EXPECT_FALSE(master.master_enabled());
}

}  // namespace
}  // namespace board
