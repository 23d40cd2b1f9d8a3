// The board as a Python library: `import norvale`, then
//
//   b = norvale.Board("build/firmware/norvale.elf", "scenarios/ramp.json")
//   line, t = b.run_until_line(r"value=\d+ \d+", timeout=1)
//
// A run is driven from Python in steps of virtual time; the console is kept
// (bytes and screen lines with their times), host actions (typing, button
// presses, sensor values) go in at the virtual time they are asked for.
// Running releases the GIL. The board's errors are Python exceptions with
// its messages.
//
// The run is the host's run session (the command line's and the debug
// server's too), driven in steps by BoardSession below.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "board.hpp"
#include "host/run_session.hpp"
#include "platform.hpp"
#include "host/screen_lines.hpp"
#include "insight/coverage.hpp"
#include "insight/insight.hpp"
#include "insight/report.hpp"
#include "snapshot/hash.hpp"
#include "snapshot/state_file.hpp"
#include "trace/output_file.hpp"

namespace py = pybind11;

namespace norvale {

using board::Picos;

// The exceptions, made in the module's init.
py::object g_error, g_image_error, g_scenario_error, g_output_error, g_state_error, g_fault, g_timeout;

// The board's errors, as C++ exceptions (thrown with or without the GIL)
// that become the module's Python exceptions.
enum class Kind { Error, Image, Scenario, Output, State, Fault, Timeout };
// Holds only a message and a kind, no Python object, so it can be thrown while the GIL is
// released. The translator registered at module init uses kind as an index to pick the Python
// class.
struct Failure : std::runtime_error {
    Failure(Kind k, const std::string& m) : std::runtime_error(m), kind(k) {}
    Kind kind;
};
// Being noreturn, it lets callers use a pointer after a null check that ends in raise, without an
// else branch.
[[noreturn]] void raise(Kind kind, const std::string& message) { throw Failure(kind, message); }

// A time: seconds as a number, or a text as scenario files write times ("250 ms").
Picos to_picos(const py::object& t, const char* what) {
    // Text goes to the parser the scenario files use, which returns an empty string for success
    // and the problem otherwise. The argument named by what is put in front of the message, so the
    // caller sees which time was wrong.
    if (py::isinstance<py::str>(t)) {
        Picos p = 0;
        const std::string problem = board::parse_time_text(t.cast<std::string>(), p);
        if (!problem.empty()) throw py::value_error(std::string(what) + ": " + problem);
        return p;
    }
    const double s = t.cast<double>();
    // Written as !(s >= 0) so that NaN is refused along with negative numbers. The upper limit
    // keeps the product below at 1e19, which is under 2^64, about 1.8e19.
    if (!(s >= 0) || s > 1e7) throw py::value_error(std::string(what) + ": must be a time of 0 or more seconds");
    // Adding 0.5 rounds to the nearest picosecond instead of cutting off, which absorbs the small
    // error of decimal fractions: 0.25 gives 250000000000.
    return static_cast<Picos>(s * 1e12 + 0.5);
}

// The reverse of to_picos, for times handed to Python. Above 2^53 ps, about 9007 s, a double can
// no longer hold each picosecond exactly.
double seconds(Picos t) { return static_cast<double>(t) / 1e12; }

// Filled by PyBoard's constructor and read once by BoardSession's. If more than one scenario
// source were set, the file would win over the JSON text and that over the sample; PyBoard sees to
// it that at most one is set.
struct Options {
    std::string image;
    std::optional<std::string> scenario_file;
    std::optional<std::string> scenario_json;
    std::optional<std::string> sample;
    bool fast_forward = true, stop_on_fault = true, quiet = true, coverage = false;
    std::string vcd, trace_bus, trace_led, report;
    std::string nvm;  // the non-volatile memories' file, read now, written at close()
    const board::BoardWiring* wiring = &board::board_wiring();  // board=NAME
};

// One run of the image, driven in steps: the host's run session (the board,
// its outputs, its recorders and coverage for the whole run, resets
// included) with what the Python side keeps of the console and its host
// actions at virtual times.
class BoardSession {
public:
    explicit BoardSession(const Options& o) {
        board::RunOptions ro;
        board::BoardOptions& bo = ro.board;
        bo.image = o.image;
        bo.fast_forward = o.fast_forward;
        bo.stop_on_fault = o.stop_on_fault;
        bo.report_stderr = !o.quiet;
        bo.keep_history = false;
        bo.vcd = o.vcd;
        bo.trace_bus = o.trace_bus;
        bo.trace_led = o.trace_led;
        bo.wiring = o.wiring;
        // Needed before the scenario is read, because its button presses are checked against the
        // names of the chosen board.
        const std::vector<std::string_view> buttons = board::button_names(*o.wiring);
        // The hash identifies the scenario when states are saved and loaded. This value stands
        // when no scenario or sample was given.
        ro.scenario_hash = board::fnv1a64(std::string_view("default"));
        try {
            if (o.scenario_file) {
                bo.scenario = board::Scenario::load(*o.scenario_file, buttons);
                // The file is read a second time, as bytes, for the hash. Two files that mean the
                // same but differ in spacing therefore hash differently.
                const auto bytes = board::read_state_file(*o.scenario_file);
                ro.scenario_hash = board::fnv1a64(std::span<const std::uint8_t>(bytes), board::fnv1a64("scenario:"));
            } else if (o.scenario_json) {
                bo.scenario = board::Scenario::parse(*o.scenario_json, "scenario", buttons);
                // Seeded like a file's hash, so the source, file or dict, does not enter into it;
                // only the text does.
                ro.scenario_hash = board::fnv1a64(std::string_view(*o.scenario_json), board::fnv1a64("scenario:"));
            } else if (o.sample) {
                const auto raw = board::Scenario::parse_sample_bytes(*o.sample);
                bo.scenario = board::Scenario::from_sample_bytes(raw);
                // The other seed keeps a sample apart from a scenario that happens to consist of
                // the same bytes.
                ro.scenario_hash = board::fnv1a64(std::span<const std::uint8_t>(raw.data(), raw.size()), board::fnv1a64("sample:"));
            }
        } catch (const board::ScenarioError& e) {
            raise(Kind::Scenario, e.what());
        } catch (const board::StateError& e) {
            // Reading the file for the hash can fail with a StateError. What failed is still the
            // scenario file, so Python gets a ScenarioError.
            raise(Kind::Scenario, e.what());
        }
        // Must come after the scenario is loaded, since the hash is extended from bo.scenario. It
        // changes the value that save and load later pass on.
        ro.scenario_hash = bo.scenario.with_recordings(ro.scenario_hash);
        ro.console.clear();  // the console is the listener's (below)
        ro.piped_input = false;
        ro.report = o.report;
        ro.nvm = o.nvm;  // loaded by the session's start, written by its finish (close())
        ro.count_coverage = o.coverage;  // read by coverage(), written by write_coverage()
        ro.reports = o.quiet ? nullptr : stderr;
        try {
            // This moves ro away, and bo is a reference into it, so neither may be used after this
            // line. Later code reads the options through s_->options().
            s_ = std::make_unique<board::RunSession>(std::move(ro));
        } catch (const board::SessionError& e) {
            raise(kind_of(e.status()), e.what());
        }
        // The listeners capture this, so a BoardSession must not be moved or copied once built.
        // PyBoard keeps it behind a unique_ptr for that reason among others.
        s_->set_console_listener([this](std::uint8_t byte, Picos when) { on_byte(byte, when); });
        // Starts at 1 because slot 0 is unused. The console's UART is skipped if it is one of
        // these, since on_byte already collects its bytes.
        for (unsigned n = 1; n < uart_sent_.size(); ++n) {
            if (is_console(n)) continue;
            s_->set_uart_listener(n, [this, n](std::uint8_t byte, Picos) { uart_sent_[n].push_back(static_cast<char>(byte)); });
        }
        // Taken after the session is built, so the wall time in the summary leaves out loading the
        // image and scenario.
        wall_start_ = std::chrono::steady_clock::now();
    }

