/*
 * Runs a board under a remote debugger over TCP, on one thread that alternates between slices of
 * the run and looks at the sockets. Bytes received are decoded into inputs, a session turns
 * packets into actions, and the actions halt, step, resume or reset the core; a stop travels back
 * as a stop reply. Whether the core moves hangs on one running flag, and the loop ends once an end
 * stop is recorded. Listening has to succeed before the loop starts, and an extended session may
 * keep its connection for a while after the end.
 */
#include "gdb/server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "gdb/board_target.hpp"
#include "gdb/packet.hpp"

namespace board::gdb {

// Splits at the last colon, so "localhost:3333" gives host "localhost" and port 3333, while a bare
// "3333" keeps the default host. An empty host or port is refused, as in ":3333" or "host:".
std::optional<Address> parse_address(std::string_view text) {
    Address a;
    std::string_view port = text;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // For "[::1]:3333" the bracket closes at index 4, index 5 must hold the colon, the host is
        // "::1" and the port starts at index 6. "[::1]3333" fails here because index 5 is a digit.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        a.host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        a.host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    // Five digits at most keep the sum below at 99999 or less, so it cannot overflow before the
    // range check. Leading zeros count towards the five.
    if (a.host.empty() || port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    // 65535 passes and 65536 does not; 0 passes too and leaves the choice of port to the system.
    if (value > 65535) return std::nullopt;
    a.port = static_cast<std::uint16_t>(value);
    return a;
}

namespace {

// Sole owner of a descriptor, with -1 for none. Moving empties the source, so a descriptor is
// closed once; declaring the move operations also rules out copies.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }
    // Closes what is held before taking the new descriptor, so calling it without an argument just
    // closes. Passing the descriptor already held would leave a closed number in place.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int release() {
        const int f = fd_;
        fd_ = -1;
        return f;
    }
    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct AddrInfoFree {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// The numeric flags keep getnameinfo from asking a name server, which could block the loop. The
// result goes into messages alone, so a failure yields "?" rather than an error.
std::string peer_name(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    return std::string(host) + ":" + serv;
}

void say(const std::string& line) {
    std::fprintf(stderr, "norvale-sim: %s\n", line.c_str());
    std::fflush(stderr);
}

// Keeps client_ and session_ as a pair: both are set on attach and both cleared wherever the
// connection is let go. Sending can drop the client, so session_ may be null after a send.
class Server {
public:
    // Options and host are held by reference and must outlive the server. The target gets
    // callbacks instead of a board reference, so the board is asked for anew at each use.
    Server(const ServeOptions& options, BoardHost& host)
        : options_(options), host_(host), target_([&host]() -> Board& { return host.board(); }, [&host] { host.reset_board(); }) {
        target_.set_comparator_limits(options.comparator_limits);
        target_.on_semihosting([&host] { return host.enable_semihosting(); });
    }

    void listen();
    StopInfo run();

private:
    Board& board() { return host_.board(); }
    void poll_once(int timeout_ms);
    void accept_client();
    void drop_client(const char* why);
    void on_bytes(std::string_view bytes);
    void on_packet(const std::string& payload);
    void send_raw(std::string_view bytes);
    void send_packet(const std::string& payload);
    void resume(const Action& a);
    void step(const Action& a);
    void after_stop(const StopInfo& s);
    void halt_with(const Stop& st);
    void finish(const StopInfo& s);
    void run_slice();
    void report(const Stop& st);
    void monitor_request();
    void restart();
    void linger();

    const ServeOptions& options_;
    BoardHost& host_;
    BoardTarget target_;
    Fd listen_, client_;
    std::string client_name_;
    Decoder decoder_;
    std::unique_ptr<Session> session_;
    // The last packet with its framing, kept to be sent again when the client answers with a Nack.
    // Bare "+" and "-" do not go in here.
    std::string last_sent_;
    // True while the main loop should run slices; false means the core is held and the loop waits
    // on the sockets.
    bool running_ = false;
    // An interrupt that came while the core was halted: the next resume
    // stops at once with it (gdb sends one only when it thinks the core
    // runs, and resumes by itself past conditions it evaluates).
    bool pending_interrupt_ = false;
    // Running without gdb waiting (monitor resume, reset run): a stop is
    // kept for the next continue or step instead of sent.
    bool quiet_ = false;
    std::optional<Stop> held_;
    // Set once the run is over. From then on packets are answered without moving the core.
    std::optional<StopInfo> end_;
    Stop exited_{Stop::Exited};  // what the run ended with, for gdb
    std::optional<StopInfo> lockup_;  // the lockup the core is held in
};

void Server::listen() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* raw = nullptr;
    const std::string port = std::to_string(options_.address.port);
    if (const int e = getaddrinfo(options_.address.host.c_str(), port.c_str(), &hints, &raw); e != 0) {
        throw ServerError("gdb server: " + options_.address.host + ": " + gai_strerror(e));
    }
    std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
    // Stays as it is if no socket could be made; otherwise it ends up as the reason the last bind
    // or listen failed.
    std::string error = "no address";
    for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd) continue;
        const int one = 1;
        // Lets a new server take the port while old connections on it are still in TIME_WAIT.
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), 2) != 0) {
            error = std::strerror(errno);
            continue;
        }
        listen_ = std::move(fd);
        break;
    }
    if (!listen_) {
        throw ServerError("gdb server: cannot listen on " + options_.address.host + ":" + port + ": " + error);
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Asks the socket itself, since with port 0 the requested address does not tell which port was
    // given.
    getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                NI_NUMERICHOST | NI_NUMERICSERV);
    const std::string where = (ss.ss_family == AF_INET6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + serv;
    say("gdb server on " + where + ", core held at reset (gdb-multiarch IMAGE.elf -ex \"target remote " + where + "\")");
}

