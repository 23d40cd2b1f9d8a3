// Hardware breakpoints and watchpoints take the core's comparators: six
// instruction comparators (code below 0x20000000) and four data comparators
// (each an aligned power-of-two range), refused past them as a probe on the
// chip refuses them, unless the limit is lifted.
#include "gdb/gdb_harness.hpp"

namespace gdbtest {
namespace {

std::string z(char type, std::uint32_t address, std::uint32_t length, bool insert = true) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%c,%x,%x", insert ? 'Z' : 'z', type, address, length);
    return buf;
}

// The reply to one packet, however long the board takes to give it.
std::string ask(const Client& c, const std::string& payload) {
    c.send(Client::board_frame(payload));
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        got += c.receive(1000);
        const auto start = got.find('$');
        const auto end = start == std::string::npos ? std::string::npos : got.find('#', start);
        if (end != std::string::npos && got.size() >= end + 3) return got.substr(start + 1, end - start - 1);
        if (got.find("<closed>") != std::string::npos) break;
    }
    return "<no reply: " + got + ">";
}

TEST(Comparators, PointsPastTheCoresComparatorsAreRefused) {
    TempDir dir;
    Sim sim(dir, {"--seconds", "5"});
    Client c(sim.port());
    ASSERT_TRUE(c.connected());
    for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(ask(c, z('1', 0x400 + 4 * i, 2)), "OK") << i;
    EXPECT_EQ(ask(c, z('1', 0x400, 2)), "OK") << "the same address again takes no comparator";
    EXPECT_EQ(ask(c, z('1', 0x500, 2)).substr(0, 1), "E") << "a seventh";
    EXPECT_EQ(ask(c, z('0', 0x500, 2)), "OK") << "software breakpoints take none";
    EXPECT_EQ(ask(c, z('1', 0x400, 2, false)), "OK");
    EXPECT_EQ(ask(c, z('1', 0x500, 2)), "OK") << "a freed comparator serves again";
    EXPECT_EQ(ask(c, z('1', 0x20000100, 2)).substr(0, 1), "E") << "the FPB matches code below 0x20000000 only";

    // Watches: an aligned word takes one comparator, three bytes from an
    // odd address two (a byte and a halfword).
    EXPECT_EQ(ask(c, z('2', 0x20000000, 4)), "OK");
    EXPECT_EQ(ask(c, z('3', 0x20000010, 8)), "OK");
    EXPECT_EQ(ask(c, z('2', 0x20000021, 3)), "OK");
    EXPECT_EQ(ask(c, z('4', 0x20000030, 4)).substr(0, 1), "E") << "a fifth comparator";
    EXPECT_EQ(ask(c, z('2', 0x20000000, 4, false)), "OK");
    EXPECT_EQ(ask(c, z('4', 0x20000030, 4)), "OK");
    c.send(Client::board_frame("k"));
    EXPECT_EQ(sim.wait(10), 0) << sim.err();
}

TEST(Comparators, TheLimitCanBeLifted) {
    TempDir dir;
    Sim sim(dir, {"--seconds", "5", "--no-comparator-limits"});
    Client c(sim.port());
    ASSERT_TRUE(c.connected());
    for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(ask(c, z('1', 0x400 + 4 * i, 2)), "OK") << i;
    for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(ask(c, z('2', 0x20000000 + 4 * i, 4)), "OK") << i;
    c.send(Client::board_frame("k"));
    EXPECT_EQ(sim.wait(10), 0) << sim.err();
}

// What gdb says when a session asks for more than the chip has.
TEST(Comparators, GdbReportsTheRefusal) {
    TempDir dir;
    Sim sim(dir, {"--seconds", "5"});
    std::vector<std::string> commands;
    for (const char* f : {"main", "Timer1IntHandler", "ResetISR", "main + 8"}) commands.push_back(std::string("hbreak *") + f);
    for (int i = 0; i < 3; ++i) commands.push_back("hbreak *(main + " + std::to_string(2 * (i + 1)) + ")");
    commands.push_back("continue");
    commands.push_back("kill");
    const std::string out = gdb(dir, sim, commands);
    EXPECT_TRUE(has(out, "Could not insert hardware breakpoint|Could not insert hardware breakpoints")) << out;
    sim.wait(10);
}

// Comparators the firmware programs (FPB on a function, DWT on stores to a
// word) halt the core with a debugger attached, as its own points do: gdb
// sees a trap it did not set, at the function, then just after the store.
TEST(Comparators, TheFirmwaresOwnHaltTheCoreUnderADebugger) {
    const std::string elf = image("comparators.elf");
    TempDir dir;
    Sim sim(dir, {"--seconds", "1"}, elf);
    const std::string out = gdb(dir, sim,
                                {"continue", "info symbol $pc", "continue", "info symbol $pc", "x/wx 0x20000100",
                                 "continue"},
                                elf);
    EXPECT_TRUE(has(out, "Program received signal SIGTRAP(.|\n)*\ntarget in section \\.text\n(.|\n)*"
                         "Program received signal SIGTRAP(.|\n)*\ndone in section \\.text\n"
                         "0x20000100:\\s+0x00000007\n"))
        << out;
    // Once past both, the core spins at done until the run's end.
    EXPECT_TRUE(has(out, "exited normally")) << out;
    EXPECT_EQ(sim.wait(20), 0) << sim.err();
}

}  // namespace
}  // namespace gdbtest
