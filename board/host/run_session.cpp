#include "host/run_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/semihosting.hpp"
#include "host/console.hpp"
#include "host/console_log.hpp"
#include "host/core_report.hpp"
#include "host/fault_report.hpp"
#include "host/nvm_file.hpp"
#include "host/screen_lines.hpp"
#include "insight/coverage.hpp"
#include "insight/insight.hpp"
#include "insight/measurement.hpp"
#include "insight/report.hpp"
#include "snapshot/hash.hpp"
#include "snapshot/state_file.hpp"
#include "trace/output_file.hpp"

namespace board {
namespace {

// The signal that ended the run (0: none), and the session it stops.
std::atomic<int> g_signal{0};
std::atomic<Board*> g_board{nullptr};

// Slices end on a fixed grid of virtual time, so that a run continued from a
// saved state, or one a debugger drives, stops where the plain one did.
constexpr Picos kSlice = kPicosPerSecond / 50;
// How often piped input looks again at a receive FIFO that is full.
constexpr Picos kInputPoll = kPicosPerSecond / 1000;
// Piped input read ahead of the UART at most.
constexpr std::size_t kInputAhead = 65536;

// Found out now, not after the run: the file can be written there.
void check_writable(const std::string& path, const char* kind) {
    if (path.empty()) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw SessionError(kRunOutput, std::string(kind) + ": cannot open \"" + path + "\" for writing: " + std::strerror(errno));
    }
    ::close(fd);
}

std::string signal_name(int sig) {
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(sig);
    }
}

}  // namespace

void RunSession::signal_stop(int signal) {
    g_signal.store(signal);
    if (Board* b = g_board.load()) b->request_stop();
}

int RunSession::stop_signal() { return g_signal.load(); }
void RunSession::clear_signal() { g_signal.store(0); }