// Loops because send may take just part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the process. A send that runs into the timeout set on
// attach fails as well, and the client is dropped.
void Server::send_raw(std::string_view bytes) {
    if (!client_) return;
    while (!bytes.empty()) {
        const ssize_t n = ::send(client_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            drop_client("the connection failed");
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Server::send_packet(const std::string& payload) {
    last_sent_ = frame(payload);
    send_raw(last_sent_);
}

// Takes a connection if none is held, else sends one plain line and closes it. A new client starts
// with a fresh decoder and session, so half a packet or a held stop from the previous one cannot
// reach it.
void Server::accept_client() {
    Fd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) return;
    const std::string name = peer_name(fd.get());
    if (client_) {
        const std::string line = "norvale-sim: a debugger (" + client_name_ + ") is already attached; connection refused\n";
        (void)::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        say("refused a second debugger from " + name + ": one (" + client_name_ + ") is attached");
        return;
    }
    // A debugger that stops reading must not hold the board for long.
    timeval tv{5, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = std::move(fd);
    client_name_ = name;
    decoder_ = Decoder{};
    session_ = std::make_unique<Session>(target_);
    last_sent_.clear();
    pending_interrupt_ = false;
    quiet_ = false;
    held_.reset();
    target_.attach(true);
    say("debugger attached from " + name);
    // Reached when the run went on without a debugger. The new one expects a halted core, so a
    // default stop is recorded for it to ask about.
    if (running_) {
        // The core stops at the boundary the last slice ended on.
        running_ = false;
        target_.set_last_stop(Stop{});
    }
}

// For a connection that is lost, not one that detaches: running_ stays as it was, so a halted core
// waits for the next debugger and a running one goes on. The text in why completes the sentence on
// stderr.
void Server::drop_client(const char* why) {
    if (!client_) return;
    client_.reset();
    session_.reset();
    say("debugger " + client_name_ + " " + why + (running_ ? "; the run goes on" : "; the core stays halted"));
    target_.attach(false);
}

// Records the end of the run. The exit reply has to go out before a non-extended client is closed,
// and exited_ keeps it for an extended one that asks again. While quiet_ is set gdb is not
// waiting, so nothing is sent.
void Server::finish(const StopInfo& s) {
    if (client_ && session_) {
        Stop st{Stop::Exited};
        st.exit_status = host_.exit_status(s);
        exited_ = st;
        if (!quiet_) send_packet(session_->stop_reply(st));
        if (!session_->extended()) {
            client_.reset();
            session_.reset();
        }
    }
    end_ = s;
}

void Server::linger() {
    // extended-remote: gdb stays connected after the program's exit until it
    // lets go; the run is over, so resuming or running again tells the exit.
    while (client_ && session_ && !board().cpu().stop_pending()) poll_once(100);
    if (client_) say("debugger " + client_name_ + " let go after the run's end");
    client_.reset();
    session_.reset();
}

// Sends a stop, or keeps it in held_ while gdb believes the core is halted; a stop reply it did
// not wait for would be taken as the answer to something else.
void Server::report(const Stop& st) {
    if (quiet_) {
        held_ = st;
        return;
    }
    if (client_ && session_) send_packet(session_->stop_reply(st));
}

void Server::halt_with(const Stop& st) {
    running_ = false;
    target_.set_last_stop(st);
    report(st);
}

// Decides what a stop means after a slice or a step. The end of the run comes first, so a
// breakpoint hit in the last slice still ends it. EndOfTime leaves running_ alone and the next
// slice follows; other stops go to the debugger, and a fault with none attached ends the run.
void Server::after_stop(const StopInfo& s) {
    const bool attached = static_cast<bool>(client_);
    // Remembered even if the debugger just sees a signal now, because a later detach ends the run
    // with this stop.
    if (s.reason == StopReason::Lockup) lockup_ = s;
    if (host_.over()) {
        finish(s);
        return;
    }
    switch (s.reason) {
    case StopReason::EndOfTime: return;
    case StopReason::Interrupted:
    case StopReason::Exit: finish(s); return;
    default: break;
    }
    if (!attached && s.reason != StopReason::Halted) {
        finish(s);
        return;
    }
    running_ = false;
    const Stop st = target_.translate(s);
    if (s.reason == StopReason::Lockup || s.reason == StopReason::RomTrap) say(s.message);
    report(st);
}

// Leaves the core marked as running for the main loop; no slice runs here. An interrupt that is
// waiting, or a core that is locked up, is answered with a stop at once instead.
void Server::resume(const Action& a) {
    if (pending_interrupt_) {
        pending_interrupt_ = false;
        halt_with(Stop{Stop::Signal, kSigInt});
        return;
    }
    if (target_.locked()) {
        halt_with(target_.last_stop());
        return;
    }
    Cpu& cpu = board().cpu();
    if (a.resume_at) {
        cpu.set_pc(*a.resume_at);
        target_.history().changed();
    }
    target_.sync_firmware_points();
    if (cpu.has_breakpoint(cpu.pc())) {
        // Off the breakpoint it is halted on first.
        const StopInfo s = cpu.step();
        // A plain completed step is the one result that lets the run continue. Anything else, such
        // as a fault in that instruction, is a stop of its own and is reported with running_ still
        // false.
        if (s.reason != StopReason::Halted || cpu.halt().kind != Cpu::HaltKind::Step) {
            after_stop(s);
            return;
        }
    }
    running_ = true;
    host_.resumed();
}

// Runs one instruction and reports it through after_stop, without setting running_. It has the
// same early answers as resume, so gdb gets its stop reply even when nothing can run.
void Server::step(const Action& a) {
    if (pending_interrupt_) {
        pending_interrupt_ = false;
        halt_with(Stop{Stop::Signal, kSigInt});
        return;
    }
    if (target_.locked()) {
        halt_with(target_.last_stop());
        return;
    }
    Cpu& cpu = board().cpu();
    if (a.resume_at) {
        cpu.set_pc(*a.resume_at);
        target_.history().changed();
    }
    target_.history().settle(board());
    target_.sync_firmware_points();
    after_stop(cpu.step());
}

// Acknowledges, lets the session interpret the payload, then acts on the result. Console text goes
// out as an "O" packet ahead of the reply, because gdb reads such output until the final reply
// arrives.
void Server::on_packet(const std::string& payload) {
    if (!session_->no_ack()) send_raw("+");
    if (!session_) return;
    const Action a = session_->handle(payload);
    if (const std::string text = session_->take_console(); !text.empty()) send_packet("O" + to_hex(text));
    // After the end, requests to move the core get the exit status again, and a new run is refused
    // with an error.
    if (end_) {
        switch (a.kind) {
        case Action::Reply: send_packet(a.reply); break;
        case Action::Interrupt: send_packet("OK"); break;
        case Action::Detach:
        case Action::Kill:
            if (!a.reply.empty()) send_packet(a.reply);
            client_.reset();
            session_.reset();
            break;
        case Action::Run:
            send_packet("E01");
            break;
        default: send_packet(session_->stop_reply(exited_)); break;
        }
        return;
    }
    if (quiet_ && (a.kind == Action::Continue || a.kind == Action::Step)) {
        // gdb takes back a core the monitor set running: it waits for the
        // next stop, or gets the one that came meanwhile.
        quiet_ = false;
        if (held_) {
            const Stop st = *held_;
            held_.reset();
            report(st);
            return;
        }
        // No reply yet: gdb is now waiting, and the next stop will be sent since quiet_ is off.
        if (running_) return;
    }
    switch (a.kind) {
    case Action::Reply:
        // The reply goes first, so that gdb has its answer to the monitor command before the core
        // is set running or halted.
        send_packet(a.reply);
        monitor_request();
        break;
    case Action::Continue:
        if (!running_) resume(a);
        break;
    case Action::Step:
        if (!running_) step(a);
        break;
    case Action::Interrupt:
        if (running_) {
            // Must come before the halt, or report would keep the stop instead of sending it.
            quiet_ = false;
            halt_with(Stop{Stop::Signal, kSigInt});
        } else {
            send_packet("OK");
        }
        break;
    case Action::Run:
        restart();
        // A reply of "-" marks a run request that gets no stop reply.
        if (a.reply != "-") send_packet(session_->stop_reply(target_.last_stop()));
        break;
    case Action::ReverseStep:
    case Action::ReverseContinue:
        if (!running_) {
            // Going back is done within this call, so the main loop runs no slices for it and the
            // stop is sent right away.
            const Stop st = a.kind == Action::ReverseStep ? target_.reverse_step() : target_.reverse_continue();
            target_.set_last_stop(st);
            send_packet(session_->stop_reply(st));
        }
        break;
    case Action::Detach:
        // Answered before the connection closes. The client is gone by the time resume is called,
        // so a stop met there is not sent to anyone.
        send_packet(a.reply);
        client_.reset();
        session_.reset();
        target_.attach(false);
        if (target_.locked()) {
            // Nothing more can run: the run ends as a lockup does.
            say("debugger " + client_name_ + " detached from a locked-up core; the run ends");
            finish(lockup_ ? *lockup_ : StopInfo{StopReason::Lockup, "lockup", board().cpu().pc()});
            break;
        }
        say("debugger " + client_name_ + " detached; the run goes on");
        if (!running_) resume(Action{Action::Continue, {}, std::nullopt});
        break;
    case Action::Kill:
        if (!a.reply.empty()) send_packet(a.reply);
        if (session_->extended()) {
            // The program is gone for gdb, the connection stays: the core
            // waits at power-up for the next run.
            restart();
            say("the debugger killed the program; the core is held at reset for the next run");
            break;
        }
        say("the debugger ended the run");
        client_.reset();
        session_.reset();
        // Set directly rather than through finish, as the client has been closed and no exit reply
        // is due.
        end_ = StopInfo{StopReason::Interrupted, "ended by the debugger", board().cpu().pc()};
        break;
    }
}

// One read can hold several inputs, and handling one may close the connection, hence the check
// before each.
void Server::on_bytes(std::string_view bytes) {
    std::vector<Input> inputs;
    decoder_.feed(bytes, inputs);
    for (const Input& in : inputs) {
        if (!client_) return;
        switch (in.kind) {
        case Input::Packet: on_packet(in.payload); break;
        case Input::Interrupt:
            if (end_) break;
            if (running_) {
                quiet_ = false;
                held_.reset();
                halt_with(Stop{Stop::Signal, kSigInt});
            } else {
                // No reply now; the next resume or step consumes the flag and reports the
                // interrupt without running an instruction.
                pending_interrupt_ = true;
            }
            break;
        case Input::Ack: break;
        case Input::Nack:
            if (!last_sent_.empty()) send_raw(last_sent_);
            break;
        case Input::BadChecksum:
            // Without acknowledgements there is no way to ask for a retransmit, so the bad packet
            // gets an error reply; otherwise "-" makes the client send it again.
            if (session_->no_ack()) send_packet("E01");
            else send_raw("-");
            break;
        case Input::Oversized:
            // Acknowledged although it is refused, since a retransmit would be just as long.
            if (!session_->no_ack()) send_raw("+");
            send_packet("E01");
            break;
        }
    }
}

// Waits up to the timeout: 0 between slices, so a running board is not slowed, and 100 ms when it
// is held. With no client the second entry is -1, which poll ignores.
void Server::poll_once(int timeout_ms) {
    pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {client_ ? client_.get() : -1, POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n <= 0) return;
    // The client is looked at before the listener, so a hang-up and a new connection seen in the
    // same round do not end in a refusal. Hang-ups and errors also go through recv, which tells
    // them by returning 0 or less.
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t got = ::recv(client_.get(), buf, sizeof buf, 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) return;
            drop_client(decoder_.mid_packet() ? "hung up in the middle of a packet" : "hung up");
        } else {
            on_bytes(std::string_view(buf, static_cast<std::size_t>(got)));
        }
    }
    if (fds[0].revents & POLLIN) accept_client();
}

// Carries out what a monitor command asked of the core. No stop is sent for a halt, because gdb
// already has the command's reply and is not waiting for one.
void Server::monitor_request() {
    switch (target_.take_run_request()) {
    case BoardTarget::RunRequest::None: break;
    case BoardTarget::RunRequest::Halt:
        if (running_) {
            running_ = false;
            target_.set_last_stop(Stop{Stop::Signal, kSigInt});
        }
        quiet_ = false;
        held_.reset();
        break;
    case BoardTarget::RunRequest::Run:
        if (!running_) {
            // Set before resuming: the step off a breakpoint can stop again at once, and that stop
            // has to be held.
            quiet_ = true;
            held_.reset();
            resume(Action{Action::Continue, {}, std::nullopt});
            // Off a breakpoint it stopped again at once: the stop is held.
        }
        break;
    }
}

// Resets the board and forgets whatever belonged to the previous run: a held stop, a waiting
// interrupt, and a monitor run request that would otherwise set the fresh core going.
void Server::restart() {
    target_.reset_board();
    running_ = false;
    quiet_ = false;
    held_.reset();
    pending_interrupt_ = false;
    (void)target_.take_run_request();
}

// Breakpoint upkeep and history are skipped when no debugger is attached to use them.
void Server::run_slice() {
    if (client_) {
        target_.sync_firmware_points();
        target_.history().tick(board());
    }
    after_stop(host_.run_slice());
}

StopInfo Server::run() {
    listen();
    while (!end_) {
        // Checked on every turn, so a signal ends a held core too, after at most one wait of the
        // poll.
        if (board().cpu().stop_pending()) {
            finish(StopInfo{StopReason::Interrupted, "interrupted", board().cpu().pc()});
            break;
        }
        if (running_) {
            run_slice();
            if (!end_) poll_once(0);
        } else {
            poll_once(100);
        }
    }
    linger();
    // The loop is left with end_ set on each path, so there is a stop to return.
    return *end_;
}

}  // namespace

StopInfo serve(const ServeOptions& options, BoardHost& host) {
    Server server(options, host);
    return server.run();
}

}  // namespace board::gdb
