// The UARTs besides the console, as the host sees them (--uart N=TARGET):
// the UART1 echo example typed to over TCP, a file that gets what a UART
// sends, the TX and RX lines in the VCD, the counts in the summary, and the
// targets the command line refuses.
#include "harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "host/run_session.hpp"

namespace systest {
namespace {

const std::string kEcho = std::string(EXAMPLES_DIR) + "/uart1_echo.elf";

// The line "norvale-sim: uartN on WHERE" of standard error; empty if it has
// not come in 20 s.
std::string uart_where(const std::string& err_file, unsigned n) {
    const std::string prefix = "norvale-sim: uart" + std::to_string(n) + " on ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const std::string err = read_file(err_file);
        if (const auto at = err.find(prefix); at != std::string::npos) {
            const auto end = err.find('\n', at);
            if (end != std::string::npos) return err.substr(at + prefix.size(), end - at - prefix.size());
        }
        if (std::chrono::steady_clock::now() > deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A TCP connection to 127.0.0.1:port; -1 if none.
int connect_to(unsigned port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads from fd until `want` has come (or 20 s of wall time passed).
std::string read_until(int fd, const std::string& want) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// The VCD id of wire `leaf` in scope `scope` ("uart1", "tx"); empty if none.
std::string wire_id(const std::string& vcd, const std::string& scope, const std::string& leaf) {
    const auto at = vcd.find("$scope module " + scope + " $end\n");
    if (at == std::string::npos) return {};
    std::istringstream in(vcd.substr(at));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line) && line.rfind("$var wire 1 ", 0) == 0) {
        std::istringstream w(line.substr(12));
        std::string id, name;
        w >> id >> name;
        if (name == leaf) return id;
    }
    return {};
}

// The VCD's changes of one wire: (time in ns, level).
std::vector<std::pair<std::uint64_t, char>> wire_changes(const std::string& vcd, const std::string& scope,
                                                         const std::string& leaf) {
    const std::string id = wire_id(vcd, scope, leaf);
    std::vector<std::pair<std::uint64_t, char>> out;
    std::istringstream in(vcd.substr(vcd.find("$enddefinitions")));
    std::string tok;
    std::uint64_t now = 0;
    while (!id.empty() && in >> tok) {
        if (tok[0] == '#') now = std::stoull(tok.substr(1));
        else if ((tok[0] == '0' || tok[0] == '1') && tok.substr(1) == id) out.emplace_back(now, tok[0]);
    }
    return out;
}

TEST(UartPorts, ATcpClientTypesToUart1AndReadsTheEcho) {
    TempDir dir;
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Sim sim({"--uart", "1=tcp:0", "--realtime", "--seconds", "60", "--summary", dir.file("s.json"), "--vcd",
             dir.file("w.vcd"), kEcho},
            devnull, dir.file("err"));
    ::close(devnull);
    ASSERT_GT(sim.pid(), 0);
    const std::string where = uart_where(dir.file("err"), 1);
    ASSERT_EQ(where.rfind("127.0.0.1:", 0), 0u) << read_file(dir.file("err"));
    const int fd = connect_to(static_cast<unsigned>(std::stoul(where.substr(10))));
    ASSERT_GE(fd, 0);
    const std::string text = "$GPGGA,hello\r\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(read_until(fd, text), text);
    // A second line after the first came back: the receive side goes on.
    ASSERT_EQ(::write(fd, "ok\n", 3), 3);
    EXPECT_EQ(read_until(fd, "ok\n"), "ok\n");
    ::close(fd);
    ::kill(sim.pid(), SIGTERM);
    EXPECT_EQ(sim.wait(), 128 + SIGTERM) << read_file(dir.file("err"));

    const auto s = nlohmann::json::parse(read_file(dir.file("s.json")));
    const auto& u = s.at("uart1");
    EXPECT_EQ(u.at("target"), "tcp:0");
    EXPECT_EQ(u.at("received_bytes"), text.size() + 3);
    EXPECT_EQ(u.at("sent_bytes"), text.size() + 3);
    EXPECT_EQ(u.at("dropped_bytes"), 0);
    EXPECT_EQ(s.at("console_bytes"), 0);
    const std::string vcd = read_file(dir.file("w.vcd"));
    EXPECT_FALSE(wire_changes(vcd, "uart1", "tx").empty());
    EXPECT_FALSE(wire_changes(vcd, "uart1", "rx").empty());
}

board::RunOptions session_options(const std::string& elf) {
    board::RunOptions o;
    o.board.image = elf;
    o.board.keep_history = false;
    o.console.clear();
    o.piped_input = false;
    o.reports = nullptr;
    return o;
}

// A file gets what UART1 sends; bytes typed to it go in through the
// receiver one frame each, at the line's bit times on uart1.rx and back on
// uart1.tx; the counts land in the summary (and the report page) with the target.
TEST(UartPorts, AFileGetsWhatUart1SendsAndTheVcdHasBothLines) {
    TempDir dir;
    board::RunOptions o = session_options(kEcho);
    o.uarts[1] = "file:" + dir.file("u1.txt");
    o.board.vcd = dir.file("w.vcd");
    o.summary = dir.file("s.json");
    o.report = dir.file("r.html");
    std::vector<std::pair<std::uint8_t, Picos>> heard;
    {
        board::RunSession s(std::move(o));
        s.set_uart_listener(1, [&](std::uint8_t b, Picos t) { heard.emplace_back(b, t); });
        s.run_for(kMs);  // set up
        s.uart_input(1, "U?");
        s.run_for(10 * kMs);
        const auto out = s.finish();
        EXPECT_EQ(out.exit_status, 0) << out.message;
    }
    EXPECT_EQ(read_file(dir.file("u1.txt")), "U?");
    ASSERT_EQ(heard.size(), 2u);
    const auto s = nlohmann::json::parse(read_file(dir.file("s.json")));
    EXPECT_EQ(s.at("uart1").at("sent_bytes"), 2);
    EXPECT_EQ(s.at("uart1").at("received_bytes"), 2);
    EXPECT_EQ(s.at("uart1").at("target"), "file:" + dir.file("u1.txt"));
    EXPECT_FALSE(s.contains("uart2"));
    // The report page's summary has the UART's counts as a group of their own.
    EXPECT_NE(read_file(dir.file("r.html")).find("data-group=\"uart1\""), std::string::npos);

    // 115200 baud from 16 MHz with IBRD 8, FBRD 44: a bit of (64 x 8 + 44) / 64 MHz = 8687.5 ns.
    const double bit = 8687.5;
    const std::string vcd = read_file(dir.file("w.vcd"));
    for (const char* wire : {"rx", "tx"}) {
        SCOPED_TRACE(wire);
        auto ch = wire_changes(vcd, "uart1", wire);
        // From the first start bit (the dump of the idle level before it aside).
        ch.erase(ch.begin(), std::find_if(ch.begin(), ch.end(), [](const auto& c) { return c.second == '0'; }));
        ASSERT_GE(ch.size(), 10u);
        // 'U' (0x55) alternates every bit: start 0, then 1 0 1 0 1 0 1 0, stop 1.
        for (std::size_t k = 1; k < 10; ++k) {
            EXPECT_NEAR(static_cast<double>(ch[k].first - ch[0].first), static_cast<double>(k) * bit, 1.0);
            EXPECT_EQ(ch[k].second, k % 2 == 1 ? '1' : '0');
        }
    }
    // The echo follows the received frame.
    const auto first_start = [&](const char* w) {
        for (const auto& c : wire_changes(vcd, "uart1", w))
            if (c.second == '0') return c.first;
        return std::uint64_t{0};
    };
    EXPECT_GT(first_start("tx"), first_start("rx") + 9 * 8687u);
}

TEST(UartPorts, BadTargetsAreRefusedWithTheirReason) {
    // A port another program holds.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string busy = std::to_string(ntohs(a.sin_port));

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"--uart", "9=stdio"}, 2, "1 to 7"},
        {{"--uart", "0=pty"}, 2, "--serial"},
        {{"--uart", "1=file:"}, 2, "needs a path"},
        {{"--uart", "1"}, 2, "N=TARGET"},
        {{"--uart", "1=tcp:65536"}, 2, "tcp:PORT"},
        {{"--uart", "1=serial"}, 2, "N=stdio"},
        {{"--uart", "1=stdio"}, 2, "both go to standard input and output"},
        {{"--serial", "pty", "--uart", "1=stdio", "--uart", "2=stdio"}, 2, "UART1 and UART2 both go to"},
        {{"--uart", "1=pty", "--uart", "1=pty"}, 2, "UART1 is given twice"},
        {{"--uart", "2=tcp:" + busy}, 8, "uart2: tcp:" + busy + ": port " + busy + " on 127.0.0.1 is in use"},
        {{"--uart", "3=file:/nonexistent/dir/u3"}, 8, "uart3: /nonexistent/dir/u3"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--seconds", "0.01", kEcho});
        SCOPED_TRACE(args[1]);
        const auto r = run_sim(args, dir);
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    ::close(held);
}

}  // namespace
}  // namespace systest
