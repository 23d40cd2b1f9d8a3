/*
 * Drives a bus by hand, with a simple target and three planned faults, and compares the whole
 * trace file with the expected text. A second test checks the error for a path that cannot be
 * opened.
 */
#include "trace/bus_trace.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace board {
namespace {

constexpr Picos kUs = 1'000'000;
// The bit period: a byte and its ninth bit take 90 us, hence 0.104010000 to 0.104100000 in the
// expected text.
constexpr Picos kP = 10 * kUs;

class Echo final : public I2cTarget {
public:
    bool start(bool) override { return true; }
    bool send(std::uint8_t) override { return true; }
    std::uint8_t recv() override { return 0xA4; }
    void master_ack(bool) override {}
    void stop() override {}
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(BusTrace, OneLinePerStepWithItsTime) {
    const std::string path = ::testing::TempDir() + "bus_trace_test.txt";
    Clock clock;
    I2cBus bus(clock);
    Echo dev;
    bus.attach(0x60, dev);
    BusFault stretch;
    stretch.kind = BusFault::Kind::Stretch;
    // Transactions count from 1 and a repeated START begins a new one, so 2 is the read; byte 1 is
    // the one after the address.
    stretch.transaction = 2;
    stretch.byte = 1;
    stretch.duration = 50 * kUs;
    BusFault lost;
    lost.kind = BusFault::Kind::ArbitrationLost;
    lost.transaction = 3;
    BusFault stuck;
    stuck.kind = BusFault::Kind::StuckSda;
    stuck.transaction = 4;
    bus.set_faults({stretch, lost, stuck});
    {
        // The inner block destroys the trace before slurp() reads its file.
        BusTrace trace(path, bus);
        // 104 ms; each later step starts where the one before ended.
        Picos t = 104 * 1000 * kUs;
        t = bus.start(t, kP).end;
        t = bus.address(t, kP, 0xC0).end;
        t = bus.write(t, kP, 0x26).end;
        t = bus.start(t, kP).end;
        t = bus.address(t, kP, 0xC1).end;
        t = bus.read(t, kP, false).end;
        // The stretched byte ends 90 + 50 us after 0.104290000, which puts this STOP at
        // 0.104430000.
        t = bus.stop(t, kP).end;
        t = bus.start(t, kP).end;
        t = bus.address(t, kP, 0xC0).end;
        // The fourth transaction meets the stuck SDA, so its START cannot complete.
        EXPECT_FALSE(bus.start(t, kP).completes());
        EXPECT_TRUE(trace.good());
    }
    EXPECT_EQ(slurp(path),
              "0.104000000 START\n"
              "0.104010000 ADDR 0x60 W ACK (0xC0)\n"
              "0.104100000 DATA 0x26 ACK\n"
              "0.104190000 RESTART\n"
              "0.104200000 ADDR 0x60 R ACK (0xC1)\n"
              "0.104290000 DATA 0xA4 NACK STRETCH 0.000050000\n"
              "0.104430000 STOP\n"
              "0.104440000 START\n"
              "0.104450000 ARBITRATION LOST 0xC0\n"
              "0.104540000 SDA STUCK LOW\n");
    std::remove(path.c_str());
}

TEST(BusTrace, UnwritablePathThrows) {
    try {
        BusTrace trace("/nonexistent/dir/trace.txt");
        ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
        // The match is exact and includes the system's own wording for a missing directory.
        EXPECT_STREQ(e.what(), "bus trace: cannot open \"/nonexistent/dir/trace.txt\" for writing: No such file or directory");
    }
}

}  // namespace
}  // namespace board