    // A power-on reset of the microcontroller: the image starts again; the
    // run's time, console, traces, report and coverage go on.
    void reset() {
        check_open();
        s_->reset();
        // Without this the old fault would be raised again by the next run. Host actions still
        // waiting in actions_ are kept and happen at their times.
        fault_.reset();
    }

    board::Board& board() { return s_->board(); }
    const board::Board& board() const { return s_->board(); }
    Picos now() const { return s_->board().clock().now(); }
    const std::string& console() const { return console_; }
    const std::vector<std::pair<std::string, Picos>>& lines() const { return lines_; }

    // Runs to virtual time `t`, or until `done` says so (checked at each
    // console byte and line); true when done.
    bool run_until(Picos t, const std::function<bool()>& done = {}) {
        // Works in slices: run to the next host action or to t, whichever is first, apply what is
        // due, then look at why the run stopped. It may be called without the GIL, so neither done
        // nor the host actions may touch Python objects.
        check_open();
        done_ = done;
        // The condition usually refers to local variables of the caller. This guard drops it on
        // every way out, exceptions included, so that a later console byte cannot call into a dead
        // stack frame.
        struct Clear {
            BoardSession& s;
            ~Clear() { s.done_ = nullptr; }
        } clear{*this};
        met_ = false;
        // A condition that already holds returns at once, with no virtual time spent.
        if (done_ && done_()) return true;
        while (now() < t && !s_->over()) {
            Picos target = t;
            // With t at 5 s and a press waiting at 2 s, the first slice ends at 2 s, the press is
            // applied, and the second slice goes on to 5 s.
            if (!actions_.empty()) target = std::min(target, actions_.begin()->first);
            try {
                stop_ = s_->run_until(target);
            } catch (const board::SessionError& e) {
                raise(kind_of(e.status()), e.what());
            }
            // Comes before the stop reason is examined, so actions that have fallen due take
            // effect even when this slice ends the run.
            apply_due();
            // These four reasons are reported as a firmware fault. They are tested before met_, so
            // a fault in the same slice wins over a condition that was just met.
            if (stop_.reason == board::StopReason::Fault || stop_.reason == board::StopReason::Lockup ||
                stop_.reason == board::StopReason::RomTrap || stop_.reason == board::StopReason::ResetRequest) {
                board().drain_console(board::kPicosPerSecond);
                // Stays set across later calls until reset or load clears it, so each further run
                // from Python reports the fault again.
                fault_ = stop_.message;
                return false;
            }
            // Set by the console listeners, which also asked the board to stop. It is cleared here
            // so that the next wait starts fresh.
            if (met_) {
                met_ = false;
                return true;
            }
            // EndOfTime means the slice reached its target, and Interrupted without met_ needs no
            // answer, so both go round the loop again. Other reasons end the wait as not met.
            if (stop_.reason != board::StopReason::EndOfTime && stop_.reason != board::StopReason::Interrupted) return false;
        }
        return false;
    }
    [[nodiscard]] const std::optional<std::string>& fault() const { return fault_; }

