#include "host/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace board {
namespace {

std::atomic<bool> g_abort{false};

class FdConsole : public Console {
public:
    FdConsole(int fd, bool owned, std::string where, std::string label)
        : fd_(fd), owned_(owned), where_(std::move(where)), label_(std::move(label)) {}
    ~FdConsole() override {
        FdConsole::close();
        if (peer_ >= 0) ::close(peer_);
        if (restore_tty_) ::tcsetattr(input_fd_, TCSANOW, &saved_tty_);
    }
    // Reads what is typed on fd; a terminal is put in raw mode (no line
    // editing, no echo; Ctrl-C still interrupts) until the console closes.
    void take_input(int fd) {
        input_fd_ = fd;
        if (fd == STDIN_FILENO && ::isatty(fd) && ::tcgetattr(fd, &saved_tty_) == 0) {
            termios raw = saved_tty_;
            raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 0;
            restore_tty_ = ::tcsetattr(fd, TCSANOW, &raw) == 0;
        }
    }
    [[nodiscard]] std::string read_input() override {
        std::string out;
        if (input_fd_ < 0) return out;
        for (;;) {
            pollfd p{input_fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
            char buf[4096];
            const ssize_t n = ::read(input_fd_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            if (out.size() >= 65536) break;
        }
        return out;
    }
    void close() override {
        if (fd_ < 0) return;
        flush();
        if (owned_ && ::close(fd_) != 0 && error_.empty()) {
            error_ = "console: cannot write " + label_ + ": " + std::strerror(errno);
        }
        fd_ = -1;
    }
    void put(std::uint8_t byte) override {
        buf_.push_back(byte);
        if (buf_.size() >= 4096) flush();
    }
    void flush() override {
        if (fd_ < 0) {
            buf_.clear();
            return;
        }
        std::size_t done = 0;
        while (done < buf_.size()) {
            const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            // A reader that is slow (or a pty nobody has attached to yet) is
            // waited for, so nothing is lost, until the run is being stopped.
            if ((errno == EAGAIN || errno == EINTR) && !g_abort.load()) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            // The run is being stopped: what is left is dropped. Otherwise the
            // destination failed (full device, reader gone): say so once.
            if (errno != EAGAIN && errno != EINTR && error_.empty()) {
                error_ = "console: cannot write " + label_ + ": " + std::strerror(errno);
            }
            break;
        }
        buf_.clear();
    }
    [[nodiscard]] std::string where() const override { return where_; }
    [[nodiscard]] const std::string& error() const override { return error_; }
    void keep_open(int fd) { peer_ = fd; }

private:
    int fd_;
    bool owned_;
    std::string where_, label_;
    std::vector<std::uint8_t> buf_;
    std::string error_;
    int peer_ = -1;
    int input_fd_ = -1;
    termios saved_tty_{};
    bool restore_tty_ = false;
};

}  // namespace

void Console::abort_output() { g_abort.store(true); }

bool Console::valid_target(const std::string& target) {
    return target == "stdio" || target == "pty" || (target.rfind("file:", 0) == 0 && target.size() > 5);
}

std::unique_ptr<Console> Console::open(const std::string& target) {
    if (target == "stdio") {
        auto c = std::make_unique<FdConsole>(STDOUT_FILENO, false, "standard output", "standard output");
        if (::isatty(STDIN_FILENO)) c->take_input(STDIN_FILENO);
        return c;
    }
    if (target == "pty") {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            throw ConsoleError(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
        }
        const char* name = ::ptsname(master);
        if (name == nullptr) throw ConsoleError("cannot name the pseudo-terminal");
        const std::string path = name;
        // Keep the terminal side open so writes do not fail before a
        // terminal program attaches, and make it raw: bytes pass unchanged.
        const int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (slave >= 0) {
            termios t{};
            if (::tcgetattr(slave, &t) == 0) {
                ::cfmakeraw(&t);
                ::tcsetattr(slave, TCSANOW, &t);
            }
        }
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        auto c = std::make_unique<FdConsole>(master, true, path, "the pseudo-terminal " + path);
        c->keep_open(slave);
        c->take_input(master);
        return c;
    }
    if (target.rfind("file:", 0) == 0 && target.size() > 5) {
        const std::string path = target.substr(5);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) throw ConsoleError(path + ": cannot write the console file: " + std::strerror(errno));
        return std::make_unique<FdConsole>(fd, true, path, "\"" + path + "\"");
    }
    throw ConsoleError("unknown console '" + target + "' (use stdio, pty or file:PATH)");
}

}  // namespace board
