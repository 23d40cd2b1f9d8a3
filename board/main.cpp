// norvale-sim: runs a firmware image on the simulated board.
#include <CLI/CLI.hpp>

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "board.hpp"
#include "gdb/server.hpp"
#include "host/console.hpp"
#include "host/expect.hpp"
#include "host/run_session.hpp"
#include "insight/insight.hpp"
#include "snapshot/hash.hpp"
#include "snapshot/state_file.hpp"

namespace {

// Exit codes, one per kind of end (board/host/run_session.hpp).
enum Exit : int {
    kOk = board::kRunOk,
    kInternal = board::kRunInternal,
    kUsage = board::kRunUsage,
    kBadScenario = board::kRunBadScenario,
    kOutput = board::kRunOutput,
};

extern "C" void on_signal(int sig) {
    board::RunSession::signal_stop(sig);
    board::Console::abort_output();
}

// Before anything that can take time: a signal at any moment ends the run
// with its outputs written.
void install_signal_handlers() {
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
    sigemptyset(&ours);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ours, sig);
    sigprocmask(SIG_UNBLOCK, &ours, nullptr);
}

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "norvale-sim: %s\n", message.c_str());
    return code;
}

constexpr const char* kDescription =
    "Runs the norvale firmware image on a simulated board: the microcontroller's core, memory and\n"
    "peripherals, and the altimeter sensor on its I2C bus, in deterministic virtual time.\n"
    "The console (UART0) is shown on standard output unless --serial says otherwise.\n\n"
    "Exit status: 0 the run ended normally (its time was up, or the debugger ended it); 2 bad option;\n"
    "3 missing, unreadable, foreign or malformed image; 4 bad scenario or sample; 5 the firmware took a fault or\n"
    "an unexpected exception; 6 the core locked up; 7 the firmware called a ROM slot the board's ROM\n"
    "does not provide; 8 an output file or the console could not be opened or written; 9 an --expect-text or\n"
    "--expect-line was not met before the run ended (--timeout, --seconds or an interrupt); 10 a\n"
    "--fail-text appeared on the console; 11 the console was silent for the --stall time; 12 a --load-state\n"
    "file is missing, damaged, of another format version, or saved with another image or scenario, or a\n"
    "--save-state file could not be written; 128+N the run was stopped by signal N (SIGINT 130, SIGTERM 143,\n"
    "SIGHUP 129) with no --expect-text or --expect-line given (with them: 9), every output written.";

// A positive virtual time as the scenario files write times: "2", "0.25",
// "250 ms", "50us".
std::string positive_time(const std::string& text, board::Picos& out) {
    std::string problem = board::parse_time_text(text, out);
    if (problem.empty() && out == 0) problem = "must be above 0";
    return problem;
}

// A time option; its value is read into `out` once the option is parsed.
CLI::Option* add_time_option(CLI::App& app, const std::string& name, board::Picos& out, const std::string& what) {
    return app
        .add_option_function<std::string>(
            name, [&out](const std::string& text) { (void)positive_time(text, out); }, what)
        ->check([](const std::string& text) {
            board::Picos t = 0;
            const std::string problem = positive_time(text, t);
            if (problem.empty() || problem.find("e.g.") != std::string::npos) return problem;
            return problem + " (e.g. 2, 0.25, \"250 ms\")";
        });
}

// The debug server drives the run's own slices.
class SessionHost final : public board::gdb::BoardHost {
public:
    explicit SessionHost(board::RunSession& s) : s_(s) {}
    board::Board& board() override { return s_.board(); }
    void reset_board() override { s_.reset(); }
    board::StopInfo run_slice() override { return s_.slice(); }
    bool over() override { return s_.over(); }
    int exit_status(const board::StopInfo& stop) override { return s_.exit_status(stop); }
    void resumed() override { s_.pace_from_now(); }

private:
    board::RunSession& s_;
};

}  // namespace

