// One run of a firmware image on the board, whatever drives it: the
// command line, the debug server, or a library front end. The session owns
// the board, the console, every output file and every recorder for the whole
// run (across resets of the microcontroller), runs the board in slices of
// virtual time, decides when the run is over (its time is up, the console has
// stalled, the expectations are decided, the console's reader has gone, a
// signal), and writes every output and tells the outcome at its end.
//
//   RunSession s(options);            // throws SessionError{status, message}
//   while (!s.over()) s.slice();      // or s.run_until(t) / s.run_for(d)
//   RunOutcome o = s.finish();        // every output written; o.exit_status
//
// A debugger's server drives the same slices (and halts between them); a
// library front end calls run_until()/run_for(), feeds input() and listens
// to the console with set_console_listener().
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "board.hpp"
#include "host/expect.hpp"
#include "host/junit.hpp"

namespace board {

class Console;
class ConsoleLog;
class ScreenLines;
namespace insight {
class Coverage;
class Insight;
class MeasurementFigures;
class ReportRecorder;
}  // namespace insight

// The exit statuses of a run, one per kind of end; a run stopped by a signal
// without expectations ends with 128 + the signal's number.
enum RunStatus : int {
    kRunOk = 0,
    kRunInternal = 1,
    kRunUsage = 2,
    kRunBadImage = 3,
    kRunBadScenario = 4,
    kRunFirmwareFault = 5,
    kRunLockup = 6,
    kRunRomCall = 7,
    kRunOutput = 8,
    kRunExpectNotMet = 9,
    kRunFailText = 10,
    kRunStall = 11,
    kRunBadState = 12,
};

// A session that cannot start or go on: the exit status and one line.
class SessionError : public std::runtime_error {
public:
    SessionError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    [[nodiscard]] int status() const { return status_; }

private:
    int status_;
};

struct RunOptions {
    BoardOptions board;                  // image, scenario, fast-forward, fault policy, traces, VCD window
    std::uint64_t scenario_hash = 0;     // what a saved state is checked against (0: "default")
    Picos end = kNever;                  // the virtual time the run ends at
    Picos stall = kNever;                // the console silent this long ends the run
    std::string save_state;              // file, empty = none
    Picos save_at = kNever;              // when (kNever: at the end of the run)
    std::string load_state;              // file to start from, empty = power-up
    std::string nvm;                     // non-volatile memories kept across runs (--nvm), empty = none
    Expectations expect;                 // --expect-text, --expect-line, --fail-text
    bool realtime = false;               // virtual time paced to the wall clock
    std::string console = "stdio";       // Console::open() target; empty = none (the listener only)
    bool piped_input = true;             // a standard input that is no terminal feeds the console UART
                                         // (or the UART on stdio, when that is not the console)
    // The other UARTs (1-7) the host is the other end of: n -> a
    // Console::open() target (stdio, pty, file:PATH, tcp:PORT).
    std::map<unsigned, std::string> uarts;
    std::string console_log;             // file, empty = none
    bool semihosting = false;
    std::string summary, profile, report;  // files, empty = none
    std::string trace_exec;              // file, empty = none
    std::string coverage;                // lcov tracefile of the firmware's coverage, empty = none
    bool count_coverage = false;         // coverage counted without a file too (a front end reads coverage())
    std::string junit;                   // JUnit XML report of the expectations, empty = none
    Picos trace_from = 0, trace_to = kNever;
    std::size_t trace_last = 0;
    std::FILE* reports = stderr;         // fault report, top functions, last instructions; null = none
    nlohmann::json program;              // the front end's name, version and revision, for the summary (null: none)
};

struct RunOutcome {
    StopInfo stop;                // how the board's last slice ended
    int exit_status = kRunOk;
    std::string message;          // the one-line reason of a status other than 0 ("" for 0)
    nlohmann::json summary;       // the summary (also when no file was asked for: the end line's figures)
    bool stalled = false;
};

class RunSession {
public:
    // Builds the board, opens the console and every output, loads a saved
    // state; throws SessionError (status 3, 8, 12 ...) naming what failed.
    explicit RunSession(RunOptions options);
    RunSession(const RunSession&) = delete;
    RunSession& operator=(const RunSession&) = delete;
    ~RunSession();

    [[nodiscard]] Board& board() { return *board_; }
    [[nodiscard]] const RunOptions& options() const { return options_; }
    // The console (standard output, a pty, a file); null without one.
    [[nodiscard]] Console* console() { return console_.get(); }
    // Where the console is (the pty's path, say); empty without one.
    [[nodiscard]] std::string console_where() const;
    // Where UART n's bytes go (the pty's path, the TCP address); empty when
    // the options gave it none.
    [[nodiscard]] std::string uart_where(unsigned n) const;

