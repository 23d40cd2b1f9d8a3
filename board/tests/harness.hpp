// Shared helpers of the system tests: the firmware image running on the
// simulated board, observed as the hardware around the microcontroller would
// see it (console bytes, bus traffic, LED level, register accesses), plus the
// norvale-sim program run as a user would run it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board.hpp"

extern char** environ;

namespace systest {

using board::BusEvent;
using board::Picos;
using board::kPicosPerSecond;

inline constexpr Picos kMs = kPicosPerSecond / 1000;
inline constexpr Picos kUs = kPicosPerSecond / 1000000;
inline constexpr Picos kCycle50 = 20'000;  // one system clock at 50 MHz

// The measurement program's tick interrupt and status LED, from the platform.
inline unsigned timer1_vector() {
    return board::exc::kFirstDevice + static_cast<unsigned>(board::platform_block("timer1").irq);
}
inline unsigned status_led_pin() {
    for (const auto& led : board::board_wiring().leds)
        if (led.colour == board::board_wiring().status_led) return led.pin.pin;
    return 0;
}

// What the console shows before the first value line.
inline const std::string kMarkers = "testtest\r\n";

// ---- running the image ------------------------------------------------------------

inline board::BoardOptions options(board::Scenario scenario = {}) {
    board::BoardOptions opt;
    opt.image = NORVALE_ELF;
    opt.scenario = std::move(scenario);
    return opt;
}

inline board::BoardOptions sample_options(std::array<std::uint8_t, 5> bytes) {
    return options(board::Scenario::from_sample_bytes(bytes));
}

inline board::BoardOptions scenario_options(std::string_view json) {
    return options(board::Scenario::parse(json, "test scenario"));
}

inline Picos seconds(double s) { return static_cast<Picos>(s * 1e12); }

// An address of the image, as a debugger finds it in the symbol table.
inline std::uint32_t symbol(const board::Board& b, const std::string& name) {
    const auto a = b.symbols().address(name);
    if (!a) ADD_FAILURE() << "the image has no symbol " << name;
    return a.value_or(0);
}
// Thumb code: the symbol's address without the state bit.
inline std::uint32_t code_address(const board::Board& b, const std::string& name) {
    return symbol(b, name) & ~1u;
}

// The firmware's sample buffer: six 16-bit elements.
inline std::array<std::int16_t, 6> sample_buffer(board::Board& b) {
    std::array<std::int16_t, 6> d{};
    EXPECT_TRUE(b.memory().peek(symbol(b, "data"), d.data(), sizeof d));
    return d;
}

// ---- the console ----------------------------------------------------------------------

// The value lines that follow the markers, each without its leading escape
// byte ("[H0;0 value=232500 1235000 "). The last one is dropped: the run may
// have ended in the middle of it.
inline std::vector<std::string> value_lines(const std::string& console) {
    std::vector<std::string> lines;
    std::size_t pos = console.find('\x1b');
    while (pos != std::string::npos) {
        const std::size_t next = console.find('\x1b', pos + 1);
        if (next == std::string::npos) break;
        lines.push_back(console.substr(pos + 1, next - pos - 1));
        pos = next;
    }
    return lines;
}

inline std::string value_line(std::int64_t temperature, std::int64_t altitude) {
    return "[H0;0 value=" + std::to_string(temperature) + " " + std::to_string(altitude) + " ";
}

// ---- the bus ----------------------------------------------------------------------

// One bus event as a short token: S (start), Sr (repeated start), P (stop),
// @C1+ (address byte, acknowledged), W26+ (byte written by the controller),
// R17- (byte read from the device; '+' when the controller acknowledged it),
// ARB:C0 (arbitration lost while sending 0xC0), STUCK (SDA held low).
inline std::string token(const BusEvent& e) {
    char buf[16];
    switch (e.kind) {
        case BusEvent::Start: return "S";
        case BusEvent::RepeatedStart: return "Sr";
        case BusEvent::Stop: return "P";
        case BusEvent::SdaStuck: return "STUCK";
        case BusEvent::ArbitrationLost: std::snprintf(buf, sizeof buf, "ARB:%02X", e.byte); return buf;
        case BusEvent::Address: std::snprintf(buf, sizeof buf, "@%02X%c", e.byte, e.ack ? '+' : '-'); return buf;
        case BusEvent::Data:
            std::snprintf(buf, sizeof buf, "%c%02X%c", e.read ? 'R' : 'W', e.byte, e.ack ? '+' : '-');
            return buf;
    }
    return "?";
}

// A bus transfer: the events from a START up to and including the STOP
// (or up to the next START, or the end of the record).
struct Transfer {
    std::vector<BusEvent> events;
    [[nodiscard]] std::string text() const {
        std::string s;
        for (const auto& e : events) s += (s.empty() ? "" : " ") + token(e);
        return s;
    }
    [[nodiscard]] Picos begin() const { return events.front().when; }
    [[nodiscard]] Picos end() const { return events.back().end; }
    // The bytes read from the device that the controller acknowledged, after the
    // last repeated START (the sample bytes of a burst read).
    [[nodiscard]] std::vector<std::uint8_t> acked_reads_after_restart() const {
        std::vector<std::uint8_t> out;
        for (const auto& e : events) {
            if (e.kind == BusEvent::RepeatedStart) out.clear();
            if (e.kind == BusEvent::Data && e.read && e.ack) out.push_back(e.byte);
        }
        return out;
    }
};

inline std::vector<Transfer> transfers(const std::vector<BusEvent>& events) {
    std::vector<Transfer> out;
    bool open = false;
    for (const auto& e : events) {
        if (e.kind == BusEvent::Start || !open) {
            out.emplace_back();
            open = true;
        }
        out.back().events.push_back(e);
        if (e.kind == BusEvent::Stop) open = false;
    }
    return out;
}

// The traffic of the burst read for sample bytes b[0..5], the bytes the
// sensor sends for registers 0x00 (first, unacknowledged byte) to 0x07 (last,
// unacknowledged byte).
inline std::string burst_text(std::uint8_t reg0, const std::array<std::uint8_t, 6>& b, std::uint8_t reg7) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "S @C1+ R%02X- Sr @C1+ R%02X+ R%02X+ R%02X+ R%02X+ R%02X+ R%02X+ R%02X- P", reg0,
                  b[0], b[1], b[2], b[3], b[4], b[5], reg7);
    return buf;
}

