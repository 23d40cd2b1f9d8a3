// The console as the host sees it, like a real UART's: a pseudo-terminal
// with no reader (or one that comes late, or leaves) never holds up the run;
// a reader that closes standard output ends the run cleanly; a terminal is
// left with its cursor below the repainted line; and the bytes in the UART's
// FIFO when the firmware faults still go out.
#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

namespace systest {
namespace {

const std::string kImage = NORVALE_ELF;

// Reads what is there on fd for about `wall` of wall-clock time (or until
// end of file or an error), appending to `into`.
void read_for(int fd, std::chrono::milliseconds wall, std::string& into) {
    const auto until = std::chrono::steady_clock::now() + wall;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        into.append(buf, static_cast<std::size_t>(n));
    }
}

// Reads from fd until `into` holds `want` (or end of file, an error or 20 s
// of wall-clock time).
void read_until_seen(int fd, const std::string& want, std::string& into) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[4096];
    while (into.find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        into.append(buf, static_cast<std::size_t>(n));
    }
}

nlohmann::json summary(const TempDir& dir) { return nlohmann::json::parse(read_file(dir.file("s.json"))); }

// The terminal's path from the program's one line on standard error,
// "norvale-sim: console on /dev/pts/N"; empty if it has not come in 20 s.
std::string console_path(const std::string& err_file) {
    const std::string prefix = "norvale-sim: console on ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const std::string err = read_file(err_file);
        if (err.find('\n') != std::string::npos) {
            if (err.rfind(prefix, 0) != 0) return {};
            return err.substr(prefix.size(), err.find('\n') - prefix.size());
        }
        if (std::chrono::steady_clock::now() > deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST(SerialConsole, PtyWithNoReaderEndsOnTime) {
    TempDir dir;
    const auto r = run_sim({"--serial", "pty", "--seconds", "3", "--summary", dir.file("s.json"), kImage}, dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.rfind("norvale-sim: console on /dev/pts/", 0), 0u) << r.err;
    EXPECT_EQ(count_lines(r.err), 1u) << r.err;
    const auto s = summary(dir);
    EXPECT_GE(s.at("virtual_seconds").get<double>(), 3.0);
    // Nobody listened: every byte the UART sent was dropped, and counted.
    EXPECT_GT(s.at("console_bytes").get<std::uint64_t>(), 30000u);
    EXPECT_EQ(s.at("console").at("dropped_bytes"), s.at("console_bytes"));
}

// A terminal program that attaches late gets the bytes from then on (not
// the start-up markers sent before it came), and the run goes on to its end
// when it leaves.
TEST(SerialConsole, LateReaderGetsTheBytesFromThenOnAndMayLeave) {
    TempDir dir;
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Sim sim({"--serial", "pty", "--realtime", "--seconds", "1.5", "--summary", dir.file("s.json"), kImage}, devnull,
            dir.file("err"));
    ::close(devnull);
    ASSERT_GT(sim.pid(), 0);
    const std::string path = console_path(dir.file("err"));
    ASSERT_FALSE(path.empty()) << read_file(dir.file("err"));

    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << path;
    std::string heard;
    read_for(fd, std::chrono::milliseconds(400), heard);
    ::close(fd);
    EXPECT_EQ(sim.wait(), 0) << read_file(dir.file("err"));

    EXPECT_EQ(heard.find("testtest"), std::string::npos);
    EXPECT_NE(heard.find("0;0 value=232500 1235000 "), std::string::npos) << heard.size() << " bytes heard";
    const auto s = summary(dir);
    EXPECT_GE(s.at("virtual_seconds").get<double>(), 1.5);
    const auto sent = s.at("console_bytes").get<std::uint64_t>();
    const auto dropped = s.at("console").at("dropped_bytes").get<std::uint64_t>();
    // Before the reader came and after it left, the bytes were dropped: a
    // good part of the run's.
    EXPECT_GT(dropped, sent / 3);
    EXPECT_LE(heard.size() + dropped, sent);
}

// `norvale-sim ... | head -c 100`: once the reader has what it wants the run
// ends cleanly, its summary and traces written, with status 0.
TEST(SerialConsole, ClosedStandardOutputEndsTheRunCleanly) {
    TempDir dir;
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);  // the program holds only the write end
    Sim sim({"--summary", dir.file("s.json"), "--trace-bus", dir.file("bus.txt"), "--console-log",
             dir.file("log.txt"), kImage},
            pipe_fds[1], dir.file("err"));
    ::close(pipe_fds[1]);
    std::string got;
    char buf[100];
    while (got.size() < 100) {
        const ssize_t n = ::read(pipe_fds[0], buf, 100 - got.size());
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    // Without a time limit the run would go on for ever.
    EXPECT_EQ(sim.wait(), 0) << read_file(dir.file("err"));
    EXPECT_EQ(got.substr(0, kMarkers.size()), kMarkers);
    std::string err = read_file(dir.file("err"));
    EXPECT_EQ(take_end_line(err).rfind("norvale-sim: end: console closed at ", 0), 0u) << read_file(dir.file("err"));
    EXPECT_TRUE(err.empty()) << err;
    const auto s = summary(dir);
    EXPECT_EQ(s.at("end"), "console closed");
    EXPECT_TRUE(s.at("console").at("reader_closed").get<bool>());
    EXPECT_GE(s.at("console_bytes").get<std::uint64_t>(), 100u);
    EXPECT_LT(s.at("virtual_seconds").get<double>(), 5.0);
    // The traces are complete up to the end: whole lines.
    const std::string bus = read_file(dir.file("bus.txt"));
    ASSERT_FALSE(bus.empty());
    EXPECT_EQ(bus.back(), '\n');
    EXPECT_EQ(read_file(dir.file("log.txt")).substr(0, 21), "0.005125267 testtest\n");
}

// On a terminal the cursor ends below the repainted line, whether the run's
// time is up or it is interrupted; elsewhere the bytes are the UART's alone.
TEST(SerialConsole, TerminalIsLeftBelowTheRepaintedLine) {
    TempDir dir;
    for (const bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "Ctrl-C" : "end of run");
        int master = -1, slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        std::vector<std::string> args = {"--summary", dir.file("s.json"), kImage};
        if (!interrupt) args.insert(args.begin(), {"--seconds", "0.3"});
        Sim sim(args, slave, dir.file("err"));
        ::close(slave);
        std::string screen;
        if (interrupt) {
            // Interrupted once the value line is being repainted, however long start-up takes.
            read_until_seen(master, "\x1b[H", screen);
            ::kill(sim.pid(), SIGINT);
        }
        read_for(master, std::chrono::milliseconds(30000), screen);  // returns at the run's end
        EXPECT_EQ(sim.wait(), interrupt ? 128 + SIGINT : 0) << read_file(dir.file("err"));
        ::close(master);
        // The terminal's line discipline turns each "\n" into "\r\n".
        ASSERT_GT(screen.size(), 40u);
        EXPECT_EQ(screen.substr(0, 11), "testtest\r\r\n");
        const std::size_t home = screen.rfind("\x1b[H");
        ASSERT_NE(home, std::string::npos);
        const std::string tail = screen.substr(home);
        EXPECT_EQ(tail.substr(tail.size() - 3), "\r\r\n") << tail;
        EXPECT_EQ(tail.find('\n'), tail.size() - 1) << tail;
        // An interrupt may come inside an escape sequence: CAN ends it first.
        const bool cancelled = tail.size() >= 4 && tail[tail.size() - 4] == '\x18';
        const auto s = summary(dir);
        EXPECT_EQ(s.at("console_bytes").get<std::uint64_t>() + 4 + (cancelled ? 1 : 0), screen.size());  // "\r\n" and two "\r"
    }
}

// The firmware fills the UART's FIFO with a line and faults at once: the core
// stops, the UART sends the whole line.
TEST(SerialConsole, FaultLetsTheFifoDrain) {
    TempDir dir;
    const auto r = run_sim({"--seconds", "1", "--summary", dir.file("s.json"), std::string(TEST_IMAGES) + "/uart_fault.elf"},
                           dir);
    EXPECT_EQ(r.exit_code, 5) << r.err;
    EXPECT_NE(r.err.find("store to 0x00000040"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "before fault\r\n");
    const auto s = summary(dir);
    EXPECT_EQ(s.at("end"), "fault");
    EXPECT_EQ(s.at("uart0").at("sent_bytes"), 14);
    // Fourteen frames of 10 bits at 115200 baud after the set-up, and no more.
    EXPECT_NEAR(s.at("virtual_seconds").get<double>(), 14 * 10 / 115200.0, 20e-6);
}

// picocom, the terminal program, on the pty as a developer would attach it:
// what it is given to type reaches UART0's receiver, and the firmware's echo
// comes back on its screen. Bytes typed before the firmware has set up its
// UART are lost, as on a wire, so the line is typed again until it comes back.
TEST(SerialConsole, PicocomTypesToTheFirmwareAndShowsItsEcho) {
    if (std::system("command -v picocom >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no picocom (scripts/setup.sh installs it)";
    }
    TempDir dir;
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Sim sim({"--serial", "pty", "--realtime", "--seconds", "60", std::string(TEST_IMAGES) + "/echo.elf"}, devnull,
            dir.file("err"));
    ::close(devnull);
    ASSERT_GT(sim.pid(), 0);
    const std::string path = console_path(dir.file("err"));
    ASSERT_FALSE(path.empty()) << read_file(dir.file("err"));

    // Its keyboard and its screen are pipes; it ends when its keyboard closes.
    int keys[2], screen[2];
    ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(screen, O_CLOEXEC), 0);
    std::vector<std::string> argv_s = {"picocom", "--quiet", "--baud", "115200", path};
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, keys[0], 0);
    posix_spawn_file_actions_adddup2(&fa, screen[1], 1);
    const std::string picocom_err = dir.file("picocom.err");
    posix_spawn_file_actions_addopen(&fa, 2, picocom_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t picocom = -1;
    const int spawned = posix_spawnp(&picocom, "picocom", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(keys[0]);
    ::close(screen[1]);
    ASSERT_EQ(spawned, 0);

    const std::string line = "norvale 42\r";
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto next_try = std::chrono::steady_clock::now();
    while (shown.find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (std::chrono::steady_clock::now() >= next_try) {
            if (::write(keys[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
            next_try += std::chrono::milliseconds(500);
        }
        read_for(screen[0], std::chrono::milliseconds(100), shown);
    }
    ::close(keys[1]);
    // It leaves on the end of its input; the board runs on until interrupted.
    int status = -1;
    const auto leave_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(picocom, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > leave_by) {
            ::kill(picocom, SIGKILL);
            ::waitpid(picocom, &status, 0);
            break;
        }
        read_for(screen[0], std::chrono::milliseconds(20), shown);
    }
    ::close(screen[0]);
    ::kill(sim.pid(), SIGINT);
    EXPECT_EQ(sim.wait(), 128 + SIGINT) << read_file(dir.file("err"));

    EXPECT_NE(shown.find(line), std::string::npos) << shown << "\n" << read_file(picocom_err);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(picocom_err);
    EXPECT_EQ(read_file(dir.file("err")).find("error"), std::string::npos) << read_file(dir.file("err"));
}

}  // namespace
}  // namespace systest