    // Host actions at a virtual time (now if in the past).
    void at(Picos when, std::function<void()> action) {
        // A time in the past is raised to now. Actions with equal times keep the order in which
        // they were added, which a multimap guarantees, so a press stays ahead of its release.
        actions_.emplace(std::max(when, now()), std::move(action));
        // Applies an action that is due straight away, so it takes effect even if no run follows.
        if (actions_.begin()->first <= now()) apply_due();
    }
    // Bytes for UART n (0: the console's), taken as its receiver has room.
    void input(std::string_view bytes, unsigned uart = 0) { s_->uart_input(uart, bytes); }
    // Every byte UART n (0-7) has sent on its TX pin.
    [[nodiscard]] const std::string& uart_sent(unsigned n) const { return is_console(n) ? console_ : uart_sent_.at(n); }
    [[nodiscard]] bool is_console(unsigned n) const {
        // Compares the UART objects themselves, because which number the console has depends on
        // the board's wiring.
        return &s_->board().uart(n) == &s_->board().console_uart();
    }

    void check_open() const {
        // Called by the operations that act on the session, so that use after close gives a clear
        // Python error.
        if (closed_) raise(Kind::Error, "the board is closed");
    }

    std::vector<std::uint8_t> save() {
        check_open();
        // The scenario hash goes with the state, and load hands the same hash over for comparison
        // with what was saved.
        return board::save_state(board(), s_->options().scenario_hash);
    }
    void load(std::span<const std::uint8_t> bytes) {
        check_open();
        try {
            board::load_state(board(), bytes, s_->options().scenario_hash);
        } catch (const board::StateError& e) {
            raise(Kind::State, e.what());
        }
        // The loaded state replaces the one that faulted. The console text, the lines and the
        // waiting host actions collected on this side are not rolled back.
        fault_.reset();
    }

    nlohmann::json summary() const {
        // After close the finished run's own figures are returned. Before that they are computed
        // afresh, with the wall time so far and the reason of the latest stop.
        if (summary_) return *summary_;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
        return s_->summary(wall, stop_);
    }

    board::insight::Coverage* coverage() { return s_->coverage(); }

    // Every output written and closed (the report page, the traces).
    void close() {
        if (closed_) return;
        // Set before finish is called, so that a second close, for example from leaving a with
        // block, does nothing even if the first one failed.
        closed_ = true;
        board::RunOutcome out;
        try {
            out = s_->finish();
        } catch (const board::SessionError& e) {
            raise(kind_of(e.status()), e.what());
        }
        // Only trouble with an output or the memory file is raised here. Other exit statuses
        // describe how the run went, which the caller has already learned from the run methods.
        if ((out.exit_status == board::kRunOutput || out.exit_status == board::kRunBadState) && !out.message.empty()) {
            raise(kind_of(out.exit_status), out.message);
        }
        if (!out.summary.is_null()) summary_ = std::move(out.summary);
    }

private:
    static Kind kind_of(int status) {
        switch (status) {
        case board::kRunBadImage: return Kind::Image;
        case board::kRunBadScenario: return Kind::Scenario;
        case board::kRunOutput: return Kind::Output;
        case board::kRunBadState: return Kind::State;
        // Statuses without a class of their own become the base Error.
        default: return Kind::Error;
        }
    }

    void on_byte(std::uint8_t byte, Picos t) {
        console_.push_back(static_cast<char>(byte));
        // The byte is stored first, so a condition called from here or from screen_ already sees
        // it in console_. put may complete a line and so call the condition itself; testing met_
        // then keeps it from being called again after it was met.
        screen_.put(byte, t);
        if (done_ && !met_ && done_()) {
            met_ = true;
            board().request_stop();
        }
    }
    void apply_due() {
        while (!actions_.empty() && actions_.begin()->first <= now()) {
            // The action is taken out and erased before it is called, so it may add further
            // actions through at without upsetting this loop or being run twice.
            auto f = std::move(actions_.begin()->second);
            actions_.erase(actions_.begin());
            f();
        }
    }

