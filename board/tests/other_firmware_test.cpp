// Other firmware for this board, of the project's own: an echo console on
// UART0 driven by its receive interrupt, and a button that toggles the green
// LED through a GPIO interrupt with SysTick debouncing. What the host types
// and presses comes from the scenario, as a user gives it.
#include "harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <map>

namespace systest {
namespace {

board::BoardOptions image_options(const std::string& image, std::string_view scenario) {
    board::BoardOptions opt;
    opt.image = std::string(TEST_IMAGES) + "/" + image + ".elf";
    opt.scenario = board::Scenario::parse(scenario, "test scenario");
    return opt;
}

// One 8N1 frame at 115200 baud from the 16 MHz oscillator (divisor 8 44/64).
constexpr Picos kBit = 8'687'500;
constexpr Picos kFrame = 10 * kBit;

TEST(OtherFirmware, EchoConsoleSendsBackWhatTheHostTypes) {
    const std::string burst = "0123456789abcdefghijklmnopqrstuvwxyz";  // more than the FIFO holds
    board::Board b(image_options(
        "echo", R"({"console_input": [[0.01, "hello"], ["20 ms", " world\r\n"], ["30 ms", ")" + burst + R"("]]})"));
    std::vector<Picos> times;
    b.set_console_sink([&](std::uint8_t) { times.push_back(b.clock().now()); });
    const auto stop = b.run_until(seconds(0.1));
    EXPECT_EQ(stop.reason, board::StopReason::EndOfTime) << stop.message;
    EXPECT_EQ(b.console(), "echo>\r\nhello world\r\n" + burst);
    EXPECT_EQ(b.uart0().rx_dropped_bytes(), 0u);
    EXPECT_EQ(b.uart0().overruns(), 0u);
    EXPECT_TRUE(b.uart0().violations().empty());
    ASSERT_GE(times.size(), 12u);
    // "hello" stays below the receive level (half the FIFO): the receive
    // time-out, 32 bit times after the last byte, hands it over, and the echo
    // of "h" takes one more frame.
    const Picos last_in = seconds(0.01) + 5 * kFrame;
    EXPECT_GE(times[7], last_in + 32 * kBit + kFrame);
    EXPECT_LT(times[7], last_in + 32 * kBit + kFrame + 200 * board::kPicosPerSecond / 1'000'000);
    // The echoes go out back to back.
    EXPECT_NEAR(static_cast<double>(times[11] - times[7]), 4.0 * kFrame, kBit);
}

TEST(OtherFirmware, EchoConsoleThroughTheCommandLine) {
    TempDir dir;
    write_file(dir.file("in.json"), R"({"console_input": [[0.005, "ping\r"]]})");
    const auto r = run_sim({std::string(TEST_IMAGES) + "/echo.elf", "--seconds", "0.05", "--scenario", dir.file("in.json")}, dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "echo>\r\nping\r");
    EXPECT_EQ(r.err, "");
}

// The green LED's changes, from the LED trace.
std::vector<std::pair<std::string, std::string>> green_changes(const std::string& trace) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(trace);
    std::string t, level, colour;
    std::string header;
    std::getline(in, header);
    while (in >> t >> level >> colour)
        if (colour == "green") out.emplace_back(t, level);
    return out;
}

TEST(OtherFirmware, ButtonTogglesTheGreenLedOncePerDebouncedPress) {
    TempDir dir;
    board::BoardOptions opt = image_options("button", R"({"buttons": [
        {"button": "SW1", "press": [[0.1, 0.102], [0.103, 0.3]]},
        {"button": "SW1", "press": [[0.5, 0.501]]},
        {"button": "SW1", "press": [[0.7, 0.9]]}]})");
    opt.trace_led = dir.file("led.txt");
    {
        board::Board b(opt);
        EXPECT_FALSE(b.led("green"));
        b.run_until(seconds(0.2));
        EXPECT_TRUE(b.led("green"));  // the bouncing press: one toggle
        b.run_until(seconds(1.0));
        EXPECT_FALSE(b.led("green"));  // the glitch did nothing, the third press toggled back
        EXPECT_FALSE(b.led("red"));
        EXPECT_FALSE(b.led("blue"));
        // Three edges were taken (the bounce came while the pin was masked),
        // and three debounce periods ran out.
        std::map<unsigned, int> taken;
        for (const auto& e : b.cpu().exceptions()) ++taken[e.number];
        EXPECT_EQ(taken[board::exc::kSysTick], 3);
        EXPECT_EQ(taken[board::exc::kFirstDevice + static_cast<unsigned>(board::platform_block("gpio_f").irq)], 3);
        b.flush_traces();
        b.close_traces();
    }
    // 20 ms after the first falling edge, and the same after the third press.
    const auto changes = green_changes(read_file(dir.file("led.txt")));
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].second, "1");
    EXPECT_EQ(changes[0].first.substr(0, 6), "0.1200");
    EXPECT_EQ(changes[1].second, "0");
    EXPECT_EQ(changes[1].first.substr(0, 6), "0.7200");
}

