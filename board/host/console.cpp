#include "host/console.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace board {
namespace {

std::atomic<bool> g_abort{false};

// What can be read from fd now, without waiting (at most 64 KiB).
std::string read_available(int fd) {
    std::string out;
    if (fd < 0) return out;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() >= 65536) break;
    }
    return out;
}

// Where a terminal's cursor is after the bytes so far: inside an escape
// sequence or not, at the start of a line or not, its row (0 at the row the
// output began on, which is the top row when the screen was cleared first, as
// the cursor home takes it) and the lowest row any text went to. `rows` is
// the terminal's height: a newline on its last row scrolls the screen.
class CursorState {
public:
    void set_rows(int rows) { rows_ = rows; }
    void put(std::uint8_t byte) {
        switch (state_) {
            case State::Escape:
                if (byte == '[') {
                    state_ = State::Csi;
                    params_.clear();
                    return;
                }
                state_ = State::Text;
                if (byte == 'c') row_ = 0;  // full reset: the screen is cleared
                return;
            case State::Csi:
                if ((byte >= 0x40 && byte <= 0x7E) || byte == 0x18 || byte == 0x1A) {
                    state_ = State::Text;
                    if (byte >= 0x40) csi(static_cast<char>(byte));
                } else if (params_.size() < 32) {
                    params_ += static_cast<char>(byte);
                }
                return;
            case State::Text: break;
        }
        if (byte == 0x1B) {
            state_ = State::Escape;
            line_start_ = false;
            return;
        }
        if (byte == '\n') {
            row_ = rows_ > 0 ? std::min(row_ + 1, rows_ - 1) : row_ + 1;
        } else if (byte >= 0x20 && byte != 0x7F) {
            lowest_text_row_ = std::max(lowest_text_row_, row_);
        }
        line_start_ = byte == '\n';
    }
    [[nodiscard]] bool in_sequence() const { return state_ != State::Text; }
    [[nodiscard]] int row() const { return row_; }
    [[nodiscard]] int lowest_text_row() const { return lowest_text_row_; }
    // What moves the cursor to the start of the line below everything the
    // output painted: CAN ends an unfinished escape sequence first.
    [[nodiscard]] std::string finish() const {
        std::string s;
        if (state_ != State::Text) s += '\x18';
        const int below = std::max(lowest_text_row_ + 1, line_start_ ? row_ : row_ + 1);
        if (below > row_) s += "\r" + std::string(static_cast<std::size_t>(below - row_), '\n');
        return s;
    }

private:
    // The first number of a control sequence's parameters (`fallback` when none).
    [[nodiscard]] int first_param(int fallback) const {
        int n = 0;
        bool any = false;
        for (const char c : params_) {
            if (c < '0' || c > '9') break;
            n = std::min(n * 10 + (c - '0'), 10000);
            any = true;
        }
        return any && n > 0 ? n : fallback;
    }
    void csi(char final) {
        switch (final) {
            case 'H':
            case 'f': row_ = first_param(1) - 1; break;
            case 'A':
            case 'F': row_ = std::max(0, row_ - first_param(1)); break;
            case 'B':
            case 'E': row_ += first_param(1); break;
            default: return;
        }
        if (rows_ > 0) row_ = std::min(row_, rows_ - 1);
    }

    enum class State { Text, Escape, Csi };
    State state_ = State::Text;
    bool line_start_ = true;
    std::string params_;
    int row_ = 0, lowest_text_row_ = -1, rows_ = 0;
};