int run(int argc, char** argv) {
    CLI::App app{kDescription, "norvale-sim"};
    app.get_formatter()->column_width(34);
    std::string image;
    board::Picos seconds = 0;
    std::string scenario_file, sample, serial = "stdio", trace_bus, trace_led, vcd, summary_file, on_fault = "stop";
    bool no_ff = false, realtime = false, quiet = false;
    std::string profile_file, trace_exec, trace_range, report_file;
    std::size_t trace_last = 0;
    app.add_option("IMAGE.elf", image, "The firmware image (an ARM ELF executable)")->required();
    add_time_option(app, "--seconds", seconds,
                    "Virtual run length: seconds, fractions allowed, or with a unit (\"250 ms\"); default: until "
                    "interrupted");
    auto* sc = app.add_option("--scenario", scenario_file, "Sensor values over time and bus faults (JSON, see docs/scenario.md)");
    auto* sa = app.add_option("--sample", sample, "A constant raw sample: the five bytes of registers 0x01-0x05, e.g. \"00 7B 80 17 40\"");
    std::string sample_csv;
    auto* sv = app.add_option("--sample-csv", sample_csv,
                              "Altitude and temperature over time from a CSV file with columns time,altitude,temperature");
    sc->excludes(sa);
    sv->excludes(sc)->excludes(sa);
    app.add_option("--serial", serial, "Console: stdio (default), pty (prints the terminal's path) or file:PATH")
        ->check([](const std::string& s) { return board::Console::valid_target(s) ? std::string() : "use stdio, pty or file:PATH"; });
    app.add_option("--trace-bus", trace_bus, "Write every I2C bus event with its time to FILE");
    app.add_option("--trace-led", trace_led, "Write the LEDs' level changes with their times to FILE");
    auto* vcd_opt = app.add_option("--vcd", vcd, "Write SCL, SDA, UART0 TX and the three LED pins as waveforms (VCD) to FILE");
    board::Picos vcd_from = 0, vcd_until = board::kNever;
    const auto window_time = [&app, vcd_opt](const std::string& name, board::Picos& out, const std::string& what) {
        return app
            .add_option_function<std::string>(
                name, [&out](const std::string& text) { (void)board::parse_time_text(text, out); }, what)
            ->check([](const std::string& text) {
                board::Picos t = 0;
                return board::parse_time_text(text, t);
            })
            ->needs(vcd_opt);
    };
    window_time("--vcd-from", vcd_from, "Start the VCD at this virtual time (\"1.5\", \"200 ms\"): levels dumped there");
    window_time("--vcd-until", vcd_until, "End the VCD at this virtual time");
    app.add_option("--summary", summary_file, "Write a JSON summary of the run to FILE");
    app.add_option("--profile", profile_file,
                   "Write the cycle profile to FILE as folded stacks (for flame-graph tools); top functions on stderr");
    app.add_option("--trace-exec", trace_exec, "Write every executed instruction (time, cycle, pc, function, disassembly, file:line) to FILE");
    auto* tr = app.add_option("--trace-exec-range", trace_range, "Limit --trace-exec to virtual seconds FROM:TO, e.g. 0.5:0.51")
                   ->check([](const std::string& v) {
                       return board::insight::parse_time_range(v) ? std::string() : "use FROM:TO in seconds, FROM < TO";
                   });
    app.add_option("--trace-exec-last", trace_last, "Keep the last N executed instructions and print them when the run ends")
        ->check(CLI::Range(1, 10'000'000));
    app.add_option("--report", report_file,
                   "Write a report page of the run to FILE.html: sensor signal against printed values, timelines, "
                   "interrupt timing, top functions, summary (self-contained, opens offline)");
    app.add_flag("--no-fast-forward", no_ff, "Run every polling loop turn instead of skipping to the next event");
    app.add_flag("--realtime", realtime, "Pace virtual time to the wall clock");
    app.add_flag("--quiet", quiet, "Do not print the models' reports of unhandled registers and misuse on stderr");
    bool semihosting = false;
    app.add_flag("--semihosting", semihosting,
                 "Serve the firmware's semihosting calls (BKPT 0xAB): output on stdout/stderr, clocks in virtual "
                 "time, SYS_EXIT's status as the exit status (docs/debugging.md)");
    std::string gdb;
    app.add_option("--gdb", gdb,
                   "Serve a debugger (gdb remote protocol) on [HOST:]PORT (host 127.0.0.1 unless given; port 0: any "
                   "free one); the core is held at reset until the debugger resumes it")
        ->check([](const std::string& v) { return board::gdb::parse_address(v) ? std::string() : "use [HOST:]PORT"; });
    app.add_option("--on-fault", on_fault, "stop (default): end the run at a firmware fault; continue: let its handler spin")
        ->check(CLI::IsMember({"stop", "continue"}));
    std::vector<std::string> expect_texts, expect_lines, fail_texts;
    std::string console_log_file;
    board::Picos timeout = 0, stall = 0;
    auto* et = app.add_option("--expect-text", expect_texts,
                              "TEXT must appear on the console (its bytes as sent); repeatable, met in order; the run "
                              "ends when the last is met");
    auto* el = app.add_option("--expect-line", expect_lines,
                              "REGEX must match a screen line (text between cursor homes or up to a newline); "
                              "repeatable, in order with --expect-text");
    app.add_option("--fail-text", fail_texts, "TEXT on the console ends the run as a failure; repeatable");
    add_time_option(app, "--timeout", timeout, "Virtual time by which the expectations must be met");
    add_time_option(app, "--stall", stall, "End the run when the console has been silent this long (virtual time)");
    app.add_option("--console-log", console_log_file, "Write each console line with the virtual time it ended to FILE");
    std::string save_state_file, load_state_file;
    board::Picos save_at = board::kNever;
    auto* save_opt = app.add_option("--save-state", save_state_file,
                                    "Write the whole board's state to FILE at the --at time, or at the end of the run "
                                    "(see docs/state.md)");
    add_time_option(app, "--at", save_at, "Virtual time of --save-state (the run goes on after it)")->needs(save_opt);
    app.add_option("--load-state", load_state_file,
                   "Start from a state saved by --save-state, with the same image and scenario; the run goes on "
                   "from its time (--seconds stays the run's end time)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return fail(kUsage, std::string(e.what()) + " (see --help)");
    }
    if (tr->count() > 0 && trace_exec.empty()) return fail(kUsage, "--trace-exec-range needs --trace-exec (see --help)");

    if (vcd_until < vcd_from) return fail(kUsage, "--vcd-until must not be before --vcd-from (see --help)");

    board::Expectations expect;
    try {
        // Expectations in the order they were given on the command line.
        std::size_t next_text = 0, next_line = 0;
        for (const CLI::Option* o : app.parse_order()) {
            if (o == et) expect.expect_text(expect_texts.at(next_text++));
            if (o == el) expect.expect_line(expect_lines.at(next_line++));
        }
        for (const auto& f : fail_texts) expect.fail_on(f);
    } catch (const board::ExpectError& e) {
        return fail(kUsage, e.what());
    }

    board::RunOptions ro;
    board::BoardOptions& opt = ro.board;
    opt.image = image;
    opt.fast_forward = !no_ff;
    opt.stop_on_fault = on_fault == "stop";
    opt.trace_bus = trace_bus;
    opt.trace_led = trace_led;
    opt.vcd = vcd;
    opt.vcd_from = vcd_from;
    opt.vcd_until = vcd_until;
    opt.keep_history = false;
    opt.capture_waves = !save_state_file.empty();
    opt.report_stderr = !quiet;
    try {
        if (sc->count() > 0) opt.scenario = board::Scenario::load(scenario_file);
        if (sa->count() > 0) opt.scenario = board::Scenario::from_sample_bytes(board::Scenario::parse_sample_bytes(sample));
        if (sv->count() > 0) opt.scenario = board::Scenario::from_sample_csv(sample_csv);
    } catch (const board::ScenarioError& e) {
        return fail(kBadScenario, e.what());
    }
    // What a saved state is checked against: the scenario as given.
    ro.scenario_hash = board::fnv1a64(std::string_view("default"));
    if (sc->count() > 0) {
        try {
            const auto bytes = board::read_state_file(scenario_file);
            ro.scenario_hash = board::fnv1a64(std::span<const std::uint8_t>(bytes), board::fnv1a64("scenario:"));
        } catch (const board::StateError& e) {
            return fail(kBadScenario, e.what());
        }
    }
    if (sa->count() > 0) {
        const auto raw = board::Scenario::parse_sample_bytes(sample);
        ro.scenario_hash = board::fnv1a64(std::span<const std::uint8_t>(raw.data(), raw.size()), board::fnv1a64("sample:"));
    }
    const board::Picos end_of_seconds = seconds > 0 ? seconds : board::kNever;
    const board::Picos end_of_timeout = timeout > 0 ? timeout : board::kNever;
    ro.end = std::min(end_of_seconds, end_of_timeout);
    ro.stall = stall > 0 ? stall : board::kNever;
    ro.save_state = save_state_file;
    ro.save_at = save_at;
    ro.load_state = load_state_file;
    ro.expect = std::move(expect);
    ro.realtime = realtime;
    ro.console = serial;
    ro.console_log = console_log_file;
    ro.semihosting = semihosting;
    ro.summary = summary_file;
    ro.profile = profile_file;
    ro.report = report_file;
    ro.trace_exec = trace_exec;
    if (auto r = board::insight::parse_time_range(trace_range)) std::tie(ro.trace_from, ro.trace_to) = *r;
    ro.trace_last = trace_last;

    std::unique_ptr<board::RunSession> session;
    try {
        session = std::make_unique<board::RunSession>(std::move(ro));
    } catch (const board::SessionError& e) {
        return fail(e.status(), e.what());
    }
    if (serial == "pty") std::fprintf(stderr, "norvale-sim: console on %s\n", session->console_where().c_str());

    board::RunOutcome outcome;
    try {
        if (!gdb.empty()) {
            SessionHost host(*session);
            board::gdb::ServeOptions so;
            so.address = *board::gdb::parse_address(gdb);
            board::StopInfo stop;
            try {
                stop = board::gdb::serve(so, host);
            } catch (const board::gdb::ServerError& e) {
                return fail(kOutput, e.what());
            }
            outcome = session->finish(stop);
        } else {
            outcome = session->run();
        }
    } catch (const board::SessionError& e) {
        return fail(e.status(), e.what());
    }
    if (!outcome.message.empty()) return fail(outcome.exit_status, outcome.message);
    return outcome.exit_status;
}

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