TEST(OtherFirmware, ButtonsByName) {
    board::Board b(image_options("button", "{}"));
    b.run_until(seconds(0.01));
    b.press("SW1", true);
    b.run_until(seconds(0.05));
    EXPECT_TRUE(b.led("green"));
    b.press("SW1", false);
    EXPECT_THROW(b.press("SW3", true), std::out_of_range);
    EXPECT_THROW((void)b.led("purple"), std::out_of_range);
    // A press of a button the board lacks: refused by the scenario's reader
    // given the board's names (with the field), else by the board it is for.
    const std::string sw3 = R"({"buttons": [{"button": "SW3", "press": [1, 2]}]})";
    const auto names = board::button_names(board::board_wiring());
    try {
        (void)board::Scenario::parse(sw3, "s.json", names);
        ADD_FAILURE() << "SW3 taken";
    } catch (const board::ScenarioError& e) {
        EXPECT_STREQ(e.what(), "s.json: buttons[0].button: \"SW3\" is not a button of the board (SW1, SW2)");
    }
    auto opt = image_options("button", "{}");
    opt.scenario = board::Scenario::parse(sw3, "s.json");
    try {
        board::Board unbuilt(std::move(opt));
        ADD_FAILURE() << "a board built for a press of SW3";
    } catch (const board::ScenarioError& e) {
        EXPECT_STREQ(e.what(), "s.json: buttons: \"SW3\" is not a button of the board evaluation (SW1, SW2)");
    }
}

}  // namespace
}  // namespace systest

