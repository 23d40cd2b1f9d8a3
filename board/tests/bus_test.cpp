// The I2C bus as a logic analyser on SCL and SDA sees it: every operation's
// traffic byte by byte, its timing at 100 kbit/s, what reaches the sensor,
// and what lands in the firmware's sample buffer.
#include "harness.hpp"

#include <map>

namespace systest {
namespace {

using board::Altimeter;

// The operations of the bring-up, in order, with the sensor answering.
const std::vector<std::string> kBringUpTraffic = {
    "S @C0+ W0C+ Sr @C1+ RA6- P",   // identity read
    "S @C0+ W26+ WBB+ P",           // first configuration write
    "S @C0+ W27+ W02+ P",           // second configuration write
    "S @C0+ W26+ Sr @C1+ RBB- P",   // read-back of 0x26
    "S @C0+ W27+ Sr @C1+ R02- P",   // read-back of 0x27
};

TEST(Bus, BringUpAndBurstTrafficExactly) {
    const std::array<std::uint8_t, 5> sample = {0x12, 0x34, 0x56, 0x78, 0x9A};
    board::Board b(sample_options(sample));
    ASSERT_EQ(b.run_for(seconds(0.4)).reason, board::StopReason::EndOfTime);
    ASSERT_EQ(Altimeter::kIdentity, 0xA6);  // the identity byte of the table above

    const auto xfers = transfers(b.i2c_bus().events());
    ASSERT_GT(xfers.size(), kBringUpTraffic.size() + 20);
    for (std::size_t i = 0; i < kBringUpTraffic.size(); ++i) {
        EXPECT_EQ(xfers[i].text(), kBringUpTraffic[i]) << "operation " << i;
    }

    // Every pass: START, 0xC1, the status register's byte not acknowledged,
    // repeated START, 0xC1, the six bytes of registers 0x01..0x06 acknowledged,
    // register 0x07's byte not acknowledged, STOP. The register number never
    // reaches the bus. (Only the last transfer may be cut by the end of the run.)
    for (std::size_t i = kBringUpTraffic.size(); i + 1 < xfers.size(); ++i) {
        const auto& ev = xfers[i].events;
        ASSERT_EQ(ev.size(), 13u) << xfers[i].text();
        const std::array<std::uint8_t, 6> bytes = {sample[0], sample[1], sample[2], sample[3], sample[4], ev[10].byte};
        EXPECT_EQ(xfers[i].text(), burst_text(ev[2].byte, bytes, b.sensor().reg(0x07))) << "pass " << i;
    }
    EXPECT_EQ(xfers.back().text().rfind("S @C1+ R", 0), 0u) << xfers.back().text();

    // Each step's length at 100 kbit/s: conditions one SCL period, bytes nine.
    for (const auto& e : b.i2c_bus().events()) {
        const Picos length = e.end - e.when;
        if (e.kind == BusEvent::Address || e.kind == BusEvent::Data) EXPECT_EQ(length, 90 * kUs) << token(e);
        else EXPECT_EQ(length, 10 * kUs) << token(e);
    }
    // One transfer at a time: each begins after the one before has ended, and
    // the burst read keeps the bus for about a millisecond.
    for (std::size_t i = 1; i < xfers.size(); ++i) EXPECT_GE(xfers[i].begin(), xfers[i - 1].end()) << i;
    // The settling delay between the configuration and the first pass:
    // 2,000,000 turns of three cycles, 0.12 s.
    const Picos settle = xfers[5].begin() - xfers[4].end();
    EXPECT_GE(settle, 6'000'000 * kCycle50);
    EXPECT_LT(settle, 6'000'000 * kCycle50 + kMs);
    for (std::size_t i = kBringUpTraffic.size(); i + 1 < xfers.size(); ++i) {
        EXPECT_LT(xfers[i].end() - xfers[i].begin(), 1200 * kUs) << "pass " << i;
    }
}

TEST(Bus, BothConfigurationWritesReachTheSensor) {
    board::Board b(options());
    ASSERT_EQ(b.run_for(seconds(0.3)).reason, board::StopReason::EndOfTime);
    EXPECT_EQ(b.sensor().reg(Altimeter::kControl1), 0xBB);
    EXPECT_EQ(b.sensor().reg(Altimeter::kControl2), 0x02);
    EXPECT_TRUE(b.sensor().active());

    // The sensor received exactly the two values, each at its register, and
    // nothing else was ever written to it.
    std::vector<std::pair<unsigned, unsigned>> written;
    for (const auto& w : b.sensor().writes()) {
        EXPECT_TRUE(w.stored);
        written.emplace_back(w.reg, w.value);
    }
    EXPECT_EQ(written, (std::vector<std::pair<unsigned, unsigned>>{{0x26, 0xBB}, {0x27, 0x02}}));
    // No command reached the controller while it was still busy with the one before.
    EXPECT_EQ(b.i2c1().ignored_commands(), 0u);
}

// The sample buffer at each value line's print: elements 0..5 hold the six
// acknowledged bytes of the pass's burst read, element 5 the sixth byte after
// a clean transfer and the controller's error status after a failed one.
TEST(Bus, BurstReadFillsTheSampleBuffer) {
    board::Board b(scenario_options(R"({
        "raw": "81 42 F3 24 C5",
        "faults": [{"type": "absent", "from": 0.2, "until": 0.25}]})"));
    const std::uint32_t printf_entry = code_address(b, "UARTprintf");
    struct Seen {
        Picos when;
        std::array<std::int16_t, 6> data;
        std::vector<std::uint8_t> bus;
        int acked_addresses;
    };
    std::vector<Seen> seen;
    b.cpu().add_breakpoint(printf_entry, [&] {
        const auto xfers = transfers(b.i2c_bus().events());
        if (xfers.size() <= kBringUpTraffic.size()) return true;  // the markers
        const Transfer& burst = xfers.back();
        int acked = 0;
        for (const auto& e : burst.events) acked += e.kind == BusEvent::Address && e.ack ? 1 : 0;
        seen.push_back({b.clock().now(), sample_buffer(b), burst.acked_reads_after_restart(), acked});
        return true;
    });
    ASSERT_EQ(b.run_for(seconds(0.4)).reason, board::StopReason::EndOfTime);
    ASSERT_GT(seen.size(), 50u);

    std::size_t clean = 0, failed = 0;
    for (const auto& s : seen) {
        if (s.acked_addresses == 2) {
            ++clean;
            ASSERT_EQ(s.bus.size(), 6u);
            const std::array<std::int16_t, 6> expect = {s.bus[0], s.bus[1], s.bus[2], s.bus[3], s.bus[4], s.bus[5]};
            EXPECT_EQ(s.data, expect) << board::format_time(s.when);
            EXPECT_EQ(s.data[0], 0x81);  // bytes are never negative
            EXPECT_EQ(s.data[2], 0xF3);
        } else if (s.acked_addresses == 0) {
            // Nobody answers: the address of both phases is not acknowledged,
            // the five further bytes read 0xFF, element 0 keeps the data
            // register's byte (the register number loaded before the first
            // phase), and element 5 holds the address-not-acknowledged status.
            ++failed;
            EXPECT_EQ(s.data, (std::array<std::int16_t, 6>{0, 0xFF, 0xFF, 0xFF, 0xFF, 0x04}))
                << board::format_time(s.when);
        }
    }
    EXPECT_GT(clean, 40u);
    EXPECT_GT(failed, 5u);
}

// A device that acknowledges nothing: every operation still issues all its
// phases, in the same order, with no retry, no early end and no stand-alone
// STOP.
TEST(Bus, NoDeviceAnswering) {
    board::Board b(scenario_options(R"({"faults": [{"type": "absent"}]})"));
    ASSERT_EQ(b.run_for(seconds(0.3)).reason, board::StopReason::EndOfTime);
    const std::vector<std::string> expect = {
        "S @C0- Sr @C1- P",  // identity read: register byte dropped, the read's STOP sent
        "S @C0- WBB- P",     // each write: its value still goes out, unacknowledged
        "S @C0- W02- P",
        "S @C0- Sr @C1- P",  // the read-backs
        "S @C0- Sr @C1- P",
    };
    const auto xfers = transfers(b.i2c_bus().events());
    ASSERT_GT(xfers.size(), expect.size() + 20);
    for (std::size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(xfers[i].text(), expect[i]) << "operation " << i;
    for (std::size_t i = expect.size(); i + 1 < xfers.size(); ++i) {
        EXPECT_EQ(xfers[i].text(), "S @C1- Sr @C1- RFF+ RFF+ RFF+ RFF+ RFF+ RFF- P") << "pass " << i;
    }
    EXPECT_TRUE(b.sensor().writes().empty());
    EXPECT_FALSE(b.sensor().active());
    EXPECT_EQ(b.i2c1().ignored_commands(), 0u);
}

// A sample that comes due while a burst read is under way waits for its
// STOP, wherever in the transaction it comes due: between the START and the
// address byte (before the sensor is addressed), during the address byte,
// at the repeated START or among the data bytes. The burst read shows the
// sample before; the next one shows the new sample. The sample period puts
// the third latch at each point; the two samples print lines of the same
// length, so the traffic's timing does not depend on which one is shown.
TEST(Bus, ALatchDueDuringABurstReadWaitsForItsStop) {
    const std::vector<std::uint8_t> x = {0x11, 0x22, 0x30, 0x14, 0x40}, y = {0x11, 0x23, 0x30, 0x14, 0x40};
    board::Board first(scenario_options(R"({"raw": "11 22 30 14 40"})"));
    ASSERT_EQ(first.run_for(seconds(0.3)).reason, board::StopReason::EndOfTime);
    Picos active = 0;
    for (const auto& w : first.sensor().writes()) {
        if (w.reg == Altimeter::kControl1 && (w.value & 1u) != 0) {
            active = w.when;
            break;
        }
    }
    ASSERT_NE(active, 0u);
    // The first burst read of the measurement passes.
    const auto xfers = transfers(first.i2c_bus().events());
    std::size_t k = 0;
    while (k < xfers.size() && xfers[k].events.size() != 13) ++k;
    ASSERT_LT(k + 1, xfers.size());
    const auto& ev = xfers[k].events;  // S @C1 R Sr @C1 R R R R R R R P
    struct Case {
        const char* where;
        Picos due;
    };
    const Case cases[] = {
        {"between the START and the address byte", ev[0].when + (ev[0].end - ev[0].when) / 2},
        {"at the START's end", ev[0].end - 5},
        {"during the address byte", ev[1].when + 40 * kUs},
        {"at the repeated START", ev[3].when + 5 * kUs},
        {"among the data bytes", ev[7].when + 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        const Picos period = (c.due - active) / 3;
        ASSERT_GT(period, 20 * kMs);
        char text[160];
        std::snprintf(text, sizeof text,
                      R"({"sample_period": "%llu ns", "raw": {"type": "table", "points": [[0, "11 22 30 14 40"], ["%llu ns", "11 23 30 14 40"]]}})",
                      static_cast<unsigned long long>(period / 1000),
                      static_cast<unsigned long long>((active + 5 * (period / 1000) * 1000 / 2) / 1000));
        board::Board b(scenario_options(text));
        ASSERT_EQ(b.run_for(xfers[k + 1].end() + kMs).reason, board::StopReason::EndOfTime);
        const auto now = transfers(b.i2c_bus().events());
        ASSERT_GT(now.size(), k + 1);
        ASSERT_EQ(now[k].begin(), xfers[k].begin()) << "the same traffic";
        const auto shown = now[k].acked_reads_after_restart(), next = now[k + 1].acked_reads_after_restart();
        ASSERT_EQ(shown.size(), 6u) << now[k].text();
        ASSERT_EQ(next.size(), 6u) << now[k + 1].text();
        EXPECT_EQ(std::vector<std::uint8_t>(shown.begin(), shown.begin() + 5), x) << "the sample before the latch";
        EXPECT_EQ(std::vector<std::uint8_t>(next.begin(), next.begin() + 5), y) << "the new sample, from the STOP on";
        EXPECT_GE(b.sensor().last_sample_time(), now[k].events.back().when) << "the sample lands at the STOP";
        EXPECT_LE(b.sensor().last_sample_time(), now[k].events.back().end);
    }
}

}  // namespace
}  // namespace systest
