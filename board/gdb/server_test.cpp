// The server against clients gdb would never be: malformed, oversized and
// truncated packets, bad checksums, hang-ups in the middle of a packet, and a
// second debugger while one is attached. The board answers with an error or
// a retransmit request, or closes the connection, and goes on serving.
#include "gdb/gdb_harness.hpp"

namespace gdbtest {
namespace {

struct BadInput {
    const char* what;
    std::string bytes;
    std::string reply;  // how the reply begins
};

const BadInput kBadInputs[] = {
    {"bad_checksum", "$g#00", "-"},
    {"checksum_not_hex", "$m0,4#zz", "-"},
    {"oversized", "$" + std::string(100000, 'm') + "#00", "$E01#"},
    {"malformed_read", Client::board_frame("mZZ,4"), "$E01#"},
    {"read_without_length", Client::board_frame("m20000000"), "$E01#"},
    {"read_of_nothing", Client::board_frame("m30000000,4"), "$E01#"},
    {"write_with_bad_hex", Client::board_frame("M20000000,4:zz"), "$E01#"},
    {"write_shorter_than_said", Client::board_frame("M20000000,4:00"), "$E01#"},
    {"binary_write_ending_in_escape", Client::board_frame("X20000000,1:}"), "$E01#"},
    {"write_to_flash", Client::board_frame("M0,4:00000000"), "$E01#"},
    {"register_out_of_range", Client::board_frame("p99"), "$E01#"},
    {"register_write_too_short", Client::board_frame("P0=01"), "$E01#"},
    {"unknown_point_type", Client::board_frame("Z9,0,2"), "$#00"},
    {"point_without_kind", Client::board_frame("Z0,100"), "$E01#"},
    {"xfer_bad_range", Client::board_frame("qXfer:features:read:target.xml:zz,10"), "$E01#"},
    {"xfer_unknown_annex", Client::board_frame("qXfer:features:read:other.xml:0,10"), "$E00#"},
    {"flash_erase_past_the_end", Client::board_frame("vFlashErase:3fff0,100"), "$E02#"},
    {"monitor_not_hex", Client::board_frame("qRcmd,zz"), "$E01#"},
    {"unknown_monitor_command", Client::board_frame("qRcmd," + board::gdb::to_hex("frobnicate")),
     "$O" + board::gdb::to_hex("unknown monitor command 'frobnicate'")},
    {"unknown_packet", Client::board_frame("y"), "$#00"},
    // As much as one reply holds: the painted stack area at the bottom of SRAM.
    {"huge_read", Client::board_frame("m20000000,ffffffff"), [] {
         std::string painted = "$";
         for (int i = 0; i < 256; ++i) painted += "a5";
         return painted;
     }()},
    {"resume_at_bad_address", Client::board_frame("cxyz"), "$E01#"},
    {"vcont_nonsense", Client::board_frame("vCont;q"), "$E01#"},
};

TEST(GdbServer, AnswersBadInputAndGoesOnServing) {
    TempDir dir;
    Sim sim(dir, {"--seconds", "5"});
    for (const BadInput& c : kBadInputs) {
        Client client(sim.port());
        ASSERT_TRUE(client.connected()) << c.what;
        client.send(c.bytes);
        const std::string got = client.receive();
        // The acknowledgement of a good packet comes first.
        const std::string reply = got.substr(0, 1) == "+" ? got.substr(1) : got;
        EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << c.what << ": " << got.substr(0, 200) << "\n" << sim.err();
        // The same connection still works.
        EXPECT_EQ(client.request("?"), "T05thread:1;") << c.what;
    }
    // Hang-ups: before a packet ends, between checksum digits, after a
    // partial binary write.
    for (const std::string& cut : {std::string("$m0,4"), std::string("$g#6"), std::string("$X20000000,10:abc"),
                                   std::string(50000, '$')}) {
        Client client(sim.port());
        client.send(cut);
        client.close();
    }
    // The server sees the hang-ups in its own time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!has(sim.err(), "hung up in the middle of a packet") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(sim.running());
    EXPECT_TRUE(has(sim.err(), "hung up in the middle of a packet")) << sim.err();
    // A debugger attaches afterwards and runs the firmware as usual, which
    // never saw a fault from any of it.
    const std::string out = gdb(dir, sim, {"break Timer1IntHandler", "continue", "monitor fault", "kill"});
    EXPECT_TRUE(has(out, "Breakpoint 1, Timer1IntHandler")) << out;
    EXPECT_TRUE(has(out, "CFSR +0x00000000")) << out;
    EXPECT_EQ(sim.wait(10), 0) << sim.err();
}

TEST(GdbServer, RefusesASecondDebuggerWithAClearLine) {
    TempDir dir;
    Sim sim(dir, {"--seconds", "5"});
    Client first(sim.port());
    ASSERT_EQ(first.request("qSupported:swbreak+"), "PacketSize=16384;qXfer:features:read+;qXfer:memory-map:read+;"
                                                     "QStartNoAckMode+;vContSupported+;ReverseStep+;ReverseContinue+;swbreak+");
    Client second(sim.port());
    const std::string got = second.receive(500);
    EXPECT_TRUE(has(got, "already attached; connection refused\n<closed>$")) << got;
    EXPECT_TRUE(has(sim.err(), "refused a second debugger from 127\\.0\\.0\\.1:[0-9]+")) << sim.err();
    // The first one keeps the board.
    EXPECT_EQ(first.request("?"), "T05thread:1;");
    first.send(Client::board_frame("k"));
    EXPECT_EQ(sim.wait(10), 0);
}

TEST(GdbServer, ListensOnLoopbackUnlessToldOtherwise) {
    TempDir dir;
    for (const char* bad : {"", "host:", ":99999", "12x", "[::1]3333"}) {
        const auto r = systest::run_sim({"--gdb", bad, NORVALE_ELF}, dir);
        EXPECT_EQ(r.exit_code, 2) << bad;
        EXPECT_TRUE(has(r.err, "--gdb")) << r.err;
    }
    Sim sim(dir, {"--seconds", "1"});
    EXPECT_TRUE(has(sim.err(), "gdb server on 127\\.0\\.0\\.1:[0-9]+, core held at reset")) << sim.err();
    // Held at reset: nothing has run while nobody resumed it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(sim.running());
    EXPECT_EQ(sim.out(), "");
    Client c(sim.port());
    EXPECT_EQ(c.request("qRcmd," + board::gdb::to_hex("time")),
              board::gdb::to_hex("virtual time 0.000000000 s, 0 cycles, 0 instructions, clock 16000000 Hz\n"));
    c.send(Client::board_frame("k"));
    EXPECT_EQ(sim.wait(10), 0);
}

}  // namespace
}  // namespace gdbtest