    // One slice: the board runs to the next 20 ms mark of virtual time (a
    // fixed grid, so that every front end stops at the same times), or
    // sooner to `until`, the --at time, the stall time, or to feed piped
    // input; input is served before it and the outputs flushed after it.
    // Throws SessionError if the state cannot be saved.
    StopInfo slice(Picos until = kNever);
    // The run has reached its end; slicing on does nothing more.
    [[nodiscard]] bool over() const { return over_; }
    // Slices until virtual time `t` (or the end); the last slice's stop.
    StopInfo run_until(Picos t);
    StopInfo run_for(Picos d) { return run_until(board_->clock().now() + d); }
    // Slices until the run is over, then finish().
    RunOutcome run();
    // For a front end that slices on with nobody reading the output files in
    // between (the command line's run): a slice that ends at its time may
    // keep the waveform's latest text back for a larger write; any other
    // stop, the end, and every quarter second of wall time hand all of it to
    // the file. Off (the default): every slice flushes every output in full.
    void set_lazy_flush(bool on) { lazy_flush_ = on; }
    // Writes and closes every output (saves the state if still due) and
    // tells the outcome; the stop is the last slice's unless given (a
    // debugger's end of the run). Once only.
    RunOutcome finish();
    RunOutcome finish(const StopInfo& stop);
    // The status finish() would give for this stop, without writing anything.
    [[nodiscard]] int exit_status(const StopInfo& stop) const;
    // The run's summary so far: the board's figures, the measurement
    // program's (its passes) and what the insight options watch; finish()
    // adds the outcome's (expectations, console, the core at the end).
    [[nodiscard]] nlohmann::json summary(double wall_seconds, const StopInfo& stop) const;
    // The measurement program's figures (passes, printed values).
    [[nodiscard]] const insight::MeasurementFigures& figures() const { return *figures_; }

    // A reset of the microcontroller (Board::reset()), the run going on; a
    // run the firmware ended (a fault, a lockup, a ROM trap, a reset
    // request) goes on again from it.
    void reset();
    // Turns the firmware's semihosting calls on from now (as the option does
    // from the start), for the rest of the run.
    void enable_semihosting();
    // Bytes for the console UART, fed as the receiver takes them (one frame
    // a byte while its receive FIFO has room; held while it is not receiving).
    void input(std::string_view bytes);
    // The same for UART n (any of the board's; the console's is input());
    // throws std::out_of_range for a UART the board lacks.
    void uart_input(unsigned n, std::string_view bytes);
    // Every byte UART n (not the console's) sends, with its virtual time.
    void set_uart_listener(unsigned n, std::function<void(std::uint8_t, Picos)> f);
    // Every console byte with its virtual time, as it leaves the UART.
    void set_console_listener(std::function<void(std::uint8_t, Picos)> f) { listener_ = std::move(f); }
    // What watches the run, for a front end that shows it before the end
    // (null when the options asked for none).
    [[nodiscard]] insight::Coverage* coverage() { return coverage_.get(); }
    [[nodiscard]] insight::Insight* insight() { return insight_.get(); }
    // Real-time pacing starts again from now (after a debugger's halt).
    void pace_from_now();

    // Ends the run at the next slice boundary as a signal does: safe to call
    // from a signal handler; a signal before any session exists is kept and
    // ends the next session at once.
    static void signal_stop(int signal);
    // The signal last taken (0: none), and forgetting it (a library front
    // end that goes on with new sessions after one was stopped). Signals
    // stop the session created last that is not finished.
    [[nodiscard]] static int stop_signal();
    static void clear_signal();

private:
    struct Verdict {
        int status = kRunOk;
        std::string message;
    };
    [[nodiscard]] Verdict verdict(const StopInfo& stop) const;
    void wire();
    void save_now();
    void read_piped_input();
    Picos feed_input();
    // Puts the next byte of `pending` on u's RX line if it has room; the
    // time until it should be looked at again (kNever: nothing waits).
    static Picos feed(Uart& u, std::string& pending);
    // A UART besides the console with its host side: what it is connected
    // to, the bytes waiting for its receiver, a front end's listener.
    struct Port {
        std::unique_ptr<Console> console;
        std::string pending;
        std::function<void(std::uint8_t, Picos)> listener;
    };
    Port& port(unsigned n);

    RunOptions options_;
    std::unique_ptr<Board> board_;
    std::unique_ptr<Console> console_;
    std::unique_ptr<ConsoleLog> console_log_;
    std::unique_ptr<insight::Insight> insight_;
    std::unique_ptr<insight::ReportRecorder> recorder_;
    std::unique_ptr<insight::MeasurementFigures> figures_;  // the program's own: passes, printed values
    std::unique_ptr<insight::Coverage> coverage_;
    ConsoleTail tail_;  // the last screen lines, for the JUnit report and a failed check's line
    std::unique_ptr<ScreenLines> lines_;
    std::function<void(std::uint8_t, Picos)> listener_;
    std::optional<BusEvent> last_bus_event_;
    Picos last_output_ = 0;
    bool state_saved_ = true;
    bool over_ = false, stalled_ = false, finished_ = false;
    bool decided_ = false;  // the expectations stopped the board: the run is over
    StopInfo stop_;
    std::string pending_input_;  // piped input not yet on the UART's line
    std::map<unsigned, Port> ports_;
    unsigned piped_uart_ = 0;    // the UART piped standard input goes to (0: the console's)
    bool stdin_piped_ = false;
    std::chrono::steady_clock::time_point wall_start_, pace_wall_;
    Picos pace_virtual_ = 0;
    bool lazy_flush_ = false;
    std::chrono::steady_clock::time_point flushed_wall_{};  // the last complete flush
};

}  // namespace board
