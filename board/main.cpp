// norvale-sim: runs a firmware image on the simulated board.
#include <CLI/CLI.hpp>

#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

#include "board.hpp"
#include "core/semihosting.hpp"
#include "elf/symbolizer.hpp"
#include "gdb/server.hpp"
#include "host/fault_report.hpp"
#include "host/console.hpp"
#include "host/console_log.hpp"
#include "host/core_report.hpp"
#include "host/expect.hpp"
#include "host/junit.hpp"
#include "host/screen_lines.hpp"
#include "snapshot/hash.hpp"
#include "snapshot/state_file.hpp"
#include "insight/coverage.hpp"
#include "insight/insight.hpp"
#include "insight/report.hpp"

namespace {

// Exit codes, one per kind of end.
enum Exit : int {
    kOk = 0,
    kInternal = 1,
    kUsage = 2,
    kBadImage = 3,
    kBadScenario = 4,
    kFirmwareFault = 5,
    kLockup = 6,
    kRomCall = 7,
    kOutput = 8,
    kExpectNotMet = 9,
    kFailText = 10,
    kStall = 11,
    kBadState = 12,
};

board::Board* g_board = nullptr;

extern "C" void on_signal(int) {
    if (g_board != nullptr) g_board->request_stop();
    board::Console::abort_output();
}

int fail(int code, const std::string& message) {
    std::fprintf(stderr, "norvale-sim: %s\n", message.c_str());
    return code;
}

constexpr const char* kDescription =
    "Runs the norvale firmware image on a simulated board: the microcontroller's core, memory and\n"
    "peripherals, and the altimeter sensor on its I2C bus, in deterministic virtual time.\n"
    "The console (UART0) is shown on standard output unless --serial says otherwise.\n\n"
    "Exit status: 0 the run ended normally (its time was up, or it was interrupted); 2 bad option;\n"
    "3 missing, unreadable, foreign or malformed image; 4 bad scenario or sample; 5 the firmware took a fault or\n"
    "an unexpected exception; 6 the core locked up; 7 the firmware called a ROM slot the board's ROM\n"
    "does not provide; 8 an output file or the console could not be opened or written; 9 an --expect-text or\n"
    "--expect-line was not met before the run ended (--timeout, --seconds or an interrupt); 10 a\n"
    "--fail-text appeared on the console; 11 the console was silent for the --stall time; 12 a --load-state\n"
    "file is missing, damaged, of another format version, or saved with another image or scenario, or a\n"
    "--save-state file could not be written.";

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

// The board behind the debug server; `monitor reset` builds a new one, as
// at power-up, with the flash as the debugger left it.
class GdbHost final : public board::gdb::BoardHost {
public:
    GdbHost(std::unique_ptr<board::Board>& b, const board::BoardOptions& opt,
            std::function<void(board::Board&)> wire, std::function<void()> flush)
        : b_(b), opt_(opt), wire_(std::move(wire)), flush_(std::move(flush)) {}
    board::Board& board() override { return *b_; }
    void reset_board() override {
        const auto flash = b_->memory().flash();
        const std::vector<std::uint8_t> kept(flash.begin(), flash.end());
        g_board = nullptr;
        b_.reset();
        b_ = std::make_unique<board::Board>(opt_);
        b_->memory().program_flash(0, kept);
        b_->cpu().reset();
        wire_(*b_);
        g_board = b_.get();
    }
    void after_slice() override { flush_(); }

private:
    std::unique_ptr<board::Board>& b_;
    const board::BoardOptions& opt_;
    std::function<void(board::Board&)> wire_;
    std::function<void()> flush_;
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
    std::string coverage_file, junit_file;
    app.add_option("--junit", junit_file,
                   "Write a JUnit XML report to FILE: one test case per --expect-text, --expect-line and --fail-text, "
                   "a failure with the virtual time and the console's last lines");
    app.add_option("--coverage", coverage_file,
                   "Write the firmware's coverage in this run to FILE.info (an lcov tracefile: lines, functions, "
                   "branches of the image and the ROM; lcov -a merges runs, genhtml renders them)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return fail(kUsage, std::string(e.what()) + " (see --help)");
    }
    if (tr->count() > 0 && trace_exec.empty()) return fail(kUsage, "--trace-exec-range needs --trace-exec (see --help)");