RunSession::RunSession(RunOptions options) : options_(std::move(options)) {
    if (options_.scenario_hash == 0) options_.scenario_hash = fnv1a64(std::string_view("default"));
    for (const auto& [n, target] : options_.uarts) {
        auto& hu = options_.board.host_uarts;
        if (std::find(hu.begin(), hu.end(), n) == hu.end()) hu.push_back(n);
    }
    try {
        board_ = std::make_unique<Board>(options_.board);
    } catch (const ElfError& e) {
        throw SessionError(kRunBadImage, e.what());
    } catch (const ScenarioError& e) {
        throw SessionError(kRunBadScenario, e.what());
    } catch (const OutputError& e) {
        throw SessionError(kRunOutput, e.what());
    }
    if (!options_.nvm.empty()) {
        try {
            load_nvm(*board_, options_.nvm);
        } catch (const NvmError& e) {
            throw SessionError(kRunBadState, e.what());
        }
    }
    std::vector<std::uint8_t> state_to_load;
    if (!options_.load_state.empty()) {
        std::error_code ec;
        if (std::filesystem::is_directory(options_.load_state, ec)) {
            throw SessionError(kRunBadState, options_.load_state + ": a directory, not a state file");
        }
        try {
            state_to_load = read_state_file(options_.load_state);
            (void)parse_state(state_to_load);
        } catch (const StateError& e) {
            throw SessionError(kRunBadState, options_.load_state + ": " + e.what());
        }
    }
    state_saved_ = options_.save_state.empty();
    check_writable(options_.summary, "summary");
    try {
        if (!options_.console_log.empty()) console_log_ = std::make_unique<ConsoleLog>(options_.console_log);
        if (!options_.console.empty()) console_ = Console::open(options_.console);
        for (const auto& [n, target] : options_.uarts) {
            try {
                (void)board_->uart(n);
            } catch (const std::out_of_range&) {
                throw SessionError(kRunUsage, "the board has no UART" + std::to_string(n));
            }
            if (board_->uart(n).name() == board_->console_uart().name())
                throw SessionError(kRunUsage, "uart" + std::to_string(n) + " is the console: its target is the console's");
            try {
                port(n).console = Console::open(target);
            } catch (const ConsoleError& e) {
                throw SessionError(kRunOutput, "uart" + std::to_string(n) + ": " + e.what());
            }
            if (target == "stdio") piped_uart_ = n;
        }
    } catch (const ConsoleError& e) {
        throw SessionError(kRunOutput, e.what());
    } catch (const OutputError& e) {
        throw SessionError(kRunOutput, e.what());
    }
    // A pipe or a file on standard input is console input too (a terminal's
    // is read by the console itself, a pty's by its terminal program; the
    // firmware's semihosting reads standard input itself).
    stdin_piped_ = options_.piped_input && options_.console != "pty" && !options_.semihosting && ::isatty(STDIN_FILENO) == 0;

    // What the run shows of itself: profile, interrupt timing, execution trace, report page.
    insight::InsightOptions io;
    io.profile = !options_.profile.empty() || !options_.report.empty();
    // A saved state carries the interrupt timing, for a summary of the run that goes on from it.
    io.timing = !options_.summary.empty() || !options_.report.empty() || !options_.save_state.empty();
    io.trace_exec = options_.trace_exec;
    io.trace_from = options_.trace_from;
    io.trace_to = options_.trace_to;
    io.trace_last = options_.trace_last;
    if (io.profile || io.timing || !io.trace_exec.empty() || io.trace_last > 0) {
        check_writable(options_.profile, "profile");
        check_writable(options_.report, "report");
        try {
            insight_ = std::make_unique<insight::Insight>(*board_, io);
        } catch (const std::runtime_error& e) {
            throw SessionError(kRunOutput, e.what());
        }
    }
    check_writable(options_.junit, "junit");
    if (!options_.coverage.empty() || options_.count_coverage) {
        check_writable(options_.coverage, "coverage");
        coverage_ = std::make_unique<insight::Coverage>(*board_, rom_elf_bytes());
    }
    // The measurement program's own figures: its passes for the summary and
    // the end line, its printed values for the report.
    figures_ = std::make_unique<insight::MeasurementFigures>(*board_);
    if (!options_.report.empty()) recorder_ = std::make_unique<insight::ReportRecorder>(*board_);
    // The saved state goes in once everything that watches the run is in
    // place: what it counted is part of the state.
    if (!options_.load_state.empty()) {
        try {
            load_state(*board_, state_to_load, options_.scenario_hash);
        } catch (const StateError& e) {
            throw SessionError(kRunBadState, options_.load_state + ": " + e.what());
        }
    }

    last_output_ = board_->clock().now();
    lines_ = std::make_unique<ScreenLines>([this](std::string_view text, Picos when) {
        tail_.line(text, when);
        if (console_log_) console_log_->line(text, when);
        if (!options_.expect.empty()) options_.expect.on_line(text, when);
    });
    wire();
    // The last bus event, for the report of a stalled run.
    board_->i2c_bus().add_listener([this](const BusEvent& ev) { last_bus_event_ = ev; });
    wall_start_ = pace_wall_ = std::chrono::steady_clock::now();
    pace_virtual_ = board_->clock().now();
    g_board.store(board_.get());
    if (g_signal.load() != 0) board_->request_stop();
}

RunSession::~RunSession() {
    Board* mine = board_.get();
    g_board.compare_exchange_strong(mine, nullptr);
}

std::string RunSession::console_where() const { return console_ ? console_->where() : std::string(); }

std::string RunSession::uart_where(unsigned n) const {
    const auto it = ports_.find(n);
    return it != ports_.end() && it->second.console ? it->second.console->where() : std::string();
}

RunSession::Port& RunSession::port(unsigned n) {
    auto [it, added] = ports_.try_emplace(n);
    if (added) {
        Port* p = &it->second;
        board_->set_uart_sink(n, [this, p](std::uint8_t byte, Picos when) {
            if (p->console) p->console->put(byte);
            if (p->listener) p->listener(byte, when);
        });
    }
    return it->second;
}

void RunSession::uart_input(unsigned n, std::string_view bytes) {
    Uart& u = board_->uart(n);
    if (&u == &board_->console_uart()) {
        input(bytes);
        return;
    }
    port(n).pending.append(bytes);
}

void RunSession::set_uart_listener(unsigned n, std::function<void(std::uint8_t, Picos)> f) {
    (void)board_->uart(n);
    port(n).listener = std::move(f);
}

