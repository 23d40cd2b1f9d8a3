// norvale-sim: runs a firmware image on the simulated board.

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
#include "host/cli_options.hpp"
#include "host/fault_report.hpp"
#include "host/run_status.hpp"
#include "host/console.hpp"
#include "host/console_log.hpp"
#include "host/core_report.hpp"
#include "host/expect.hpp"
#include "host/screen_lines.hpp"
#include "snapshot/hash.hpp"
#include "snapshot/state_file.hpp"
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
    board::cli::Parsed parsed = board::cli::parse(std::vector<std::string>(argv + 1, argv + argc));
    switch (parsed.what) {
    case board::cli::Parsed::What::Help: std::fputs(board::cli::help_text().c_str(), stdout); return kOk;
    case board::cli::Parsed::What::Version: std::printf("%s\n", board::cli::version_text().c_str()); return kOk;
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
            if (line) expect.expect_line(text);
            else expect.expect_text(text);
        }
        for (const auto& f : o.fail_texts) expect.fail_on(f);
    } catch (const board::ExpectError& e) {
        return fail(kUsage, e.what());
    }

    board::BoardOptions opt;
    opt.image = image;
    opt.fast_forward = !no_ff;
    opt.stop_on_fault = o.on_fault == "stop";
    opt.stop_on_reset = o.stop_on_reset;
    opt.trace_bus = trace_bus;
    opt.trace_led = trace_led;
    opt.vcd = vcd;
    opt.vcd_from = vcd_from;
    opt.vcd_until = vcd_until;
    opt.keep_history = false;
    opt.capture_waves = !save_state_file.empty();
    opt.report_stderr = !quiet;
    try {
        if (o.scenario_file) opt.scenario = board::Scenario::load(*o.scenario_file);
        if (o.sample) opt.scenario = board::Scenario::from_sample_bytes(board::Scenario::parse_sample_bytes(*o.sample));
        if (o.sample_csv) opt.scenario = board::Scenario::from_sample_csv(*o.sample_csv);
    } catch (const board::ScenarioError& e) {
        return fail(kBadScenario, e.what());
    }
    // What a saved state is checked against: the scenario as given.
    std::uint64_t scenario_hash = board::fnv1a64(std::string_view("default"));
    if (o.scenario_file) {
        try {
            const auto bytes = board::read_state_file(*o.scenario_file);
            scenario_hash = board::fnv1a64(std::span<const std::uint8_t>(bytes), board::fnv1a64("scenario:"));
        } catch (const board::StateError& e) {
            return fail(kBadScenario, e.what());
        }
    }
    if (o.sample) {
        const auto raw = board::Scenario::parse_sample_bytes(*o.sample);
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
        if (o.trace_range) std::tie(io.trace_from, io.trace_to) = *o.trace_range;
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
    board::ScreenLines lines([&](std::string_view text, board::Picos when) {
        if (console_log) console_log->line(text, when);
        if (asserting) expect.on_line(text, when);
    });
    const bool want_lines = console_log != nullptr || expect.has_expectations();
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
    // Progress on a terminal; none while a debugger drives the run, nor
    // beside the firmware's own semihosting output.
    board::StatusLine status(!quiet && gdb.empty() && !semihosting, end, *out);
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
        status.update(b->clock().now());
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
    // The terminal put in order before anything more is said on it: the
    // status line gone, the cursor below what the firmware painted.
    status.clear();
    if (out->error().empty()) out->close();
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
    if (!out->error().empty()) return fail(kOutput, out->error());
    b->close_traces();
    if (console_log) console_log->close();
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
    // The summary: written with --summary and --report, its figures in the end line.
    nlohmann::json j = b->summary(wall, stop);
    j["program"] = {{"name", "norvale-sim"},
                    {"version", std::string(board::cli::version())},
                    {"revision", std::string(board::cli::revision())}};
    {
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
    // The one line of a failed end, then the end line, last.
    b->print_unshown_reports();
    const int code = [&]() -> int {
        switch (stop.reason) {
        case board::StopReason::EndOfTime:
        case board::StopReason::Interrupted: break;
        case board::StopReason::Fault: return fail(kFirmwareFault, "firmware fault: " + stop.message);
        case board::StopReason::Lockup: return fail(kLockup, stop.message);
        case board::StopReason::RomTrap: return fail(kRomCall, stop.message);
        case board::StopReason::ResetRequest:
            // (only with --stop-on-reset: the board reboots otherwise)
            if (!quiet) std::fprintf(stderr, "norvale-sim: %s; stopped there (--stop-on-reset)\n", stop.message.c_str());
            break;
        case board::StopReason::Breakpoint:
        case board::StopReason::Halted: break;
        case board::StopReason::Exit: return stop.exit_status;
        }
        if (!opt.stop_on_fault && b->cpu().first_fault()) {
            return fail(kFirmwareFault, "firmware fault: " + *b->cpu().first_fault());
        }
        if (const auto& f = expect.failure()) {
            return fail(kFailText, "fail text \"" + board::Expectations::printable(f->first) + "\" seen at " +
                                       board::format_time(f->second) + " s");
        }
        if (stalled) {
            std::string last = "no bus event";
            if (last_bus_event) {
                last = "last bus event " + board::BusTrace::format(*last_bus_event);
            }
            return fail(kStall, "stalled: no console output for " + board::format_time(stall_after) + " s, at " +
                                    board::format_time(finished) + " s; " + core.text() + "; " + last);
        }
        if (const auto* item = expect.next()) {
            const std::size_t n = expect.items().size();
            std::string which = board::Expectations::describe(*item);
            if (n > 1) which = "expectation " + std::to_string(expect.next_index() + 1) + " of " + std::to_string(n) + ", " + which;
            return fail(kExpectNotMet, which + ", not met by " + board::format_time(finished) + " s");
        }
        return kOk;
    }();
    if (!quiet) std::fprintf(stderr, "%s\n", board::end_line(j).c_str());
    return code;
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