namespace systest {
namespace {

TEST(OtherFirmware, UnhandledRegistersReportedOnStderrByNameAndTime) {
    TempDir dir;
    const std::string image = std::string(TEST_IMAGES) + "/misuse.elf";
    const auto r = run_sim({image, "--seconds", "0.01", "--summary", dir.file("s.json")}, dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.err);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Ten lines for uart0, then the count of the rest (two more stores, the
    // load and the read-only store).
    ASSERT_EQ(lines.size(), 11u) << r.err;
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_TRUE(lines[i].starts_with("norvale-sim: 0.0000")) << lines[i];
        EXPECT_NE(lines[i].find(" uart0: store of 0x0000000" + std::string(1, "0123456789"[i]) +
                                " to unknown offset 0x100 (ignored)"),
                  std::string::npos)
            << lines[i];
    }
    EXPECT_EQ(lines[10], "norvale-sim: uart0: 4 more reports not shown (see --summary)");
    const auto summary = nlohmann::json::parse(read_file(dir.file("s.json")));
    const auto& v = summary.at("violations");
    ASSERT_EQ(v.size(), 14u);
    EXPECT_NE(v[12].get<std::string>().find("uart0: "), std::string::npos);
    EXPECT_NE(v[12].get<std::string>().find("load from unknown offset 0x104 (reads 0)"), std::string::npos);
    EXPECT_NE(v[13].get<std::string>().find("store of 0x000000FF to read-only FR (ignored)"), std::string::npos);

    const auto quiet = run_sim({image, "--seconds", "0.01", "--quiet"}, dir);
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.err, "");
}

// A debugger reading or writing offsets a block does not serve (gdb's
// "x/4x 0xe000e000") is told so with who made the access; the firmware's
// figures (the summary's violations, each model's log) hold only the
// firmware's own. An access the host makes for the firmware (a semihosting
// call's) is the firmware's.
TEST(OtherFirmware, ADebuggersAccessToAnUnhandledOffsetIsNotTheFirmwares) {
    board::BoardOptions opt = options();
    opt.report_stderr = true;
    board::Board b(opt);
    ASSERT_EQ(b.run_until(seconds(0.01)).reason, board::StopReason::EndOfTime);
    testing::internal::CaptureStderr();
    std::array<std::uint8_t, 16> bytes{};
    ASSERT_TRUE(b.memory().debug_read(0xE000E000, bytes.data(), bytes.size()));
    const std::uint8_t word[4] = {1, 2, 3, 4};
    ASSERT_TRUE(b.memory().debug_write(0x4000C100, word, 4));  // uart0, past its registers
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" scs: load from unknown offset 0x000 (reads 0), by the debugger (not the firmware)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" uart0: store of 0x04030201 to unknown offset 0x100 (ignored), by the debugger (not the firmware)\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(b.scs().violations().empty()) << b.scs().violations().front();
    EXPECT_TRUE(b.uart0().violations().empty()) << b.uart0().violations().front();
    EXPECT_GE(b.scs().log().others(), 1u);
    const auto quiet_end = b.run_until(seconds(0.02));
    EXPECT_TRUE(b.summary(0.0, quiet_end).at("violations").empty()) << b.summary(0.0, quiet_end).at("violations").dump();

    testing::internal::CaptureStderr();
    ASSERT_TRUE(b.memory().debug_read(0xE000E000, bytes.data(), 4, {}));
    const std::string firmware_err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(firmware_err.find("debugger"), std::string::npos) << firmware_err;
    ASSERT_EQ(b.scs().violations().size(), 1u);
    EXPECT_NE(b.scs().violations().front().find("load from unknown offset 0x000"), std::string::npos);
}

}  // namespace
}  // namespace systest