void RunSession::wire() {
    Board& b = *board_;
    if (options_.semihosting) {
        // Standard output keeps its order with the console's bytes when both go there.
        Semihosting::Io io;
        io.write = [this](int stream, std::string_view bytes) {
            if (stream == 1 && options_.console == "stdio" && console_) {
                for (const char c : bytes) console_->put(static_cast<std::uint8_t>(c));
                console_->flush();
                return;
            }
            std::FILE* f = stream == 1 ? stdout : stderr;
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fflush(f);
        };
        io.read_char = [] {
            unsigned char c = 0;
            return ::read(0, &c, 1) == 1 ? static_cast<int>(c) : -1;
        };
        auto sh = std::make_shared<Semihosting>(b.cpu(), b.memory(), b.clock(), std::move(io));
        b.cpu().set_semihosting([sh] { return sh->call(); });
    }
    // Every console byte goes to the console, the assertions and the line
    // record; the run stops as soon as the assertions are decided.
    const bool asserting = !options_.expect.empty();
    const bool want_lines = console_log_ != nullptr || asserting || !options_.junit.empty();
    b.set_console_sink([this, asserting, want_lines](std::uint8_t byte) {
        Board& bd = *board_;
        const Picos now = bd.clock().now();
        last_output_ = now;
        if (console_) console_->put(byte);
        if (recorder_) recorder_->console_byte(byte);
        if (recorder_) figures_->console_byte(byte, now);
        if (listener_) listener_(byte, now);
        if (want_lines) lines_->put(byte, now);
        if (asserting) {
            Expectations& expect = options_.expect;
            expect.on_byte(byte, now);
            if (expect.state() == Expectations::State::Failed ||
                (expect.has_expectations() && expect.state() == Expectations::State::Met)) {
                decided_ = true;
                bd.request_stop();
            }
        }
    });
}

void RunSession::save_now() {
    try {
        write_state_file(options_.save_state, save_state(*board_, options_.scenario_hash));
    } catch (const StateError& e) {
        throw SessionError(kRunBadState, e.what());
    }
    state_saved_ = true;
}

void RunSession::reset() {
    const bool console_gone = console_ && (console_->closed() || !console_->error().empty());
    if (!finished_ && !stalled_ && !decided_ && !console_gone && g_signal.load() == 0 && board_->clock().now() < options_.end) {
        switch (stop_.reason) {
        case StopReason::Fault:
        case StopReason::Lockup:
        case StopReason::RomTrap:
        case StopReason::ResetRequest: over_ = false; break;
        default: break;
        }
    }
    board_->reset();
    if (insight_) insight_->core_reset();
    if (coverage_) coverage_->move_to(*board_);  // the reset's core counted too
    if (options_.semihosting) wire();
    if (g_signal.load() != 0) board_->request_stop();
}

void RunSession::enable_semihosting() {
    if (options_.semihosting) return;
    options_.semihosting = true;
    wire();
}

void RunSession::input(std::string_view bytes) { pending_input_.append(bytes); }

void RunSession::read_piped_input() {
    if (!stdin_piped_) return;
    if ((piped_uart_ != 0 ? port(piped_uart_).pending : pending_input_).size() >= kInputAhead) return;
    for (;;) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP)) == 0) return;
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            stdin_piped_ = false;  // its end (or it cannot be read): nothing more comes
            return;
        }
        std::string& into = piped_uart_ != 0 ? port(piped_uart_).pending : pending_input_;
        into.append(buf, static_cast<std::size_t>(n));
        if (into.size() >= kInputAhead) return;
    }
}

// Puts the next waiting byte on the UART's line if its receiver has room;
// the time until it should be looked at again (kNever: nothing waits).
Picos RunSession::feed_input() { return feed(board_->console_uart(), pending_input_); }

Picos RunSession::feed(Uart& u, std::string& pending) {
    if (pending.empty()) return kNever;
    const Picos frame = u.frame_time_ps();
    // Not receiving yet: looked at again at the next slice.
    if (!u.receiving() || frame == 0) return kNever;
    // Full: the firmware makes room when it reads, looked at now and then.
    if (u.rx_room() == 0) return kInputPoll;
    u.receive_line(static_cast<std::uint8_t>(pending.front()));
    pending.erase(0, 1);
    return frame;
}

void RunSession::pace_from_now() {
    pace_wall_ = std::chrono::steady_clock::now();
    pace_virtual_ = board_->clock().now();
}