// ---- the LED ----------------------------------------------------------------------

inline bool led_at(const board::Board& b, Picos t) {
    bool level = false;
    for (const auto& [when, lit] : b.led_changes()) {
        if (when > t) break;
        level = lit;
    }
    return level;
}

// ---- files and the program -----------------------------------------------------------

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "norvale-systest-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    [[nodiscard]] std::string file(std::string_view name) const { return (path_ / name).string(); }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Quotes one argument for the shell.
inline std::string quote(std::string_view arg) {
    std::string q = "'";
    for (char c : arg) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

struct SimResult {
    int exit_code = -1;
    std::string out;  // standard output: the console with --serial stdio
    std::string err;  // standard error, without the end line
    std::string end;  // the end line every run closes with (empty with --quiet or before a run)
};

// The end line a run closes standard error with, taken out of `err`.
inline std::string take_end_line(std::string& err) {
    static const std::string kEnd = "norvale-sim: end: ";
    const std::size_t from = err.size() >= 2 ? err.rfind('\n', err.size() - 2) : std::string::npos;
    const std::size_t start = from == std::string::npos ? 0 : from + 1;
    if (err.compare(start, kEnd.size(), kEnd) != 0 || err.empty() || err.back() != '\n') return {};
    std::string line = err.substr(start, err.size() - start - 1);
    err.erase(start);
    return line;
}

// Runs norvale-sim with these arguments; standard output and error go to
// files in `dir`.
inline SimResult run_sim(const std::vector<std::string>& args, const TempDir& dir) {
    const std::string out = dir.file("stdout"), err = dir.file("stderr");
    std::string cmd = quote(NORVALE_SIM);
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " </dev/null >" + quote(out) + " 2>" + quote(err);
    const int status = std::system(cmd.c_str());
    SimResult r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    r.end = take_end_line(r.err);
    return r;
}

// norvale-sim started with its standard output on `out_fd` (opened with
// close-on-exec, so that the program holds no other descriptor of it) and its
// standard error in a file; waited for (and killed if still running) when
// destroyed.
class Sim {
public:
    Sim(const std::vector<std::string>& args, int out_fd, const std::string& err_file) {
        std::vector<std::string> argv_s = {NORVALE_SIM};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
        posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, NORVALE_SIM, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;
    ~Sim() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
    }
    [[nodiscard]] pid_t pid() const { return pid_; }
    // The exit status, -1 if it did not exit normally; a program still
    // running after a minute is killed (a hang fails the test, not the run).
    int wait() {
        if (!status_) {
            int st = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (::wait4(pid_, &st, WNOHANG, &usage_) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ADD_FAILURE() << "norvale-sim did not end";
                    ::kill(pid_, SIGKILL);
                    ::wait4(pid_, &st, 0, &usage_);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        return *status_;
    }

    // The most memory the program held at once, in KiB (after wait()).
    [[nodiscard]] long max_rss_kib() const { return usage_.ru_maxrss; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    rusage usage_{};
};

inline std::size_t count_lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace systest
