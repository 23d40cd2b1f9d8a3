// Helpers of the debugger tests: norvale-sim started with its gdb server on
// a free port (port 0; the port is read from the line the board prints),
// Debian's gdb-multiarch (and LLDB) driven in batch mode against it, and a raw client
// for what gdb never sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "../tests/harness.hpp"
#include "gdb/packet.hpp"

namespace gdbtest {

using systest::quote;
using systest::read_file;
using systest::TempDir;

inline std::string image(const char* name) { return std::string(TEST_IMAGES) + "/" + name; }

// A child process with its standard output and error in files.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
            const std::string& in = "/dev/null")
        : err_(err) {
        pid_ = ::fork();
        if (pid_ == 0) {
            std::FILE* o = std::freopen(out.c_str(), "w", stdout);
            std::FILE* e = std::freopen(err.c_str(), "w", stderr);
            std::FILE* i = std::freopen(in.c_str(), "r", stdin);
            if (o == nullptr || e == nullptr || i == nullptr) ::_exit(127);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() {
        if (pid_ > 0 && !done_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Exit status, or -1 if it had to be killed after `seconds`.
    int wait(double seconds = 30) {
        if (done_) return status_;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                done_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                return status_;
            }
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                done_ = true;
                status_ = -1;
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    [[nodiscard]] bool running() {
        if (done_) return false;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            done_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            return false;
        }
        return true;
    }
    void signal(int sig) const { ::kill(pid_, sig); }
    [[nodiscard]] std::string err() const { return read_file(err_); }

private:
    pid_t pid_ = -1;
    std::string err_;
    bool done_ = false;
    int status_ = -1;
};

// norvale-sim --gdb 0 with the given options and image.
class Sim {
public:
    Sim(const TempDir& dir, std::vector<std::string> args, const std::string& elf = NORVALE_ELF,
        const std::string& tag = "sim", const std::string& in = "/dev/null")
        : out_(dir.file(tag + ".out")) {
        std::vector<std::string> argv = {NORVALE_SIM, "--gdb", "0"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(elf);
        process_ = std::make_unique<Process>(argv, out_, dir.file(tag + ".err"), in);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        static const std::regex line("gdb server on 127\\.0\\.0\\.1:([0-9]+)");
        while (std::chrono::steady_clock::now() < until && process_->running()) {
            std::smatch m;
            const std::string err = process_->err();
            if (std::regex_search(err, m, line)) {
                port_ = m[1];
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the board printed no server line: " << process_->err();
    }
    [[nodiscard]] const std::string& port() const { return port_; }
    [[nodiscard]] std::string address() const { return "127.0.0.1:" + port_; }
    int wait(double seconds = 30) { return process_->wait(seconds); }
    [[nodiscard]] bool running() { return process_->running(); }
    [[nodiscard]] std::string out() const { return read_file(out_); }
    // Standard error without the end line every run closes with (as run_sim gives it).
    [[nodiscard]] std::string err() const {
        std::string e = process_->err();
        (void)systest::take_end_line(e);
        return e;
    }

private:
    std::string out_, port_;
    std::unique_ptr<Process> process_;
};

// gdb-multiarch in batch mode on `elf`, connected with `target remote` and
// nothing else set, running `commands` in order; its whole output.
inline std::string gdb(const TempDir& dir, const Sim& sim, const std::vector<std::string>& commands,
                       const std::string& elf = NORVALE_ELF, int interrupt_after_ms = -1) {
    std::vector<std::string> argv = {"gdb-multiarch", "-batch", "-nx", elf, "-ex", "target remote " + sim.address()};
    for (const auto& c : commands) {
        argv.push_back("-ex");
        argv.push_back(c);
    }
    const std::string out = dir.file("gdb.out");
    Process p(argv, out, out + ".err");
    if (interrupt_after_ms >= 0) {
        // Ctrl-C at gdb's terminal: gdb interrupts the target.
        std::this_thread::sleep_for(std::chrono::milliseconds(interrupt_after_ms));
        p.signal(SIGINT);
    }
    EXPECT_EQ(p.wait(60), 0) << "gdb did not end by itself";
    return read_file(out) + read_file(out + ".err");
}

// Whether a program is on the PATH (a test of a client it does not have skips).
inline bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string file = dirs.substr(at, end - at) + "/" + program;
        if (::access(file.c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

// LLDB in batch mode on `elf`, connected with gdb-remote, running
// `commands` in order; its whole output and its wall time in seconds. The
// packet timeout is lifted so that a loaded machine does not cut a reply.
struct LldbRun {
    std::string out;
    double seconds = 0;
};
inline LldbRun lldb(const TempDir& dir, const Sim& sim, const std::vector<std::string>& commands,
                    const std::string& elf = NORVALE_ELF) {
    std::vector<std::string> argv = {"lldb", "--batch", "--no-lldbinit", "-o",
                                     "settings set plugin.process.gdb-remote.packet-timeout 60", "-o",
                                     "target create " + elf, "-o", "gdb-remote " + sim.address()};
    for (const auto& c : commands) {
        argv.push_back("-o");
        argv.push_back(c);
    }
    const std::string out = dir.file("lldb.out");
    const auto start = std::chrono::steady_clock::now();
    Process p(argv, out, out + ".err");
    EXPECT_EQ(p.wait(120), 0) << "lldb did not end by itself";
    LldbRun r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.out = read_file(out) + read_file(out + ".err");
    return r;
}

// A raw protocol client.
class Client {
public:
    explicit Client(const std::string& port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    [[nodiscard]] bool connected() const { return connected_; }
    void send(std::string_view bytes) const { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // What arrives: waits up to `ms` for the first byte, then takes what
    // follows without a pause; "<closed>" appended if the board hung up.
    std::string receive(int ms = 5000) const {
        std::string got;
        int wait = ms;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, wait) <= 0) return got;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return got + "<closed>";
            got.append(buf, static_cast<std::size_t>(n));
            wait = 50;
        }
    }
    // Sends one well-formed packet and returns the reply's payload.
    std::string request(std::string_view payload, int ms = 5000) const {
        send(board_frame(payload));
        const std::string got = receive(ms);
        const auto start = got.find('$'), end = got.rfind('#');
        if (start == std::string::npos || end == std::string::npos || end < start) return "<no reply: " + got + ">";
        return got.substr(start + 1, end - start - 1);
    }
    static std::string board_frame(std::string_view payload) {
        unsigned sum = 0;
        for (char c : payload) sum += static_cast<unsigned char>(c);
        char cs[4];
        std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
        return "$" + std::string(payload) + "#" + cs;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// gdb-multiarch driven through its machine interface (--interpreter=mi2),
// as an IDE front end drives it: commands written to its input, records read
// from its output as they come.
class Mi {
public:
    explicit Mi(const std::string& elf = NORVALE_ELF) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) {
            ADD_FAILURE() << "no pipes";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
            ::execlp("gdb-multiarch", "gdb-multiarch", "--interpreter=mi2", "-nx", "-q", elf.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    Mi(const Mi&) = delete;
    Mi& operator=(const Mi&) = delete;
    ~Mi() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int st = 0;
            while (::waitpid(pid_, &st, WNOHANG) != pid_) {
                if (std::chrono::steady_clock::now() > until) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    void send(const std::string& command) {
        const std::string line = command + "\n";
        log_ += "<- " + line;
        (void)!::write(to_, line.data(), line.size());
    }
    // Waits for output matching `pattern` after what earlier waits took;
    // returns the output up to the end of the match ("" on timeout, with a
    // test failure naming what came).
    std::string wait_for(const std::string& pattern, double seconds = 30) {
        const std::regex re(pattern);
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            std::smatch m;
            const std::string rest = buffer_.substr(taken_);
            if (std::regex_search(rest, m, re)) {
                const std::size_t end = taken_ + static_cast<std::size_t>(m.position(0) + m.length(0));
                std::string got = buffer_.substr(taken_, end - taken_);
                taken_ = end;
                return got;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200))) > 0) {
                char buf[8192];
                const ssize_t n = ::read(from_, buf, sizeof buf);
                if (n <= 0) break;
                buffer_.append(buf, static_cast<std::size_t>(n));
                log_.append(buf, static_cast<std::size_t>(n));
            }
        }
        ADD_FAILURE() << "no '" << pattern << "' from gdb; the session:\n" << log_;
        taken_ = buffer_.size();
        return "";
    }
    // A command and its result record (^done, ^error, ^running, ^connected).
    std::string command(const std::string& command, double seconds = 30) {
        send(command);
        return wait_for("\\^(done|error|running|connected|exit)[^\n]*\n", seconds);
    }
    [[nodiscard]] const std::string& log() const { return log_; }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_, log_;
    std::size_t taken_ = 0;
};

// Lines of gdb's output that match a pattern.
inline bool has(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

// The options of the ramp scenario's run for 0.7 virtual s with every
// output in files tagged `tag`.
inline std::vector<std::string> ramp_outputs(const TempDir& dir, const std::string& tag) {
    return {"--seconds", "0.7", "--scenario", SCENARIO_DIR "/ramp.json", "--serial",
            "file:" + dir.file(tag + ".console"), "--trace-bus", dir.file(tag + ".bus"),
            "--trace-led", dir.file(tag + ".led"), "--vcd", dir.file(tag + ".vcd"),
            "--summary", dir.file(tag + ".json")};
}

// The plain ramp run, tagged "plain".
inline void plain_ramp_run(const TempDir& dir) {
    auto plain_args = ramp_outputs(dir, "plain");
    plain_args.push_back(NORVALE_ELF);
    const auto plain = systest::run_sim(plain_args, dir);
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
}

// Console, bus trace, LED trace, VCD and the summary of the runs tagged
// "plain" and `tag` are the same, the summary but for what wall time
// decides. A run that went back re-runs stretches to an instruction, which
// cuts the fast-forward skips there: its busy share and skipped share are
// left out (went_back).
inline void expect_same_outputs(const TempDir& dir, const std::string& tag, bool went_back = false) {
    for (const char* f : {".console", ".bus", ".led", ".vcd"}) {
        const std::string a = read_file(dir.file(std::string("plain") + f));
        const std::string b = read_file(dir.file(tag + f));
        EXPECT_FALSE(a.empty()) << f;
        EXPECT_TRUE(a == b) << f << " differs: " << a.size() << " and " << b.size() << " bytes";
    }
    auto comparable = [went_back](nlohmann::json j) {
        for (const char* k : {"wall_seconds", "speed", "final"}) j.erase(k);
        if (j.contains("console")) j["console"].erase("target");  // the file names differ
        if (went_back) {
            j.erase("fast_forward_share");
            if (j.contains("interrupts")) {
                j["interrupts"].erase("cpu_busy_per_second");
                j["interrupts"].erase("cpu_busy_share");
            }
        }
        return j;
    };
    EXPECT_EQ(comparable(nlohmann::json::parse(read_file(dir.file("plain.json")))).dump(1),
              comparable(nlohmann::json::parse(read_file(dir.file(tag + ".json")))).dump(1));
}

// The ramp run once plainly and once under gdb with `commands` (which must
// end the run): the outputs come out the same. Returns gdb's output for
// further checks.
inline std::string debugged_run_against_plain(const TempDir& dir, const std::vector<std::string>& commands,
                                              bool went_back = false) {
    plain_ramp_run(dir);
    Sim sim(dir, ramp_outputs(dir, "debugged"));
    const std::string out = gdb(dir, sim, commands);
    EXPECT_TRUE(has(out, "exited normally")) << out;
    EXPECT_EQ(sim.wait(20), 0) << sim.err();
    expect_same_outputs(dir, "debugged", went_back);
    return out;
}

}  // namespace gdbtest