StopInfo RunSession::slice(Picos until) {
    Board& b = *board_;
    if (over_) return stop_;
    if (g_signal.load() != 0) b.request_stop();
    const Picos now = b.clock().now();
    // The slice grid and the save point are ends where nothing the run sees
    // happens: fast-forward may skip across them, as it does in a run not
    // stopped there (skip_end). Where input comes in, every end is the run's.
    Picos skip_end = std::min(options_.end, until);
    if (options_.stall != kNever) skip_end = std::min(skip_end, last_output_ + options_.stall);
    Picos target = std::min(skip_end, (now / kSlice + 1) * kSlice);
    if (!state_saved_) target = std::min(target, options_.save_at);
    if (console_) {
        const std::string typed = console_->read_input();
        if (!typed.empty()) b.console_input(typed);
    }
    read_piped_input();
    if (const Picos again = feed_input(); again != kNever) target = std::min(target, now + again);
    bool port_input = false;
    for (auto& [n, p] : ports_) {
        if (p.console) {
            p.pending += p.console->read_input();
            port_input = port_input || p.console->takes_input();
        }
        port_input = port_input || !p.pending.empty();
        if (const Picos again = feed(b.uart(n), p.pending); again != kNever) target = std::min(target, now + again);
    }
    if (target < now) target = now;
    if ((console_ && console_->takes_input()) || stdin_piped_ || !pending_input_.empty() || port_input) skip_end = target;
    StopInfo stop = b.run_until(target, skip_end);
    if (!state_saved_ && b.clock().now() >= options_.save_at && stop.reason == StopReason::EndOfTime) save_now();
    stop_ = stop;
    if (console_) {
        console_->flush();
        if (!console_->error().empty() || console_->closed()) over_ = true;
    }
    for (auto& [n, p] : ports_) {
        if (!p.console) continue;
        p.console->flush();
        if (!p.console->error().empty()) over_ = true;
    }
    try {
        bool complete = true;
        if (lazy_flush_ && stop.reason == StopReason::EndOfTime) {
            const auto wall = std::chrono::steady_clock::now();
            complete = wall - flushed_wall_ >= std::chrono::milliseconds(250);
            if (complete) flushed_wall_ = wall;
        }
        b.flush_traces(complete);
        if (console_log_) console_log_->flush();
    } catch (const OutputError& e) {
        throw SessionError(kRunOutput, e.what());
    }
    switch (stop.reason) {
    case StopReason::EndOfTime:
        if (options_.stall != kNever && b.clock().now() >= last_output_ + options_.stall) {
            stalled_ = true;
            over_ = true;
        }
        if (b.clock().now() >= options_.end) over_ = true;
        break;
    case StopReason::Halted: break;  // a debugger's halt: its server goes on
    case StopReason::Fault:
    case StopReason::Lockup:
    case StopReason::RomTrap:
    case StopReason::ResetRequest:
        // With a debugger attached it is shown the stop and decides.
        if (!b.cpu().debugger_attached()) over_ = true;
        break;
    case StopReason::Interrupted:
        // The expectations decided, or a signal (below); a stop a front end
        // asked for itself (its console listener, say) only ends the slice.
        if (decided_) over_ = true;
        break;
    case StopReason::Breakpoint:
    case StopReason::Exit: over_ = true; break;
    }
    if (g_signal.load() != 0) over_ = true;
    if (!over_ && options_.realtime && stop.reason == StopReason::EndOfTime) {
        std::this_thread::sleep_until(pace_wall_ + std::chrono::nanoseconds((b.clock().now() - pace_virtual_) / 1000));
    }
    return stop;
}

StopInfo RunSession::run_until(Picos t) {
    StopInfo s = stop_;
    while (!over_ && board_->clock().now() < t) {
        s = slice(t);
        if (s.reason != StopReason::EndOfTime) break;
    }
    return s;
}

RunOutcome RunSession::run() {
    lazy_flush_ = true;
    while (!over_) slice();
    return finish();
}

RunOutcome RunSession::finish() { return finish(stop_); }