    std::unique_ptr<board::RunSession> s_;
    std::string console_;
    std::array<std::string, 8> uart_sent_;  // UART1-7's bytes (0 unused: the console's are console_)
    std::vector<std::pair<std::string, Picos>> lines_;
    // Receives each screen line with its time. The text arrives as a view and is copied into
    // lines_ before the condition is checked, so run_until_line sees the new line at once.
    board::ScreenLines screen_{[this](std::string_view text, Picos when) {
        lines_.emplace_back(std::string(text), when);
        if (done_ && !met_ && done_()) {
            met_ = true;
            board().request_stop();
        }
    }};
    std::function<bool()> done_;
    bool met_ = false, closed_ = false;
    // Ordered by time, so begin() is the next action due, which run_until uses to cut its slices.
    std::multimap<Picos, std::function<void()>> actions_;
    board::StopInfo stop_{};
    std::optional<std::string> fault_;
    std::optional<nlohmann::json> summary_;  // the run's own, once it is finished
    std::chrono::steady_clock::time_point wall_start_;
};

// Built once, on first use. pc and r15 are missing on purpose, since reg and set_reg send them to
// the processor's own pc calls.
const std::map<std::string, int>& register_ids() {
    static const std::map<std::string, int> ids = [] {
        std::map<std::string, int> m;
        // Relies on Unicorn numbering R0 to R12 without gaps.
        for (int i = 0; i <= 12; ++i) m["r" + std::to_string(i)] = UC_ARM_REG_R0 + i;
        m["sp"] = m["r13"] = UC_ARM_REG_SP;
        m["lr"] = m["r14"] = UC_ARM_REG_LR;
        m["xpsr"] = UC_ARM_REG_XPSR;
        m["primask"] = UC_ARM_REG_PRIMASK;
        m["basepri"] = UC_ARM_REG_BASEPRI;
        m["faultmask"] = UC_ARM_REG_FAULTMASK;
        m["control"] = UC_ARM_REG_CONTROL;
        m["msp"] = UC_ARM_REG_MSP;
        m["psp"] = UC_ARM_REG_PSP;
        return m;
    }();
    return ids;
}

py::object to_python(const nlohmann::json& j) {
    // Goes through JSON text, so Python gets ordinary dicts, lists and numbers. The replace
    // handler swaps invalid UTF-8 for a replacement character, where the default would throw, as
    // firmware text in the summary may hold arbitrary bytes.
    return py::module_::import("json").attr("loads")(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The Python Board.
class PyBoard {
public:
    PyBoard(const std::string& image, const py::object& scenario, const py::kwargs& kw) {
        Options o;
        o.image = image;
        if (!scenario.is_none()) {
            // A dict becomes JSON text. Anything else goes through str(), so a pathlib.Path works
            // as well as a string.
            if (py::isinstance<py::dict>(scenario)) {
                o.scenario_json = py::module_::import("json").attr("dumps")(scenario).cast<std::string>();
            } else {
                o.scenario_file = py::str(scenario).cast<std::string>();
            }
        }
        // Options arrive by keyword and are matched by hand, so a misspelt one must be refused
        // explicitly by the last branch, with the TypeError Python users expect.
        for (const auto& [k, v] : kw) {
            const auto key = k.cast<std::string>();
            if (key == "fast_forward") o.fast_forward = v.cast<bool>();
            else if (key == "stop_on_fault") o.stop_on_fault = v.cast<bool>();
            else if (key == "quiet") o.quiet = v.cast<bool>();
            else if (key == "coverage") o.coverage = v.cast<bool>();
            else if (key == "sample") o.sample = v.cast<std::string>();
            else if (key == "vcd") o.vcd = py::str(v).cast<std::string>();
            else if (key == "trace_bus") o.trace_bus = py::str(v).cast<std::string>();
            else if (key == "trace_led") o.trace_led = py::str(v).cast<std::string>();
            else if (key == "report") o.report = py::str(v).cast<std::string>();
            else if (key == "nvm") o.nvm = v.is_none() ? std::string() : py::str(v).cast<std::string>();
            else if (key == "board") {
                const auto name = v.cast<std::string>();
                // Checked at once, because BoardSession dereferences the pointer without a test.
                o.wiring = board::find_board(name);
                if (o.wiring == nullptr)
                    throw py::value_error("Board(): no board named \"" + name + "\"; the boards are " + board::board_names());
            }
            else throw py::type_error("Board() got an unexpected option '" + key + "'");
        }
        // Checked after the loop, when it is known whether sample was among the options.
        if (o.sample && !scenario.is_none()) throw py::value_error("Board(): give a scenario or a sample, not both");
        s_ = std::make_unique<BoardSession>(o);
    }

    double time() const { return seconds(s_->now()); }

    // Relative to the current virtual time, while run_until below takes an absolute one. A
    // run_until time that has already passed returns without running.
    void run_for(const py::object& t) { run_to(s_->now() + to_picos(t, "run_for")); }
    void run_until(const py::object& t) { run_to(to_picos(t, "run_until")); }

    double run_until_text(const std::string& text, const py::object& timeout) {
        if (text.empty()) throw py::value_error("run_until_text: the text is empty");
        // Only output from this call onward counts, so text printed earlier does not satisfy the
        // wait.
        const std::size_t from = s_->console().size();
        std::optional<Picos> seen;
        const Picos end = s_->now() + to_picos(timeout, "timeout");
        bool met = false;
        {
            py::gil_scoped_release release;
            // The condition is tried at each byte, so comparing the tail of the console is enough
            // to find the text wherever it ends. With 100 bytes already there and a text of 5, it
            // needs at least 105, which keeps the match wholly in new output.
            met = s_->run_until(end, [&] {
                const std::string& c = s_->console();
                if (c.size() < from + text.size()) return false;
                if (c.compare(c.size() - text.size(), text.size(), text) != 0) return false;
                // The time is taken when the last byte of the text arrives, so it does not depend
                // on where the processor then stops.
                seen = s_->now();
                return true;
            });
        }
        // A fault is reported ahead of the timeout, as it is the likelier reason why the text
        // never came.
        check_fault();
        if (!met || !seen) {
            raise(Kind::Timeout, "text \"" + printable(text) + "\" not seen by " + board::format_time(s_->now()) + " s" + last_line_note());
        }
        return seconds(*seen);
    }

    py::tuple run_until_line(const std::string& pattern, const py::object& timeout) {
        std::regex re;
        try {
            // Compiled before any virtual time is spent, so a bad pattern leaves the board where
            // it was.
            re = std::regex(pattern, std::regex::ECMAScript);
        } catch (const std::regex_error& e) {
            throw py::value_error("run_until_line: not a regular expression: " + pattern);
        }
        const std::size_t from = s_->lines().size();
        std::optional<std::pair<std::string, Picos>> found;
        const Picos end = s_->now() + to_picos(timeout, "timeout");
        bool met = false;
        // Remembers how far the lines were searched. The condition runs at each console byte, and
        // without this it would test the same lines over and over.
        std::size_t next = from;
        {
            py::gil_scoped_release release;
            met = s_->run_until(end, [&] {
                const auto& lines = s_->lines();
                for (; next < lines.size(); ++next) {
                    // A search, not a full match, so the pattern may fit any part of the line. Use
                    // ^ and $ to tie it to the ends.
                    if (std::regex_search(lines[next].first, re)) {
                        // Copied rather than pointed to, since lines_ can grow and move its
                        // elements afterwards.
                        found = lines[next];
                        return true;
                    }
                }
                return false;
            });
        }
        check_fault();
        if (!met || !found) {
            raise(Kind::Timeout, "no screen line matched \"" + printable(pattern) + "\" by " + board::format_time(s_->now()) + " s" +
                                 last_line_note());
        }
        return py::make_tuple(found->first, seconds(found->second));
    }

    // Bytes, not str, because what the firmware sends need not be valid text.
    py::bytes console_bytes() const { return py::bytes(s_->console()); }
    std::vector<std::pair<std::string, double>> lines() const {
        std::vector<std::pair<std::string, double>> v;
        for (const auto& [t, w] : s_->lines()) v.emplace_back(t, seconds(w));
        return v;
    }
    py::object last_line() const {
        // None stands for a console with no screen line so far.
        if (s_->lines().empty()) return py::none();
        const auto& l = s_->lines().back();
        return py::make_tuple(l.first, seconds(l.second));
    }

    void type(const std::string& text, unsigned uart) {
        s_->check_open();
        // Checked here because the session passes the number on unchecked; the message then names
        // the method the user called.
        if (uart > 7) throw py::value_error("type: the board has no UART" + std::to_string(uart) + " (0 to 7)");
        s_->input(text, uart);
    }

    py::bytes uart_bytes(unsigned uart) const {
        if (uart > 7) throw py::value_error("uart: the board has no UART" + std::to_string(uart) + " (0 to 7)");
        return py::bytes(s_->uart_sent(uart));
    }

    // A value in the scenario's forms (a number, {"type": "ramp", ...}), as
    // JSON text.
    static std::string value_json(const py::object& value) {
        // Also used for plain strings, so that quotes and backslashes in them are escaped before
        // they are put into a larger JSON text.
        return py::module_::import("json").attr("dumps")(value).cast<std::string>();
    }

    void set_analog(const std::string& pin, const py::object& volts) {
        s_->check_open();
        board::Scenario sc;
        try {
            // Builds a scenario with a single analog entry, so the value has the same forms and
            // checks as in a scenario file. Pin "PE3" and 1.5 give {"analog": [{"pin": "PE3",
            // "volts": 1.5}]}.
            sc = board::Scenario::parse(R"({"analog": [{"pin": )" + value_json(py::str(pin)) + R"(, "volts": )" +
                                            value_json(volts) + "}]}",
                                        "set_analog");
        } catch (const board::ScenarioError& e) {
            // What was wrong is an argument, not the run's scenario, hence ValueError and not
            // ScenarioError.
            throw py::value_error(e.what());
        }
        s_->board().set_analog(sc.analog.at(0));
    }

    void set_die_temperature(const py::object& celsius) {
        s_->check_open();
        board::Scenario sc;
        try {
            // The same route as set_analog: a one-key scenario is parsed and only its
            // die_temperature is used.
            sc = board::Scenario::parse(R"({"die_temperature": )" + value_json(celsius) + "}", "set_die_temperature");
        } catch (const board::ScenarioError& e) {
            throw py::value_error(e.what());
        }
        s_->board().set_die_temperature(sc.die_temperature);
    }

    void press(const std::string& button, const py::object& at, const py::object& for_) {
        s_->check_open();
        try {
            // The name is tested now because the real press happens later, inside a run, where an
            // unknown name would surface far from the mistake.
            s_->board().press(button, false);  // checks the name
        } catch (const std::out_of_range&) {
            std::string names;
            for (const auto& n : board::button_names(s_->board().wiring())) names += (names.empty() ? "" : ", ") + std::string(n);
            throw py::value_error("press: the board has no button \"" + button + "\" (" + (names.empty() ? "it has none" : names) + ")");
        }
        const Picos when = at.is_none() ? s_->now() : to_picos(at, "press at");
        // A press lasts 100 ms unless told otherwise. With at=2 and for_=0.5 the button goes down
        // at 2 s and up at 2.5 s.
        const Picos hold = for_.is_none() ? board::kPicosPerSecond / 10 : to_picos(for_, "press for");
        // The actions live inside the session they point to, so this raw pointer cannot outlast
        // it. The button's name is copied into each action.
        BoardSession* s = s_.get();
        s_->at(when, [s, button] { s->board().press(button, true); });
        s_->at(when + hold, [s, button] { s->board().press(button, false); });
    }

    void set_sensor(const py::object& altitude, const py::object& temperature) {
        s_->check_open();
        auto& sensor = s_->board().sensor();
        // A value left out keeps what the previous set_sensor call gave, or 0 if there was none;
        // the scenario's own value is not consulted. Both conversions come before either value is
        // stored, so a bad argument changes neither.
        const double m = altitude.is_none() ? altitude_ : altitude.cast<double>();
        const double c = temperature.is_none() ? temperature_ : temperature.cast<double>();
        altitude_ = m;
        temperature_ = c;
        // The pair is encoded as the sensor's raw sample and turned into a scenario, the same path
        // a sample option takes.
        sensor.set_scenario(board::Scenario::from_sample_bytes(board::Altimeter::encode(m, c)));
    }

    py::bytes read(std::uint32_t address, std::size_t n) {
        s_->check_open();
        std::vector<std::uint8_t> out(n);
        // All or nothing: if the range cannot be read, an error is raised and no partial data is
        // returned.
        if (!s_->board().memory().debug_read(address, out.data(), n)) {
            raise(Kind::Error, "read: cannot read " + std::to_string(n) + " bytes at " + hex(address));
        }
        return py::bytes(reinterpret_cast<const char*>(out.data()), out.size());
    }
    void write(std::uint32_t address, const py::bytes& data) {
        s_->check_open();
        const std::string d = data;
        // The processor model is told before memory is changed behind its back, as set_reg does
        // for registers.
        s_->board().cpu().state_changed();
        if (!s_->board().memory().debug_write(address, reinterpret_cast<const std::uint8_t*>(d.data()), d.size())) {
            raise(Kind::Error, "write: cannot write " + std::to_string(d.size()) + " bytes at " + hex(address));
        }
    }
    std::uint32_t read32(std::uint32_t address) {
        const std::string b = read(address, 4);
        // Little-endian: the bytes 78 56 34 12 give 0x12345678. Going through uint8_t stops sign
        // extension, and the last byte is widened to 32 bits unsigned first, because shifting 0x80
        // or more by 24 would not fit an int.
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[0]) | static_cast<std::uint8_t>(b[1]) << 8 |
                                          static_cast<std::uint8_t>(b[2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[3])) << 24);
    }

    std::uint32_t reg(const std::string& name) {
        s_->check_open();
        if (name == "pc" || name == "r15") return s_->board().cpu().pc();
        auto it = register_ids().find(name);
        if (it == register_ids().end()) throw py::value_error("reg: no register \"" + name + "\"");
        return s_->board().cpu().reg(it->second);
    }
    void set_reg(const std::string& name, std::uint32_t value) {
        s_->check_open();
        s_->board().cpu().state_changed();
        if (name == "pc" || name == "r15") {
            s_->board().cpu().set_pc(value);
            return;
        }
        auto it = register_ids().find(name);
        if (it == register_ids().end()) throw py::value_error("set_reg: no register \"" + name + "\"");
        s_->board().cpu().set_reg(it->second, value);
    }
    std::map<std::string, std::uint32_t> registers() {
        std::map<std::string, std::uint32_t> m;
        for (const auto& [name, id] : register_ids()) {
            // r13 and r14 are second names of sp and lr, so they are left out of the listing
            // though reg still accepts them.
            if (name != "r13" && name != "r14") m[name] = s_->board().cpu().reg(id);
        }
        m["pc"] = s_->board().cpu().pc();
        return m;
    }

    std::uint32_t symbol(const std::string& name) const {
        const auto& syms = s_->board().symbols();
        // An exact symbol name is tried first. Otherwise functions are searched by their name
        // without parameters, so "update" finds "update(int)"; the rfind at position 0 is a
        // starts-with test. Of several overloads the first in the list is returned.
        if (auto a = syms.address(name)) return *a;
        for (const auto& f : syms.functions()) {
            if (f.name == name || f.name == name + "()" || f.name.rfind(name + "(", 0) == 0) return f.address;
        }
        throw py::key_error("the image has no symbol \"" + name + "\"");
    }

    bool led(const std::string& colour) const {
        try {
            return s_->board().led(colour);
        } catch (const std::out_of_range&) {
            // The board's C++ exception for an unknown colour is turned into a ValueError, as
            // press does for buttons.
            throw py::value_error("led: no LED \"" + colour + "\" (red, blue, green)");
        }
    }
    bool pin(const std::string& name) {
        // The name is checked before the port is looked up, so gpio gets only letters A to F.
        auto [port, n] = parse_pin(name);
        return s_->board().gpio(port).pin_level(n);
    }
    void drive_pin(const std::string& name, bool level) {
        auto [port, n] = parse_pin(name);
        // Sets the level applied to the pin from outside, whereas pin above reads the level the
        // pin has.
        s_->board().gpio(port).set_input_level(n, level);
    }

    py::bytes save() { const auto v = s_->save(); return py::bytes(reinterpret_cast<const char*>(v.data()), v.size()); }
    void load(const py::bytes& data) {
        // Copies the bytes, and the span passed on points into this copy, which lives until the
        // call returns.
        const std::string d = data;
        s_->load({reinterpret_cast<const std::uint8_t*>(d.data()), d.size()});
    }

    py::object summary() const { return to_python(s_->summary()); }

    std::string coverage() {
        auto* c = s_->coverage();
        // The session has no coverage object unless it was asked to count from the start, so it
        // cannot be switched on later.
        if (c == nullptr) raise(Kind::Error, "coverage: build the Board with coverage=True");
        return c->lcov();
    }
    void write_coverage(const std::string& path) {
        auto* c = s_->coverage();
        if (c == nullptr) raise(Kind::Error, "coverage: build the Board with coverage=True");
        try {
            c->write(path);
        } catch (const board::OutputError& e) {
            raise(Kind::Output, e.what());
        }
    }
    void close() { s_->close(); }
    void reset() { s_->reset(); }
    [[nodiscard]] std::string image() const { return s_->board().image().path(); }

private:
    void run_to(Picos t) {
        {
            // The braces end the release before check_fault, so the GIL is held again by then. The
            // guard also takes it back when an exception leaves the run.
            py::gil_scoped_release release;
            (void)s_->run_until(t);
        }
        check_fault();
    }
    void check_fault() {
        // Each method that runs the board calls this afterwards, which is what turns a fault
        // recorded by run_until into a Python exception.
        if (const auto& f = s_->fault()) raise(Kind::Fault, *f + " (at " + board::format_time(s_->now()) + " s)");
    }
    std::string last_line_note() const {
        // Added to timeout messages, so a failed wait shows how far the firmware had got.
        if (s_->lines().empty()) return "; no screen line yet";
        const auto& l = s_->lines().back();
        return "; last screen line \"" + printable(l.first) + "\" at " + board::format_time(l.second) + " s";
    }
    static std::string printable(const std::string& s) {
        std::string o;
        for (const char ch : s) {
            const auto c = static_cast<unsigned char>(ch);
            // Control characters become escapes, so a newline shows as \x0A and the message stays
            // on one line. Bytes from 0x80 up are passed through unchanged.
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02X", c);
                o += buf;
            } else {
                o += ch;
            }
        }
        return o;
    }
    static std::string hex(std::uint32_t a) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08X", a);
        return buf;
    }
    static std::pair<char, unsigned> parse_pin(const std::string& name) {
        // "PF2", "pf2"
        if (name.size() >= 3 && (name[0] == 'P' || name[0] == 'p') && std::isalpha(static_cast<unsigned char>(name[1]))) {
            const char port = static_cast<char>(std::toupper(static_cast<unsigned char>(name[1])));
            const std::string num = name.substr(2);
            // Accepts one digit, 0 to 7, on ports A to F: "pf2" gives F and 2, while "PB10" and
            // "PG0" are refused.
            if (num.size() == 1 && num[0] >= '0' && num[0] <= '7' && port >= 'A' && port <= 'F') {
                return {port, static_cast<unsigned>(num[0] - '0')};
            }
        }
        throw py::value_error("pin: not a pin name like \"PF2\": \"" + name + "\"");
    }

    std::unique_ptr<BoardSession> s_;
    // The last values given to set_sensor, not readings from the sensor.
    double altitude_ = 0, temperature_ = 0;
};

}  // namespace norvale