namespace systest {
namespace {

// A terminal program on the pty: what it types reaches UART0's RX pin and
// the echo comes back on the same terminal.
TEST(OtherFirmware, TypedThroughThePtyReachesTheUart) {
    int err_pipe[2];
    ASSERT_EQ(::pipe(err_pipe), 0);
    const std::string image = std::string(TEST_IMAGES) + "/echo.elf";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(err_pipe[1], 2);
        ::close(err_pipe[0]);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::execl(NORVALE_SIM, NORVALE_SIM, image.c_str(), "--serial", "pty", "--realtime", "--seconds", "30",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(err_pipe[1]);
    // "norvale-sim: console on /dev/pts/N"
    std::string err;
    char c = 0;
    while (::read(err_pipe[0], &c, 1) == 1 && c != '\n') err.push_back(c);
    const std::string prefix = "norvale-sim: console on ";
    ASSERT_TRUE(err.starts_with(prefix)) << err;
    const int tty = ::open(err.substr(prefix.size()).c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    // What is typed before the firmware has set the baud rate is lost, as on
    // the wire; so the line is typed again until its echo comes back.
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto next_try = std::chrono::steady_clock::now();
    while (got.find("hi\r") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (std::chrono::steady_clock::now() >= next_try) {
            if (::write(tty, "hi\r", 3) != 3) break;
            next_try += std::chrono::milliseconds(500);
        }
        pollfd p{tty, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
            char buf[256];
            const ssize_t n = ::read(tty, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(tty);
    ::kill(pid, SIGINT);  // an interrupted run ends as Unix tools do: 128 + the signal
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(err_pipe[0]);
    // The greeting comes first when it went out after the terminal attached
    // (a pty without a reader drops what it is sent); then the echo.
    const auto echo = got.find("hi\r");
    ASSERT_NE(echo, std::string::npos) << got;
    EXPECT_TRUE(echo == 0 || got.substr(0, echo) == "echo>\r\n") << got;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT);
}

}  // namespace
}  // namespace systest

namespace systest {
namespace {

TEST(OtherFirmware, EveryInstanceAnswersAtItsBaseOnceClocked) {
    board::BoardOptions opt;
    opt.image = std::string(TEST_IMAGES) + "/instances.elf";
    board::Board b(opt);
    const auto stop = b.run_until(seconds(0.001));
    EXPECT_EQ(stop.reason, board::StopReason::EndOfTime) << stop.message;
    std::uint32_t done = 0;
    ASSERT_TRUE(b.memory().peek(symbol(b, "done"), &done, 4));
    ASSERT_EQ(done, 1u);
    std::array<std::uint32_t, 24> seen{};
    ASSERT_TRUE(b.memory().peek(symbol(b, "seen"), seen.data(), sizeof seen));
    std::size_t k = 0;
    for (unsigned n = 0; n < 6; ++n) EXPECT_EQ(seen[k++], 1000u + n) << "timer" << n;
    for (unsigned n = 0; n < 6; ++n) EXPECT_EQ(seen[k++], 0x10u + n) << "port " << static_cast<char>('A' + n);
    for (unsigned n = 0; n < 8; ++n) EXPECT_EQ(seen[k++], 0x100u + n) << "uart" << n;
    for (unsigned n = 0; n < 4; ++n) EXPECT_EQ(seen[k++], 0x20u + n) << "i2c" << n;
    // And each model holds what its own instance was given.
    EXPECT_EQ(b.uart(7).peek_reg(board::Uart::kIbrd), 0x107u);
    EXPECT_EQ(b.timer(5).peek_reg(board::GpTimer::kTailr), 1005u);
    EXPECT_EQ(b.i2c(3).tpr(), 0x23u);
    EXPECT_EQ(b.gpio('E').config().dir, 0x14u);
    for (const auto& d : b.devices()) EXPECT_TRUE(d->violations().empty()) << d->name() << ": " << d->violations().front();
}

// The usual layout: statics at the bottom of SRAM, the stack from its top.
// The low-water mark is where the stack reached, not the statics the
// firmware wrote far below it; and the statics are not painted over.
TEST(OtherFirmware, StackLowWaterMarkAboveTheStatics) {
    board::BoardOptions opt;
    opt.image = std::string(TEST_IMAGES) + "/instances.elf";
    board::Board b(opt);
    ASSERT_EQ(b.initial_sp(), 0x20008000u);
    std::uint32_t seen0 = 1;
    ASSERT_TRUE(b.memory().peek(symbol(b, "seen"), &seen0, 4));
    EXPECT_EQ(seen0, 0u) << "statics are not painted";
    const auto end = b.run_until(seconds(0.001));
    ASSERT_EQ(end.reason, board::StopReason::EndOfTime);
    const std::uint32_t low = b.cpu().stack_low_water();
    EXPECT_GT(low, symbol(b, "done") + 4);
    EXPECT_LE(low, 0x20008000u);
    EXPECT_LT(0x20008000u - low, 128u) << "the reset routine uses a few words of stack";
    const auto summary = b.summary(0.0, end);
    EXPECT_EQ(summary["stack_bytes_used"].get<std::uint32_t>(), 0x20008000u - low) << summary.dump();
}

}  // namespace
}  // namespace systest