RunSession::Verdict RunSession::verdict(const StopInfo& stop) const {
    Board& b = *board_;
    const Expectations& expect = options_.expect;
    switch (stop.reason) {
    case StopReason::EndOfTime:
    case StopReason::Interrupted: break;
    case StopReason::Fault: return {kRunFirmwareFault, "firmware fault: " + stop.message};
    case StopReason::Lockup: return {kRunLockup, stop.message};
    case StopReason::RomTrap: return {kRunRomCall, stop.message};
    // (only with --stop-on-reset: the board reboots otherwise)
    case StopReason::ResetRequest: return {kRunOk, stop.message + "; stopped there (--stop-on-reset)"};
    case StopReason::Breakpoint:
    case StopReason::Halted: break;
    case StopReason::Exit: return {stop.exit_status, ""};
    }
    // A fault the run went on after (--on-fault continue, or a debugger
    // that resumed the core past it) still ends the run as a fault.
    if (b.first_fault()) return {kRunFirmwareFault, "firmware fault: " + *b.first_fault()};
    if (const auto& f = expect.failure()) {
        return {kRunFailText, "fail text \"" + Expectations::printable(f->first) + "\" seen at " + format_time(f->second) + " s" + tail_.last_line_note()};
    }
    const Picos finished = b.clock().now();
    if (stalled_) {
        std::string last = "no bus event";
        if (last_bus_event_) last = "last bus event " + BusTrace::format(*last_bus_event_);
        const CoreReport core = report_core(b, stop.pc);
        return {kRunStall, "stalled: no console output for " + format_time(options_.stall) + " s, at " +
                               format_time(finished) + " s; " + core.text() + "; " + last};
    }
    if (const auto* item = expect.next()) {
        const std::size_t n = expect.items().size();
        std::string which = Expectations::describe(*item);
        if (n > 1) which = "expectation " + std::to_string(expect.next_index() + 1) + " of " + std::to_string(n) + ", " + which;
        return {kRunExpectNotMet, which + ", not met by " + format_time(finished) + " s" + tail_.last_line_note()};
    }
    if (const int sig = g_signal.load(); sig != 0) {
        return {128 + sig, "interrupted by " + signal_name(sig) + " at " + format_time(finished) + " s"};
    }
    return {};
}

int RunSession::exit_status(const StopInfo& stop) const { return verdict(stop).status; }

nlohmann::json RunSession::summary(double wall_seconds, const StopInfo& stop) const {
    nlohmann::json j = board_->summary(wall_seconds, stop);
    figures_->add_to_summary(j);
    if (insight_) insight_->add_to_summary(j);
    if (options_.board.wiring != nullptr && options_.board.wiring != &board_wiring())
        j["board"] = std::string(options_.board.wiring->name);
    return j;
}