PYBIND11_MODULE(norvale, m) {
    using namespace norvale;
    m.doc() = "The norvale board, simulated: run a firmware image in virtual time and watch it from Python.";
    // The base of the module's other exceptions, so catching norvale.Error in Python covers them
    // too.
    g_error = py::exception<Failure>(m, "Error");
    auto sub = [&m](const char* name, py::object base) {
        // PyErr_NewException needs the name in the form module.class and returns a new reference,
        // which steal takes over without counting it twice.
        py::object t = py::reinterpret_steal<py::object>(PyErr_NewException(
            (std::string("norvale.") + name).c_str(), base.ptr(), nullptr));
        m.attr(name) = t;
        return t;
    };
    g_image_error = sub("ImageError", g_error);
    g_scenario_error = sub("ScenarioError", g_error);
    g_output_error = sub("OutputError", g_error);
    g_state_error = sub("StateError", g_error);
    g_fault = sub("FirmwareFault", g_error);
    {
        // A wait that ran out: an assertion as pytest reports it.
        py::tuple bases = py::make_tuple(g_error, py::module_::import("builtins").attr("AssertionError"));
        // Timeout has two bases, so both a handler for norvale.Error and one for AssertionError
        // catch it. PyErr_NewExceptionWithDoc takes them as a tuple.
        py::object t = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc("norvale.Timeout", nullptr, bases.ptr(), nullptr));
        m.attr("Timeout") = t;
        g_timeout = t;
    }

    // Handles Failure only. Another exception rethrown here passes through, and pybind11 offers it
    // to its other translators, which is how value_error and the like still work.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Failure& e) {
            // Indexed by Kind, so this list must keep the order of the enum: Kind::Fault is 5 and
            // picks g_fault. A new kind needs an entry at the matching place.
            const py::object* types[] = {&g_error, &g_image_error, &g_scenario_error, &g_output_error,
                                         &g_state_error, &g_fault, &g_timeout};
            PyErr_SetString(types[static_cast<int>(e.kind)]->ptr(), e.what());
        }
    });

    // The argument for_ carries an underscore because for is a Python keyword. Leaving a with
    // block closes the board, also after an exception, and __exit__ returns None, so that
    // exception goes on to the caller.
    py::class_<PyBoard>(m, "Board")
        .def(py::init<const std::string&, const py::object&, const py::kwargs&>(), py::arg("image"),
             py::arg("scenario") = py::none())
        .def_property_readonly("time", &PyBoard::time, "Virtual time in seconds")
        .def_property_readonly("image", &PyBoard::image)
        .def("run_for", &PyBoard::run_for, py::arg("t"))
        .def("run_until", &PyBoard::run_until, py::arg("t"))
        .def("run_until_text", &PyBoard::run_until_text, py::arg("text"), py::arg("timeout") = 1.0)
        .def("run_until_line", &PyBoard::run_until_line, py::arg("regex"), py::arg("timeout") = 1.0)
        .def_property_readonly("console", &PyBoard::console_bytes)
        .def_property_readonly("lines", &PyBoard::lines)
        .def_property_readonly("last_line", &PyBoard::last_line)
        .def("type", &PyBoard::type, py::arg("text"), py::arg("uart") = 0u)
        .def("uart", &PyBoard::uart_bytes, py::arg("n"))
        .def("set_analog", &PyBoard::set_analog, py::arg("pin"), py::arg("volts"))
        .def("set_die_temperature", &PyBoard::set_die_temperature, py::arg("celsius"))
        .def("press", &PyBoard::press, py::arg("button"), py::arg("at") = py::none(), py::arg("for_") = py::none())
        .def("set_sensor", &PyBoard::set_sensor, py::arg("altitude") = py::none(), py::arg("temperature") = py::none())
        .def("read", &PyBoard::read, py::arg("address"), py::arg("n"))
        .def("read32", &PyBoard::read32, py::arg("address"))
        .def("write", &PyBoard::write, py::arg("address"), py::arg("data"))
        .def("reg", &PyBoard::reg, py::arg("name"))
        .def("set_reg", &PyBoard::set_reg, py::arg("name"), py::arg("value"))
        .def_property_readonly("registers", &PyBoard::registers)
        .def("symbol", &PyBoard::symbol, py::arg("name"))
        .def("led", &PyBoard::led, py::arg("colour"))
        .def("pin", &PyBoard::pin, py::arg("name"))
        .def("drive_pin", &PyBoard::drive_pin, py::arg("name"), py::arg("level"))
        .def("save", &PyBoard::save)
        .def("load", &PyBoard::load, py::arg("state"))
        .def("summary", &PyBoard::summary)
        .def("coverage", &PyBoard::coverage)
        .def("write_coverage", &PyBoard::write_coverage, py::arg("path"))
        .def("reset", &PyBoard::reset)
        .def("close", &PyBoard::close)
        .def("__enter__", [](PyBoard& b) -> PyBoard& { return b; }, py::return_value_policy::reference)
        .def("__exit__", [](PyBoard& b, const py::args&) { b.close(); });
}
