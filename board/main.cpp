// norvale-sim: runs a firmware image on the simulated board.
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "board.hpp"
#include "gdb/server.hpp"
#include "host/cli_options.hpp"
#include "host/console.hpp"
#include "host/expect.hpp"
#include "host/run_session.hpp"
#include "host/run_status.hpp"
#include "insight/insight.hpp"
#include "platform.hpp"
#include "snapshot/hash.hpp"
#include "snapshot/state_file.hpp"

namespace {

// Exit codes, one per kind of end (board/host/run_session.hpp).
enum Exit : int {
    // The values are the session's own constants, so a code returned through fail and the
    // exit_status that run passes on from the outcome share one numbering.
    kOk = board::kRunOk,
    kInternal = board::kRunInternal,
    kUsage = board::kRunUsage,
    kBadScenario = board::kRunBadScenario,
    kOutput = board::kRunOutput,
};

// Runs in signal context, possibly in the middle of any other call, so whatever is added here must
// be async-signal-safe. The stop is handed to the session before the console's output is aborted.
extern "C" void on_signal(int sig) {
    board::RunSession::signal_stop(sig);
    board::Console::abort_output();
}

// Before anything that can take time: a signal at any moment ends the run
// with its outputs written.
void install_signal_handlers() {
    // Zeroed, so sa_flags is 0. Without SA_RESTART, a blocking call such as a read can return with
    // EINTR instead of resuming, and without SA_RESETHAND the handler stays in place for a second
    // signal.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);  // the terminal went away
    // A reader that closes standard output ends the run cleanly (the console
    // sees EPIPE), rather than killing the program before its summary.
    std::signal(SIGPIPE, SIG_IGN);
    // A signal held back by the mask the program was started with is taken now.
    sigset_t ours;
    // Unblocking comes after the handlers are set: a signal already pending is delivered by
    // sigprocmask itself, and would otherwise meet the default action and kill the program.
    // SIG_UNBLOCK takes just these three out of the inherited mask and leaves the rest as it was.
    sigemptyset(&ours);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ours, sig);
    sigprocmask(SIG_UNBLOCK, &ours, nullptr);
}

// Hands the code back so that a caller can print and leave in one statement, return fail(...).
int fail(int code, const std::string& message) {
    std::fprintf(stderr, "norvale-sim: %s\n", message.c_str());
    return code;
}

// The debug server drives the run's own slices.
class SessionHost final : public board::gdb::BoardHost {
public:
    // Keeps a reference only, so the session must outlive the host. In run the host is a local of
    // the debug branch, while the session is declared outside it.
    explicit SessionHost(board::RunSession& s) : s_(s) {}
    board::Board& board() override { return s_.board(); }
    void reset_board() override { s_.reset(); }
    board::StopInfo run_slice() override { return s_.slice(); }
    bool over() override { return s_.over(); }
    int exit_status(const board::StopInfo& stop) override { return s_.exit_status(stop); }
    void resumed() override { s_.pace_from_now(); }
    bool enable_semihosting() override {
        s_.enable_semihosting();
        return true;
    }

private:
    board::RunSession& s_;
};

}  // namespace