// Standard output or a file: every byte is written, a slow reader waited for.
class FdConsole : public Console {
public:
    FdConsole(int fd, bool owned, std::string where, std::string label)
        : fd_(fd), owned_(owned), terminal_(!owned && ::isatty(fd) == 1), where_(std::move(where)),
          label_(std::move(label)) {
        update_rows();
    }
    ~FdConsole() override {
        FdConsole::close();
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
    [[nodiscard]] std::string read_input() override { return read_available(input_fd_); }
    [[nodiscard]] bool takes_input() const override { return input_fd_ >= 0; }
    void close() override {
        if (fd_ < 0) return;
        if (terminal_ && !closed_ && error_.empty()) {
            for (const char c : cursor_.finish()) buf_.push_back(static_cast<std::uint8_t>(c));
        }
        flush();
        if (owned_ && ::close(fd_) != 0 && error_.empty()) {
            error_ = "console: cannot write " + label_ + ": " + std::strerror(errno);
        }
        fd_ = -1;
    }
    void put(std::uint8_t byte) override {
        if (terminal_) cursor_.put(byte);
        buf_.push_back(byte);
        if (buf_.size() >= 4096) flush();
    }
    void flush() override {
        update_rows();
        if (fd_ < 0 || closed_ || !error_.empty()) {
            dropped_ += buf_.size();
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
            // A slow reader is waited for, so nothing is lost, until the run
            // is being stopped.
            if ((errno == EAGAIN || errno == EINTR) && !g_abort.load()) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            if (errno == EPIPE) {
                closed_ = true;  // the reader is gone (`| head`): not a failure
            } else if (errno != EAGAIN && errno != EINTR && error_.empty()) {
                // The destination failed (a full device): say so once.
                error_ = "console: cannot write " + label_ + ": " + std::strerror(errno);
            }
            break;
        }
        dropped_ += buf_.size() - done;
        buf_.clear();
    }
    [[nodiscard]] std::string where() const override { return where_; }
    [[nodiscard]] const std::string& error() const override { return error_; }
    [[nodiscard]] std::uint64_t dropped_bytes() const override { return dropped_; }
    [[nodiscard]] bool closed() const override { return closed_; }
    [[nodiscard]] std::optional<TerminalCursor> terminal_cursor() const override {
        if (!terminal_ || fd_ < 0) return std::nullopt;
        return TerminalCursor{cursor_.in_sequence(), cursor_.row(), cursor_.lowest_text_row()};
    }

private:
    // The terminal's height, for the rows its output scrolls at (it may change).
    void update_rows() {
        winsize ws{};
        if (terminal_ && ::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) cursor_.set_rows(ws.ws_row);
    }

    int fd_;
    bool owned_;
    bool terminal_;
    std::string where_, label_;
    std::vector<std::uint8_t> buf_;
    std::string error_;
    std::uint64_t dropped_ = 0;
    bool closed_ = false;
    CursorState cursor_;
    int input_fd_ = -1;
    termios saved_tty_{};
    bool restore_tty_ = false;
};

// A pseudo-terminal: the bytes go out as on a UART's wire, heard only by a
// terminal program that has the other side open.
class PtyConsole : public Console {
public:
    PtyConsole(int master, std::string path) : master_(master), path_(std::move(path)) {}
    ~PtyConsole() override { PtyConsole::close(); }
    void close() override {
        if (master_ < 0) return;
        flush();
        ::close(master_);
        master_ = -1;
    }
    void put(std::uint8_t byte) override {
        buf_.push_back(byte);
        if (buf_.size() >= 4096) flush();
    }
    void flush() override {
        std::size_t done = 0;
        if (master_ >= 0 && reader_attached()) {
            had_reader_ = true;
            while (done < buf_.size()) {
                const ssize_t n = ::write(master_, buf_.data() + done, buf_.size() - done);
                if (n > 0) {
                    done += static_cast<std::size_t>(n);
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else {
                    break;  // full (a slow reader) or gone: the rest is dropped
                }
            }
        }
        dropped_ += buf_.size() - done;
        buf_.clear();
    }
    [[nodiscard]] std::string where() const override { return path_; }
    [[nodiscard]] const std::string& error() const override { return error_; }
    [[nodiscard]] std::uint64_t dropped_bytes() const override { return dropped_; }
    [[nodiscard]] bool closed() const override { return false; }
    // What the terminal program typed (nothing while none is attached).
    [[nodiscard]] std::string read_input() override { return master_ < 0 ? std::string() : read_available(master_); }
    [[nodiscard]] bool takes_input() const override { return true; }

private:
    // The other side is open when the master side shows no hang-up.
    bool reader_attached() {
        pollfd p{master_, POLLOUT, 0};
        if (::poll(&p, 1, 0) < 0) return false;
        if ((p.revents & POLLHUP) == 0) return true;
        if (had_reader_) {
            // The reader left: what it did not read is dropped, so that the
            // next one starts with what comes from then on.
            had_reader_ = false;
            const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                int queued = 0;
                if (::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) dropped_ += static_cast<std::uint64_t>(queued);
                ::tcflush(fd, TCIFLUSH);
                ::close(fd);
            }
        }
        return false;
    }