    if (!coverage_file.empty() && !gdb.empty()) return fail(kUsage, "--coverage does not go with --gdb (see --help)");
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

    board::BoardOptions opt;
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
    std::uint64_t scenario_hash = board::fnv1a64(std::string_view("default"));
    if (sc->count() > 0) {
        try {
            const auto bytes = board::read_state_file(scenario_file);
            scenario_hash = board::fnv1a64(std::span<const std::uint8_t>(bytes), board::fnv1a64("scenario:"));
        } catch (const board::StateError& e) {
            return fail(kBadScenario, e.what());
        }
    }
    if (sa->count() > 0) {
        const auto raw = board::Scenario::parse_sample_bytes(sample);
        scenario_hash = board::fnv1a64(std::span<const std::uint8_t>(raw.data(), raw.size()), board::fnv1a64("sample:"));
    }

    std::unique_ptr<board::Console> console;
    std::unique_ptr<board::Board> b;
    std::unique_ptr<board::ConsoleLog> console_log;
    try {
        b = std::make_unique<board::Board>(opt);
    } catch (const board::ElfError& e) {
        return fail(kBadImage, e.what());
    } catch (const board::OutputError& e) {
        return fail(kOutput, e.what());
    }
    std::vector<std::uint8_t> state_to_load;
    if (!load_state_file.empty()) {
        try {
            state_to_load = board::read_state_file(load_state_file);
            (void)board::parse_state(state_to_load);
        } catch (const board::StateError& e) {
            return fail(kBadState, load_state_file + ": " + e.what());
        }
    }
    bool state_saved = save_state_file.empty();
    const auto save_now = [&]() {
        board::write_state_file(save_state_file, board::save_state(*b, scenario_hash));
        state_saved = true;
    };
    if (!summary_file.empty()) {
        // Found out now, not after the run: the summary can be written there.
        const int fd = ::open(summary_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return fail(kOutput, "summary: cannot open \"" + summary_file + "\" for writing: " + std::strerror(errno));
        ::close(fd);
    }
    try {
        if (!console_log_file.empty()) console_log = std::make_unique<board::ConsoleLog>(console_log_file);
        console = board::Console::open(serial);
    } catch (const board::ConsoleError& e) {
        return fail(kOutput, e.what());
    } catch (const board::OutputError& e) {
        return fail(kOutput, e.what());
    }
    if (serial == "pty") std::fprintf(stderr, "norvale-sim: console on %s\n", console->where().c_str());

    // What the run shows of itself: profile, interrupt timing, execution trace, report page.
    std::unique_ptr<board::insight::Insight> insight;
    {
        board::insight::InsightOptions io;
        io.profile = !profile_file.empty() || !report_file.empty();
        // A saved state carries the interrupt timing, for a summary of the run that goes on from it.
        io.timing = !summary_file.empty() || !report_file.empty() || !save_state_file.empty();
        io.trace_exec = trace_exec;
        if (auto r = board::insight::parse_time_range(trace_range)) std::tie(io.trace_from, io.trace_to) = *r;
        io.trace_last = trace_last;
        if (io.profile || io.timing || !io.trace_exec.empty() || io.trace_last > 0) {
            // Found out now, not after the run: the files can be written there.
            for (const auto& [path, kind] : {std::pair{profile_file, "profile"}, std::pair{report_file, "report"}}) {
                if (path.empty()) continue;
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                if (fd < 0) {
                    return fail(kOutput, std::string(kind) + ": cannot open \"" + path + "\" for writing: " + std::strerror(errno));
                }
                ::close(fd);
            }
            try {
                insight = std::make_unique<board::insight::Insight>(*b, io);
            } catch (const std::runtime_error& e) {
                return fail(kOutput, e.what());
            }
        }
    }
    std::unique_ptr<board::insight::Coverage> coverage;
    if (!junit_file.empty()) {
        const int fd = ::open(junit_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return fail(kOutput, "junit: cannot open \"" + junit_file + "\" for writing: " + std::strerror(errno));
        ::close(fd);
    }
    if (!coverage_file.empty()) {
        // Found out now, not after the run: the tracefile can be written there.
        const int fd = ::open(coverage_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return fail(kOutput, "coverage: cannot open \"" + coverage_file + "\" for writing: " + std::strerror(errno));
        ::close(fd);
        coverage = std::make_unique<board::insight::Coverage>(*b, board::rom_elf_bytes());
    }
    std::unique_ptr<board::insight::ReportRecorder> recorder;
    if (!report_file.empty()) recorder = std::make_unique<board::insight::ReportRecorder>(*b);
    // The saved state goes in once everything that watches the run is in
    // place: what it counted is part of the state.
    if (!load_state_file.empty()) {
        try {
            board::load_state(*b, state_to_load, scenario_hash);
        } catch (const board::StateError& e) {
            return fail(kBadState, load_state_file + ": " + e.what());
        }
    }

    // Every console byte goes to the console, the assertions and the line
    // record; the run stops as soon as the assertions are decided.
    board::Console* out = console.get();
    board::Picos last_output = b->clock().now();
    const bool asserting = !expect.empty();
    board::ConsoleTail tail;
    board::ScreenLines lines([&](std::string_view text, board::Picos when) {
        tail.line(text, when);
        if (console_log) console_log->line(text, when);
        if (asserting) expect.on_line(text, when);
    });
    const bool want_lines = console_log != nullptr || asserting || !junit_file.empty();
    std::optional<board::BusEvent> last_bus_event;
    // The console and the bus wired to a board (a debugger's reset makes a new one).
    auto wire = [&](board::Board& nb) {
    board::Board* bp = &nb;
    if (semihosting) {
        // Standard output keeps its order with the console's bytes when both go there.
        board::Semihosting::Io io;
        io.write = [&, out](int stream, std::string_view bytes) {
            if (stream == 1 && serial == "stdio") {
                for (const char c : bytes) out->put(static_cast<std::uint8_t>(c));
                out->flush();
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
        auto sh = std::make_shared<board::Semihosting>(nb.cpu(), nb.memory(), nb.clock(), std::move(io));
        nb.cpu().set_semihosting([sh] { return sh->call(); });
    }
    nb.set_console_sink([&, out, bp](std::uint8_t byte) {
        const board::Picos now = bp->clock().now();
        last_output = now;
        out->put(byte);
        if (recorder) recorder->console_byte(byte);
        if (want_lines) lines.put(byte, now);
        if (asserting) {
            expect.on_byte(byte, now);
            if (expect.state() == board::Expectations::State::Failed ||
                (expect.has_expectations() && expect.state() == board::Expectations::State::Met)) {
                bp->request_stop();
            }
        }
    });

    // The last bus event, for the report of a stalled run.
    nb.i2c_bus().add_listener([&last_bus_event](const board::BusEvent& ev) { last_bus_event = ev; });
    };
    wire(*b);

    g_board = b.get();
    struct sigaction sa_int {};
    sa_int.sa_handler = on_signal;
    sigemptyset(&sa_int.sa_mask);
    sigaction(SIGINT, &sa_int, nullptr);
    sigaction(SIGTERM, &sa_int, nullptr);
    sigaction(SIGHUP, &sa_int, nullptr);  // the terminal went away
    // A reader that closes standard output ends the run cleanly (the console
    // sees EPIPE), rather than killing the program before its summary.
    std::signal(SIGPIPE, SIG_IGN);

    const board::Picos end_of_seconds = seconds > 0 ? seconds : board::kNever;
    const board::Picos end_of_timeout = timeout > 0 ? timeout : board::kNever;
    const board::Picos end = std::min(end_of_seconds, end_of_timeout);
    const board::Picos stall_after = stall > 0 ? stall : board::kNever;
    // Run in slices so the console and the traces are flushed as the run goes.
    const board::Picos slice = board::kPicosPerSecond / 50;
    const auto wall_start = std::chrono::steady_clock::now();
    board::StopInfo stop;
    bool stalled = false;
    if (!gdb.empty()) {
        GdbHost host(b, opt, wire, [&] {
            out->flush();
            b->flush_traces();
            if (console_log) console_log->flush();
        });
        board::gdb::ServeOptions so;
        so.address = *board::gdb::parse_address(gdb);
        so.end = end;
        so.realtime = realtime;
        try {
            stop = board::gdb::serve(so, host);
        } catch (const board::gdb::ServerError& e) {
            g_board = nullptr;
            return fail(kOutput, e.what());
        }
    }
    for (; gdb.empty();) {
        // Slices end on a fixed grid of virtual time, so that a run continued
        // from a saved state stops where the uninterrupted one did.
        board::Picos target = std::min(end, (b->clock().now() / slice + 1) * slice);
        if (stall_after != board::kNever) target = std::min(target, last_output + stall_after);
        if (!state_saved) target = std::min(target, save_at);
        const std::string typed = out->read_input();
        if (!typed.empty()) b->console_input(typed);
        stop = b->run_until(target);
        if (!state_saved && b->clock().now() >= save_at && stop.reason == board::StopReason::EndOfTime) {
            try {
                save_now();
            } catch (const board::StateError& e) {
                return fail(kBadState, e.what());
            }
        }
        if (stop.reason == board::StopReason::Fault || stop.reason == board::StopReason::Lockup ||
            stop.reason == board::StopReason::RomTrap) {
            // The core has stopped; the UART still sends what its FIFO holds.
            b->drain_console(board::kPicosPerSecond);
        }
        out->flush();
        if (!out->error().empty() || out->closed()) break;
        b->flush_traces();
        if (console_log) console_log->flush();
        if (stop.reason != board::StopReason::EndOfTime) break;
        if (stall_after != board::kNever && b->clock().now() >= last_output + stall_after) {
            stalled = true;
            break;
        }
        if (b->clock().now() >= end) break;
        if (realtime) {
            const auto due = wall_start + std::chrono::nanoseconds(b->clock().now() / 1000);
            std::this_thread::sleep_until(due);
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    g_board = nullptr;
    const board::Picos finished = b->clock().now();
    const board::CoreReport core = board::report_core(*b, stop.pc);
    if (!state_saved) {
        try {
            save_now();
        } catch (const board::StateError& e) {
            return fail(kBadState, e.what());
        }
    }
    // A fault or a lockup explained: on stderr before the one-line reason, and in the summary.
    std::optional<board::FaultReport> fault_report;
    if (stop.reason == board::StopReason::Fault || stop.reason == board::StopReason::Lockup ||
        (!opt.stop_on_fault && b->cpu().first_fault())) {
        fault_report = board::fault_report(*b, stop, b->symbols());
        if (fault_report) std::fprintf(stderr, "norvale-sim: %s", fault_report->text().c_str());
    }

    // Every output written out and closed, each failure named.
    if (out->error().empty()) out->close();
    if (!out->error().empty()) return fail(kOutput, out->error());
    b->close_traces();
    if (console_log) console_log->close();
    if (coverage) coverage->write(coverage_file);
    if (insight) {
        insight->finish();
        if (!profile_file.empty()) {
            insight->write_folded(profile_file);
            insight->print_top(stderr);
        }
        if (trace_last > 0) {
            const bool fault = stop.reason == board::StopReason::Fault || stop.reason == board::StopReason::Lockup;
            insight->print_last(stderr, fault ? "the fault" : "the end of the run");
        }
    }
    if (!summary_file.empty() || recorder) {
        nlohmann::json j = b->summary(wall, stop);
        if (insight) insight->add_to_summary(j);
        if (asserting) {
            nlohmann::json items = nlohmann::json::array();
            for (const auto& item : expect.items()) {
                items.push_back({{"kind", item.kind == board::Expectations::Kind::Text ? "text" : "line"},
                                 {"pattern", item.pattern},
                                 {"met_at", item.met_at ? nlohmann::json(static_cast<double>(*item.met_at) / 1e12)
                                                        : nlohmann::json(nullptr)}});
            }
            j["expectations"] = items;
            j["fail_text"] = expect.failure() ? nlohmann::json({{"text", expect.failure()->first},
                                                                {"at", static_cast<double>(expect.failure()->second) / 1e12}})
                                              : nlohmann::json(nullptr);
        }
        if (stalled) j["end"] = "stall";
        if (out->closed()) j["end"] = "console closed";
        j["console"] = {{"target", serial}, {"dropped_bytes", out->dropped_bytes()}, {"reader_closed", out->closed()}};
        j["final"] = core.json();
        if (fault_report) j["fault_report"] = fault_report->json();
        if (recorder) board::insight::write_report(report_file, *b, opt.scenario, *recorder, *insight, j);
        if (!summary_file.empty()) {
            board::OutputFile f(summary_file, "summary");
            // Text from the image (its path, its symbols) need not be UTF-8.
            f.write(j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
            f.put('\n');
            f.close();
        }
    }
    // The verdict: an exit code and its line (none for a normal end).
    const auto verdict = [&]() -> std::pair<int, std::string> {
        switch (stop.reason) {
        case board::StopReason::EndOfTime:
        case board::StopReason::Interrupted: break;
        case board::StopReason::Fault: return {kFirmwareFault, "firmware fault: " + stop.message};
        case board::StopReason::Lockup: return {kLockup, stop.message};
        case board::StopReason::RomTrap: return {kRomCall, stop.message};
        case board::StopReason::ResetRequest: return {kFirmwareFault, stop.message};
        case board::StopReason::Breakpoint:
        case board::StopReason::Halted: break;
        case board::StopReason::Exit: return {stop.exit_status, ""};
        }
        if (!opt.stop_on_fault && b->cpu().first_fault()) {
            return {kFirmwareFault, "firmware fault: " + *b->cpu().first_fault()};
        }
        if (const auto& f = expect.failure()) {
            return {kFailText, "fail text \"" + board::Expectations::printable(f->first) + "\" seen at " +
                                   board::format_time(f->second) + " s" + tail.last_line_note()};
        }
        if (stalled) {
            std::string last = "no bus event";
            if (last_bus_event) {
                last = "last bus event " + board::BusTrace::format(*last_bus_event);
            }
            return {kStall, "stalled: no console output for " + board::format_time(stall_after) + " s, at " +
                                board::format_time(finished) + " s; " + core.text() + "; " + last};
        }
        if (const auto* item = expect.next()) {
            const std::size_t n = expect.items().size();
            std::string which = board::Expectations::describe(*item);
            if (n > 1) which = "expectation " + std::to_string(expect.next_index() + 1) + " of " + std::to_string(n) + ", " + which;
            return {kExpectNotMet, which + ", not met by " + board::format_time(finished) + " s" + tail.last_line_note()};
        }
        return {kOk, ""};
    };
    const auto [code, message] = verdict();
    if (!junit_file.empty()) {
        board::JunitRun jr;
        jr.image = image;
        jr.end = finished;
        jr.wall_seconds = wall;
        if (code != kOk && code != kExpectNotMet && code != kFailText) jr.end_reason = message.empty() ? "exit status " + std::to_string(code) : message;
        board::OutputFile f(junit_file, "junit");
        f.write(board::junit_xml(jr, expect, tail));
        f.close();
    }
    return message.empty() ? code : fail(code, message);
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const board::OutputError& e) {
        return fail(kOutput, e.what());
    } catch (const std::exception& e) {
        return fail(kInternal, std::string("internal error: ") + e.what());
    }
}