// Turns the options into expectations and RunOptions, builds the session from them, then drives it
// either through the debug server or in a plain loop. Errors with an exit code of their own are
// caught at the step that raises them; the others go up to main.
int run(int argc, char** argv) {
    board::cli::Parsed parsed = board::cli::parse(std::vector<std::string>(argv + 1, argv + argc));
    switch (parsed.what) {
    case board::cli::Parsed::What::Help: std::fputs(board::cli::help_text().c_str(), stdout); return kOk;
    case board::cli::Parsed::What::Version: std::printf("%s\n", board::cli::version_text().c_str()); return kOk;
    case board::cli::Parsed::What::Boards: std::fputs(board::cli::boards_text().c_str(), stdout); return kOk;
    case board::cli::Parsed::What::Error: return fail(kUsage, parsed.error + " (see --help)");
    case board::cli::Parsed::What::Run: break;
    }
    board::cli::Options& o = parsed.options;
    const std::string& image = o.image;
    const board::Picos seconds = o.seconds, timeout = o.timeout, stall = o.stall, save_at = o.save_at;
    const board::Picos vcd_from = o.vcd_from, vcd_until = o.vcd_until;
    const std::string &serial = o.serial, &trace_bus = o.trace_bus, &trace_led = o.trace_led, &vcd = o.vcd;
    const std::string &summary_file = o.summary_file, &profile_file = o.profile_file, &trace_exec = o.trace_exec;
    const std::string &report_file = o.report_file, &console_log_file = o.console_log_file, &gdb = o.gdb;
    const std::string &save_state_file = o.save_state_file, &load_state_file = o.load_state_file;
    const std::size_t trace_last = o.trace_last;
    const bool no_ff = o.no_fast_forward, realtime = o.realtime, quiet = o.quiet, semihosting = o.semihosting;

    board::Expectations expect;
    try {
        // Expectations in the order they were given on the command line.
        for (const auto& [line, text] : o.expectations) {
            // The flag stored with each expectation picks the kind: true asks for a whole-line
            // expectation, false for a text one.
            if (line) expect.expect_line(text);
            else expect.expect_text(text);
        }
        for (const auto& f : o.fail_texts) expect.fail_on(f);
    } catch (const board::ExpectError& e) {
        return fail(kUsage, e.what());
    }

    // The board's options are filled in through a reference into ro, so opt is valid only until ro
    // is moved into the session.
    board::RunOptions ro;
    board::BoardOptions& opt = ro.board;
    opt.image = image;
    opt.wiring = board::find_board(o.board);  // (the parser knows the name)
    if (opt.wiring == nullptr) return fail(kUsage, "no board named " + o.board);
    const std::vector<std::string_view> buttons = board::button_names(*opt.wiring);
    opt.fast_forward = !no_ff;
    opt.stop_on_fault = o.on_fault == "stop";
    opt.stop_on_reset = o.stop_on_reset;
    opt.vcd_ssi = o.vcd_ssi;
    opt.trace_bus = trace_bus;
    opt.trace_led = trace_led;
    opt.vcd = vcd;
    opt.itm = o.itm;
    opt.vcd_from = vcd_from;
    opt.vcd_until = vcd_until;
    opt.keep_history = false;
    opt.capture_waves = !save_state_file.empty();
    opt.report_stderr = !quiet;
    try {
        // These are separate tests, not alternatives: if several sources are set, the later
        // assignment replaces the earlier, so a CSV wins over sample bytes and those win over a
        // file.
        if (o.scenario_file) opt.scenario = board::Scenario::load(*o.scenario_file, buttons);
        if (o.sample) opt.scenario = board::Scenario::from_sample_bytes(board::Scenario::parse_sample_bytes(*o.sample));
        if (o.sample_csv) opt.scenario = board::Scenario::from_sample_csv(*o.sample_csv);
    } catch (const board::ScenarioError& e) {
        return fail(kBadScenario, e.what());
    }
    // What a saved state is checked against: the scenario as given.
    ro.scenario_hash = board::fnv1a64(std::string_view("default"));
    // The raw bytes are hashed, not the parsed scenario, so even a change of spacing in the file
    // gives another hash. The "scenario:" and "sample:" prefixes start the two hashes differently,
    // which keeps equal bytes from the two sources apart.
    if (o.scenario_file) {
        try {
            const auto bytes = board::read_state_file(*o.scenario_file);
            ro.scenario_hash = board::fnv1a64(std::span<const std::uint8_t>(bytes), board::fnv1a64("scenario:"));
        } catch (const board::StateError& e) {
            return fail(kBadScenario, e.what());
        }
    }
    if (o.sample) {
        const auto raw = board::Scenario::parse_sample_bytes(*o.sample);
        ro.scenario_hash = board::fnv1a64(std::span<const std::uint8_t>(raw.data(), raw.size()), board::fnv1a64("sample:"));
    }
    // Must follow both the choice of scenario and the hash of its source, since it starts from the
    // one and extends the other.
    ro.scenario_hash = opt.scenario.with_recordings(ro.scenario_hash);
    const board::Picos end_of_seconds = seconds > 0 ? seconds : board::kNever;
    const board::Picos end_of_timeout = timeout > 0 ? timeout : board::kNever;
    // Zero means no limit and has become kNever above, so the smaller value is the limit that
    // counts: 10 s with a timeout of 3 s ends at 3 s, 10 s with no timeout at 10 s, and neither
    // gives kNever.
    ro.end = std::min(end_of_seconds, end_of_timeout);
    // Copied out because ro is moved away before the status line needs the end time.
    const board::Picos ro_end = ro.end;
    ro.stall = stall > 0 ? stall : board::kNever;
    ro.save_state = save_state_file;
    ro.save_at = save_at;
    ro.load_state = load_state_file;
    ro.nvm = o.nvm_file;
    ro.expect = std::move(expect);
    ro.realtime = realtime;
    ro.console = serial;
    for (const auto& [n, target] : o.uarts) ro.uarts[n] = target;
    ro.console_log = console_log_file;
    ro.semihosting = semihosting;
    ro.summary = summary_file;
    ro.profile = profile_file;
    ro.report = report_file;
    ro.coverage = o.coverage_file;
    ro.junit = o.junit_file;
    ro.trace_exec = trace_exec;
    if (o.trace_range) std::tie(ro.trace_from, ro.trace_to) = *o.trace_range;
    ro.trace_last = trace_last;
    ro.program = {{"name", "norvale-sim"},
                  {"version", std::string(board::cli::version())},
                  {"revision", std::string(board::cli::revision())}};

    std::unique_ptr<board::RunSession> session;
    try {
        // From here on neither ro nor opt may be read. A constructor that fails throws
        // SessionError, which carries the exit status to return.
        session = std::make_unique<board::RunSession>(std::move(ro));
    } catch (const board::SessionError& e) {
        return fail(e.status(), e.what());
    }
    // The system picks a pseudo-terminal's name when it is opened, so it can be told only once the
    // session exists.
    if (serial == "pty") std::fprintf(stderr, "norvale-sim: console on %s\n", session->console_where().c_str());
    for (const auto& [n, target] : o.uarts) {
        // rfind with position 0 tests for a prefix: "tcp:5000" matches, "x-tcp:5000" does not.
        if (target == "pty" || target.rfind("tcp:", 0) == 0)
            std::fprintf(stderr, "norvale-sim: uart%u on %s\n", n, session->uart_where(n).c_str());
    }

    board::RunOutcome outcome;
    try {
        if (!gdb.empty()) {
            SessionHost host(*session);
            board::gdb::ServeOptions so;
            so.address = *board::gdb::parse_address(gdb);
            so.comparator_limits = !o.no_comparator_limits;
            board::StopInfo stop;
            try {
                stop = board::gdb::serve(so, host);
            } catch (const board::gdb::ServerError& e) {
                return fail(kOutput, e.what());
            }
            // The server's last stop is passed on to finish; the plain loop below has none to give
            // and calls it without.
            outcome = session->finish(stop);
        } else {
            // Progress on a terminal; none beside the firmware's own semihosting output.
            board::StatusLine status(!quiet && !semihosting && session->console() != nullptr, ro_end, *session->console());
            session->set_lazy_flush(true);
            // Tested before the first slice, so a session that is already over runs nothing and
            // goes straight to finish.
            while (!session->over()) {
                session->slice();
                status.update(session->board().clock().now());
            }
            // The terminal put in order before anything more is said on it.
            status.clear();
            outcome = session->finish();
        }
    } catch (const board::SessionError& e) {
        return fail(e.status(), e.what());
    }
    // The one line of a failed end, then the end line, last.
    if (!outcome.message.empty()) (void)fail(outcome.exit_status, outcome.message);
    // Quiet drops this end line but not the failure message above it. An outcome with a null
    // summary has no end line to print.
    if (!quiet && !outcome.summary.is_null()) std::fprintf(stderr, "%s\n", board::end_line(outcome.summary).c_str());
    return outcome.exit_status;
}

// Handlers are tried in order, so OutputError has to stay ahead of the general std::exception to
// keep its own exit code.
int main(int argc, char** argv) {
    install_signal_handlers();
    try {
        return run(argc, argv);
    } catch (const board::OutputError& e) {
        return fail(kOutput, e.what());
    } catch (const std::exception& e) {
        return fail(kInternal, std::string("internal error: ") + e.what());
    }
}