    int master_;
    std::string path_;
    std::vector<std::uint8_t> buf_;
    std::string error_;
    std::uint64_t dropped_ = 0;
    bool had_reader_ = false;
};

// A TCP port on the loopback interface: one client at a time is the other
// end of the wire (a terminal program, a script playing a GPS or a modem).
// Like a pseudo-terminal's, the bytes sent while no client is connected, or
// that a slow client cannot take, are dropped; the run never waits. A
// client that leaves makes room for the next.
class TcpConsole : public Console {
public:
    TcpConsole(int listener, unsigned port) : listener_(listener), port_(port) {}
    ~TcpConsole() override {
        TcpConsole::close();
        if (listener_ >= 0) ::close(listener_);
    }
    void close() override {
        if (client_ >= 0) {
            flush();
            ::close(client_);
            client_ = -1;
        }
        if (listener_ >= 0) {
            ::close(listener_);
            listener_ = -1;
        }
    }
    void put(std::uint8_t byte) override {
        buf_.push_back(byte);
        if (buf_.size() >= 4096) flush();
    }
    void flush() override {
        std::size_t done = 0;
        accept_client();
        while (client_ >= 0 && done < buf_.size()) {
            const ssize_t n = ::send(client_, buf_.data() + done, buf_.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) drop_client();  // gone
                break;  // full (a slow client): the rest is dropped
            }
        }
        dropped_ += buf_.size() - done;
        buf_.clear();
    }
    [[nodiscard]] std::string where() const override { return "127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] const std::string& error() const override { return error_; }
    [[nodiscard]] std::uint64_t dropped_bytes() const override { return dropped_; }
    [[nodiscard]] bool closed() const override { return false; }
    [[nodiscard]] std::string read_input() override {
        accept_client();
        std::string out;
        while (client_ >= 0 && out.size() < 65536) {
            char b[4096];
            const ssize_t n = ::recv(client_, b, sizeof b, MSG_DONTWAIT);
            if (n > 0) {
                out.append(b, static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) drop_client();  // the client left
                break;
            }
        }
        return out;
    }
    [[nodiscard]] bool takes_input() const override { return true; }

private:
    void accept_client() {
        if (client_ >= 0 || listener_ < 0) return;
        client_ = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    void drop_client() {
        ::close(client_);
        client_ = -1;
    }

    int listener_;
    unsigned port_;
    int client_ = -1;
    std::vector<std::uint8_t> buf_;
    std::string error_;
    std::uint64_t dropped_ = 0;
};

// The port of "tcp:PORT" (0: any free one); none when it is not one.
std::optional<unsigned> tcp_port(const std::string& target) {
    if (target.rfind("tcp:", 0) != 0 || target.size() == 4 || target.size() > 9) return std::nullopt;
    unsigned port = 0;
    const char* end = target.data() + target.size();
    const auto [p, ec] = std::from_chars(target.data() + 4, end, port);
    if (ec != std::errc() || p != end || port > 65535) return std::nullopt;
    return port;
}

std::unique_ptr<Console> open_tcp(unsigned port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw ConsoleError(std::string("cannot create a socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EADDRINUSE) throw ConsoleError("tcp:" + std::to_string(port) + ": port " + std::to_string(port) + " on 127.0.0.1 is in use");
        throw ConsoleError("tcp:" + std::to_string(port) + ": cannot listen on 127.0.0.1: " + std::strerror(e));
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return std::make_unique<TcpConsole>(fd, ntohs(a.sin_port));
}

}  // namespace

void Console::abort_output() { g_abort.store(true); }

bool Console::valid_port_target(const std::string& target) {
    return valid_target(target) || tcp_port(target).has_value();
}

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
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            if (master >= 0) ::close(master);
            throw ConsoleError(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
        }
        const char* name = ::ptsname(master);
        if (name == nullptr) {
            ::close(master);
            throw ConsoleError("cannot name the pseudo-terminal");
        }
        const std::string path = name;
        // Make the terminal side raw, so bytes pass unchanged; the setting
        // stays with the pair for every reader that opens it.
        const int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave >= 0) {
            termios t{};
            if (::tcgetattr(slave, &t) == 0) {
                ::cfmakeraw(&t);
                ::tcsetattr(slave, TCSANOW, &t);
            }
            ::close(slave);
        }
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        return std::make_unique<PtyConsole>(master, path);
    }
    if (const auto port = tcp_port(target)) return open_tcp(*port);
    if (target.rfind("file:", 0) == 0 && target.size() > 5) {
        const std::string path = target.substr(5);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw ConsoleError(path + ": cannot write the console file: " + std::strerror(errno));
        return std::make_unique<FdConsole>(fd, true, path, "\"" + path + "\"");
    }
    throw ConsoleError("unknown console '" + target + "' (use stdio, pty, file:PATH or tcp:PORT)");
}

}  // namespace board