RunOutcome RunSession::finish(const StopInfo& stop_in) {
    if (finished_) throw std::logic_error("RunSession::finish() called twice");
    finished_ = true;
    over_ = true;
    Board& b = *board_;
    StopInfo stop = stop_in;
    RunOutcome outcome;
    outcome.stop = stop;
    outcome.stalled = stalled_;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
    Board* mine = board_.get();
    g_board.compare_exchange_strong(mine, nullptr);
    const auto failed = [&](int status, std::string message) {
        outcome.exit_status = status;
        outcome.message = std::move(message);
        return outcome;
    };
    if (stop.reason == StopReason::Fault || stop.reason == StopReason::Lockup || stop.reason == StopReason::RomTrap) {
        // The core has stopped; the UART still sends what its FIFO holds.
        b.drain_console(kPicosPerSecond);
        if (console_) console_->flush();
    }
    // The console closed before anything more is said on the terminal, so a
    // fault report lands below what the firmware painted.
    if (console_ && console_->error().empty()) console_->close();
    for (auto& [n, p] : ports_)
        if (p.console && p.console->error().empty()) p.console->close();
    const CoreReport core = report_core(b, stop.pc);
    if (!state_saved_) {
        try {
            save_now();
        } catch (const SessionError& e) {
            return failed(e.status(), e.what());
        }
    }
    if (!options_.nvm.empty()) {
        try {
            save_nvm(b, options_.nvm);
        } catch (const NvmError& e) {
            return failed(kRunOutput, e.what());
        }
    }
    // A fault or a lockup explained: before the one-line reason, and in the summary.
    std::optional<FaultReport> fault_report_;
    if (stop.reason == StopReason::Fault || stop.reason == StopReason::Lockup || b.first_fault()) {
        fault_report_ = fault_report(b, stop, b.symbols());
        if (fault_report_ && options_.reports) std::fprintf(options_.reports, "norvale-sim: %s", fault_report_->text().c_str());
    }
    try {
        // Every output written out and closed, each failure named.
        if (console_ && !console_->error().empty()) return failed(kRunOutput, console_->error());
        for (const auto& [n, p] : ports_)
            if (p.console && !p.console->error().empty()) return failed(kRunOutput, "uart" + std::to_string(n) + ": " + p.console->error());
        b.close_traces();
        if (console_log_) console_log_->close();
        if (coverage_ && !options_.coverage.empty()) coverage_->write(options_.coverage);
        if (insight_) {
            insight_->finish();
            if (!options_.profile.empty()) {
                insight_->write_folded(options_.profile);
                if (options_.reports) insight_->print_top(options_.reports);
            }
            if (options_.trace_last > 0 && options_.reports) {
                const bool fault = stop.reason == StopReason::Fault || stop.reason == StopReason::Lockup;
                insight_->print_last(options_.reports, fault ? "the fault" : "the end of the run");
            }
        }
        {
            nlohmann::json j = summary(wall, stop);
            if (!options_.program.is_null()) j["program"] = options_.program;
            const Expectations& expect = options_.expect;
            if (!expect.empty()) {
                nlohmann::json items = nlohmann::json::array();
                for (const auto& item : expect.items()) {
                    items.push_back({{"kind", item.kind == Expectations::Kind::Text ? "text" : "line"},
                                     {"pattern", item.pattern},
                                     {"met_at", item.met_at ? nlohmann::json(static_cast<double>(*item.met_at) / 1e12)
                                                            : nlohmann::json(nullptr)}});
                }
                j["expectations"] = items;
                j["fail_text"] = expect.failure() ? nlohmann::json({{"text", expect.failure()->first},
                                                                    {"at", static_cast<double>(expect.failure()->second) / 1e12}})
                                                  : nlohmann::json(nullptr);
            }
            if (stalled_) j["end"] = "stall";
            const bool closed = console_ && console_->closed();
            if (closed) j["end"] = "console closed";
            if (const int sig = g_signal.load(); sig != 0) j["signal"] = signal_name(sig);
            j["console"] = {{"target", options_.console},
                            {"dropped_bytes", console_ ? console_->dropped_bytes() : 0},
                            {"reader_closed", closed}};
            for (const auto& [n, target] : options_.uarts) {
                const Port& p = ports_.at(n);
                nlohmann::json& u = j["uart" + std::to_string(n)];
                u["target"] = target;
                u["dropped_bytes"] = p.console ? p.console->dropped_bytes() : 0;
            }
            j["final"] = core.json();
            if (fault_report_) j["fault_report"] = fault_report_->json();
            if (recorder_) insight::write_report(options_.report, b, options_.board.scenario, *recorder_, *figures_, *insight_, j);
            if (!options_.summary.empty()) {
                OutputFile f(options_.summary, "summary");
                // Text from the image (its path, its symbols) need not be UTF-8.
                f.write(j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
                f.put('\n');
                f.close();
            }
            outcome.summary = std::move(j);
        }
    } catch (const OutputError& e) {
        return failed(kRunOutput, e.what());
    }
    // What the models reported beyond those echoed, before the one-line reason.
    if (options_.reports) b.print_unshown_reports();
    const Verdict v = verdict(stop);
    if (!options_.junit.empty()) {
        JunitRun jr;
        jr.image = options_.board.image;
        jr.end = b.clock().now();
        jr.wall_seconds = wall;
        // A failure that is not one of the checks' own gets a case of its own.
        if (v.status != kRunOk && v.status != kRunExpectNotMet && v.status != kRunFailText) {
            jr.end_reason = v.message.empty() ? "exit status " + std::to_string(v.status) : v.message;
        }
        try {
            OutputFile f(options_.junit, "junit");
            f.write(junit_xml(jr, options_.expect, tail_));
            f.close();
        } catch (const OutputError& e) {
            return failed(kRunOutput, e.what());
        }
    }
    return failed(v.status, v.message);
}

}  // namespace board
