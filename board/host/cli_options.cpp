/*
 * Turns the words of a command line into a checked Options value, and prints the same option table
 * as help, a man page and bash and zsh completion scripts. The table is built once, on first use;
 * a row holds an option's texts and completion kind and a setter that writes into the Options it
 * is handed. parse() looks words up in the table and runs their setters, then checks what no
 * single setter can see: options that exclude or need one another, and the image. The text makers
 * walk the same rows, so a row added to make_table() is parsed and documented together. Setters
 * and parse() report trouble as text, with an empty string for success.
 */
#include "host/cli_options.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "gdb/server.hpp"
#include "host/console.hpp"
#include "insight/insight.hpp"
#include "platform.hpp"
#include "scenario/nearest_name.hpp"
#include "scenario/scenario.hpp"

#ifndef NORVALE_VERSION
// Used when the build defines no version. A definition from the build has to be a string literal,
// because version() returns it as a string_view.
#define NORVALE_VERSION "0"
#endif

namespace board::cli {
namespace {

// Not the one place the name is spelled: the examples, the man page, both completion scripts and
// parse()'s missing-image message write it out themselves, so a new name has to go there too.
constexpr std::string_view kProgram = "norvale-sim";

// Plain text without markup: help_text() wraps it to the terminal's width and man_page() escapes
// it for roff.
constexpr std::string_view kDescription =
    "Runs the norvale firmware image on a simulated board: the microcontroller's core, memory and "
    "peripherals, and the altimeter sensor on its I2C bus, in deterministic virtual time. The console "
    "(UART0) is shown on standard output unless --serial says otherwise. When standard error is a "
    "terminal a status line shows the run's progress; every run ends with one line on standard error "
    "saying how it ended, its virtual and wall time and its main figures (--quiet leaves it out).";

// A command and its explanation, shown as a pair by help_text() and man_page(). The help folds a
// command through wrap(), which reduces a run of blanks to one, so a command must not depend on
// double blanks.
struct Example {
    std::string_view command, what;
};
const Example kExamples[] = {
    {"norvale-sim --seconds 10 norvale.elf", "Ten virtual seconds, the console on this terminal."},
    {"norvale-sim --sample \"FF F6 40 17 40\" --seconds 2 norvale.elf", "A constant raw sample from the sensor."},
    {"norvale-sim --scenario climb.json --summary run.json --seconds 60 norvale.elf > console.txt",
     "A scenario file, the console to a file and a JSON summary."},
    {"norvale-sim --expect-text testtest --expect-line \"value=232500 1235000\" --timeout 2 norvale.elf",
     "A check for CI: exit status 0 when both are met within 2 virtual seconds, 9 when not."},
    {"norvale-sim --gdb 3333 norvale.elf", "Wait for gdb-multiarch (target remote :3333), the core held at reset."},
    {"norvale-sim --seconds 5 --report run.html norvale.elf", "A page of the run to open in a browser."},
    {"norvale-sim --board twin-altimeter --summary run.json --seconds 5 norvale.elf",
     "The image on another board (--board list names them): its second altimeter has its own entry in the summary."},
};

// Documentation of the status codes; parse() reports through Parsed and returns none of them. A
// number in kExitStatus must stay in step with the code that exits with it.
struct ExitStatus {
    int code;
    std::string_view what;
};
const ExitStatus kExitStatus[] = {
    {0, "the run ended normally (its time was up, or it was interrupted)"},
    {1, "an internal error"},
    {2, "a bad option"},
    {3, "a missing, unreadable, foreign or malformed image"},
    {4, "a bad scenario or sample"},
    {5, "the firmware took a fault or an unexpected exception"},
    {6, "the core locked up"},
    {7, "the firmware called a ROM slot the board's ROM does not provide"},
    {8, "an output file or the console could not be opened or written"},
    {9, "an --expect-text or --expect-line was not met before the run ended (--timeout, --seconds or an "
        "interrupt)"},
    {10, "a --fail-text appeared on the console"},
    {11, "the console was silent for the --stall time"},
    {12, "a --load-state or --nvm file is missing (--load-state), damaged, of another format version, or saved with another image or "
         "scenario, or a --save-state file could not be written"},
};

// A positive virtual time as scenario files write times: "2", "0.25", "250 ms", "50us".
std::string positive_time(const std::string& text, Picos& out) {
    // An empty problem means that the text was read and `out` is set; zero is refused as a
    // separate step after that.
    std::string problem = parse_time_text(text, out);
    if (problem.empty() && out == 0) problem = "must be above 0";
    // The examples are added once: a message that already has an "e.g." is left alone. A value
    // that reads as zero gives: must be above 0 (e.g. 2, 0.25, "250 ms").
    if (!problem.empty() && problem.find("e.g.") == std::string::npos) problem += " (e.g. 2, 0.25, \"250 ms\")";
    return problem;
}

using Setter = std::function<std::string(Options&, const std::string&)>;

// Binds a row to a field, not to an object: the pointer to member is captured and the Options
// comes in at parse time. That lets one constant table serve any number of parse() calls.
Setter time_into(Picos Options::*field) {
    return [field](Options& o, const std::string& v) { return positive_time(v, o.*field); };
}
// Refuses an empty value, as in "--vcd=", because parse() later reads an empty string in fields
// such as vcd and save_state_file as "option not given".
Setter text_into(std::string Options::*field) {
    return [field](Options& o, const std::string& v) {
        o.*field = v;
        return v.empty() ? std::string("needs a file name") : std::string();
    };
}
// Accepts an empty value, since has_value() and not the text tells that the option was given.
// "--sample=" therefore still counts as a sensor input in parse().
Setter optional_into(std::optional<std::string> Options::*field) {
    return [field](Options& o, const std::string& v) {
        o.*field = v;
        return std::string();
    };
}
// Ignores its second argument: parse() hands an empty string to a row without a metavar. The
// setter can turn a flag on but not off.
Setter flag_into(bool Options::*field) {
    return [field](Options& o, const std::string&) {
        o.*field = true;
        return std::string();
    };
}

// Fields are given by position: name, metavar, group, help, completion kind, choices, repeatable,
// setter. An empty metavar makes the row a flag. Within a group the help and the man page keep the
// order of the rows. The start of a help text doubles as the zsh menu entry, see brief(), so it
// should make sense up to its first ';', ':' or '('.
std::vector<OptionSpec> make_table() {
    using G = Group;
    using C = Complete;
    std::vector<OptionSpec> t;
    // Run
    {
        // The completion choices come from known_boards(), so a new board is offered without a
        // change here; "list" is added by hand because it is no board.
        std::vector<std::string> names;
        for (const BoardWiring* w : known_boards()) names.emplace_back(w->name);
        names.emplace_back("list");
        t.push_back({"--board", "NAME", G::Run,
                     "The board around the chip: " + board_names() +
                         " (default: evaluation, the evaluation board); list: name each board with what it has, "
                         "and exit",
                     C::Choices, names, false, [](Options& o, const std::string& v) {
                         // Stored before the check so that "list" reaches parse(), which turns it
                         // into What::Boards.
                         o.board = v;
                         if (v == "list" || find_board(v) != nullptr) return std::string();
                         std::vector<std::string> known;
                         for (const BoardWiring* w : known_boards()) known.emplace_back(w->name);
                         // An empty result means that no name is close enough, and the hint is
                         // left out.
                         const std::string near = nearest_name(v, known);
                         return "no such board; the boards are " + board_names() +
                                (near.empty() ? std::string() : " (did you mean " + near + "?)");
                     }});
    }
    t.push_back({"--seconds", "TIME", G::Run,
                 "Virtual run length: seconds, fractions allowed, or with a unit (\"250 ms\"); default: until "
                 "interrupted",
                 C::None, {}, false, time_into(&Options::seconds)});
    t.push_back({"--realtime", "", G::Run, "Pace virtual time to the wall clock", C::None, {}, false,
                 flag_into(&Options::realtime)});
    t.push_back({"--no-fast-forward", "", G::Run,
                 "Run every polling loop turn instead of skipping to the next event (same output, slower)", C::None,
                 {}, false, flag_into(&Options::no_fast_forward)});
    t.push_back({"--on-fault", "stop|continue", G::Run,
                 "stop (default): end the run at a firmware fault; continue: let its handler spin", C::Choices,
                 {"stop", "continue"}, false, [](Options& o, const std::string& v) {
                     // The word itself is kept, so code that reads on_fault compares with these
                     // two spellings.
                     o.on_fault = v;
                     return v == "stop" || v == "continue" ? std::string() : std::string("use stop or continue");
                 }});
    t.push_back({"--stop-on-reset", "", G::Run,
                 "End the run at a system reset (AIRCR.SYSRESETREQ, a watchdog) instead of rebooting the chip and "
                 "going on (exit status 0, the summary's end \"reset request\")",
                 C::None, {}, false, flag_into(&Options::stop_on_reset)});
    t.push_back({"--load-state", "FILE", G::Run,
                 "Start from a state saved by --save-state, with the same image and scenario; the run goes on from "
                 "its time (--seconds stays the run's end time)",
                 C::File, {}, false, text_into(&Options::load_state_file)});
    t.push_back({"--nvm", "FILE", G::Run,
                 "Keep the EEPROM, the flash pages the firmware programs or erases and the hibernation block's "
                 "battery-backed words across runs in FILE (created if missing, written at the end of the run)",
                 C::File, {}, false, text_into(&Options::nvm_file)});
    t.push_back({"--quiet", "", G::Run,
                 "Leave out the status line, the end line and the models' reports of unhandled registers and "
                 "misuse on standard error",
                 C::None, {}, false, flag_into(&Options::quiet)});
    // Inputs
    t.push_back({"--scenario", "FILE", G::Inputs,
                 "Sensor values over time, bus faults, typed input and button presses (JSON, see "
                 "docs/scenario.md)",
                 C::File, {}, false, optional_into(&Options::scenario_file)});
    t.push_back({"--sample", "BYTES", G::Inputs,
                 "A constant raw sample: the five bytes of registers 0x01-0x05, e.g. \"00 7B 80 17 40\"", C::None,
                 {}, false, optional_into(&Options::sample)});
    t.push_back({"--sample-csv", "FILE", G::Inputs,
                 "Altitude and temperature over time from a CSV file with the columns time,altitude,temperature",
                 C::File, {}, false, optional_into(&Options::sample_csv)});
    // The choice "file:" is a prefix offered by the completion scripts; the path is typed after
    // it. Console::valid_target() decides what is accepted, so the list and that function have to
    // agree.
    t.push_back({"--serial", "TARGET", G::Inputs,
                 "The console: stdio (default), pty (prints the terminal's path) or file:PATH", C::Choices,
                 {"stdio", "pty", "file:"}, false, [](Options& o, const std::string& v) {
                     o.serial = v;
                     return Console::valid_target(v) ? std::string() : std::string("use stdio, pty or file:PATH");
                 }});
    t.push_back({"--uart", "N=TARGET", G::Inputs,
                 "UART N (1-7) to the host, as --serial does UART0's: stdio, pty (prints the terminal's path), "
                 "file:PATH (what it sends) or tcp:PORT (a client on 127.0.0.1 gets what it sends and types to it; "
                 "port 0: any free one, printed); its TX and RX in the VCD, its bytes in the summary; repeatable",
                 C::None, {}, true, [](Options& o, const std::string& v) {
                     // Splits at the first '=', so a path may contain more of them: "1=file:a=b"
                     // gives UART 1 and the target "file:a=b".
                     const std::size_t eq = v.find('=');
                     if (eq == std::string::npos) return std::string("use N=TARGET, e.g. 1=tcp:5555");
                     const std::string num = v.substr(0, eq), target = v.substr(eq + 1);
                     unsigned n = 0;
                     // The number must fill the whole text before the '='. "1x" stops short of the
                     // end, "-1" is no unsigned number for from_chars, and 9 is read but lies
                     // above 7; all three end in the same message.
                     const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
                     if (num.empty() || ec != std::errc() || end != num.data() + num.size() || n > 7)
                         return std::string("the board's UARTs are 1 to 7 (UART0 is the console's: --serial)");
                     // Tested apart from the range so that the message can point to the option
                     // that does set UART0.
                     if (n == 0) return std::string("UART0 is the console: give its target with --serial");
                     // Compares numbers, not text, so "1=pty" followed by "01=stdio" is a
                     // duplicate. The row is repeatable, which switches off parse()'s own
                     // duplicate check and leaves this one to do the work.
                     for (const auto& [m, t] : o.uarts)
                         if (m == n) return "UART" + std::to_string(n) + " is given twice";
                     // Comes before the general check so that a forgotten path gets its own
                     // message.
                     if (target == "file:") return std::string("file: needs a path, e.g. 1=file:uart1.txt");
                     if (!Console::valid_port_target(target))
                         return std::string("use N=stdio, N=pty, N=file:PATH or N=tcp:PORT (PORT 0 to 65535)");
                     o.uarts.emplace_back(n, target);
                     return std::string();
                 }});
    // Outputs
    t.push_back({"--summary", "FILE", G::Outputs, "Write a JSON summary of the run to FILE (see docs/summary.md)",
                 C::File, {}, false, text_into(&Options::summary_file)});
    t.push_back({"--console-log", "FILE", G::Outputs,
                 "Write each console line with the virtual time it ended to FILE", C::File, {}, false,
                 text_into(&Options::console_log_file)});
    t.push_back({"--trace-bus", "FILE", G::Outputs, "Write every I2C bus event with its time to FILE", C::File, {},
                 false, text_into(&Options::trace_bus)});
    t.push_back({"--trace-led", "FILE", G::Outputs, "Write the LEDs' level changes with their times to FILE",
                 C::File, {}, false, text_into(&Options::trace_led)});
    t.push_back({"--vcd", "FILE", G::Outputs,
                 "Write SCL, SDA, UART0 TX, TX and RX of each --uart, and the board's LED pins as waveforms (VCD) to "
                 "FILE", C::File, {}, false,
                 text_into(&Options::vcd)});
    t.push_back({"--vcd-ssi", "", G::Outputs,
                 "Add the SSI ports' CLK, FSS, RX and TX to the VCD (scope ssi0: ssi0clk, ssi0fss, ssi0rx, ssi0tx; likewise ssi1-3)",
                 C::None, {}, false, flag_into(&Options::vcd_ssi)});
    t.push_back({"--itm", "FILE", G::Outputs,
                 "Write the bytes the firmware sends through the ITM's stimulus ports to FILE (\"-\": stdout); the "
                 "trace pin's packets are in the VCD as itm.swo",
                 C::File, {}, false, text_into(&Options::itm)});
    t.push_back({"--vcd-from", "TIME", G::Outputs,
                 "Start the VCD at this virtual time (\"1.5\", \"200 ms\"), the levels dumped there", C::None, {},
                 false, [](Options& o, const std::string& v) {
                     // Records that a limit was given, whatever its value, so that parse() can ask
                     // for --vcd. The time goes through parse_time_text() and not positive_time(),
                     // because 0 is a sensible start for a waveform.
                     o.vcd_window = true;
                     return parse_time_text(v, o.vcd_from);
                 }});
    t.push_back({"--vcd-until", "TIME", G::Outputs, "End the VCD at this virtual time", C::None, {}, false,
                 [](Options& o, const std::string& v) {
                     // Shares the flag with --vcd-from. Whether the two times are in order is left
                     // to parse(), since the options may come in either order.
                     o.vcd_window = true;
                     return parse_time_text(v, o.vcd_until);
                 }});
    t.push_back({"--save-state", "FILE", G::Outputs,
                 "Write the whole board's state to FILE at the --at time, or at the end of the run (see "
                 "docs/state.md)",
                 C::File, {}, false, text_into(&Options::save_state_file)});
    // Zero is refused by time_into(). parse() takes any save_at other than kNever as a sign that
    // this option was given.
    t.push_back({"--at", "TIME", G::Outputs, "Virtual time of --save-state (the run goes on after it)", C::None, {},
                 false, time_into(&Options::save_at)});
    // Checks
    t.push_back({"--expect-text", "TEXT", G::Checks,
                 "TEXT must appear on the console (its bytes as sent); repeatable, met in order; the run ends when "
                 "the last is met",
                 C::None, {}, true, [](Options& o, const std::string& v) {
                     // false marks plain text and true, in --expect-line, a regular expression.
                     // Both kinds go into one list because they are met in the order of the
                     // command line; two lists would lose the order between them.
                     o.expectations.emplace_back(false, v);
                     return std::string();
                 }});
    t.push_back({"--expect-line", "REGEX", G::Checks,
                 "REGEX must match a screen line (the text between cursor homes or up to a newline); repeatable, in "
                 "order with --expect-text",
                 C::None, {}, true, [](Options& o, const std::string& v) {
                     o.expectations.emplace_back(true, v);
                     return std::string();
                 }});
    t.push_back({"--fail-text", "TEXT", G::Checks, "TEXT on the console ends the run as a failure; repeatable",
                 C::None, {}, true, [](Options& o, const std::string& v) {
                     // A list apart from the expectations, as a failing text has no place in their
                     // order.
                     o.fail_texts.push_back(v);
                     return std::string();
                 }});
    t.push_back({"--junit", "FILE", G::Checks,
                 "Write a JUnit XML report to FILE: one test case per --expect-text, --expect-line and --fail-text, "
                 "a failure with the virtual time and the console's last lines",
                 C::File, {}, false, text_into(&Options::junit_file)});
    t.push_back({"--timeout", "TIME", G::Checks, "Virtual time by which the expectations must be met", C::None, {},
                 false, time_into(&Options::timeout)});
    t.push_back({"--stall", "TIME", G::Checks,
                 "End the run when the console has been silent this long (virtual time)", C::None, {}, false,
                 time_into(&Options::stall)});
    // Debugging
    t.push_back({"--gdb", "[HOST:]PORT", G::Debugging,
                 "Serve a debugger (gdb remote protocol) on PORT, on 127.0.0.1 unless HOST is given (port 0: any "
                 "free one); the core is held at reset until the debugger resumes it (see docs/debugging.md)",
                 C::None, {}, false, [](Options& o, const std::string& v) {
                     // The address is parsed here to check its form, and the text is what gets
                     // stored. A gdb field that is not empty is also how parse() knows that a
                     // debugger was asked for.
                     o.gdb = v;
                     return gdb::parse_address(v) ? std::string() : std::string("use [HOST:]PORT");
                 }});
    t.push_back({"--no-comparator-limits", "", G::Debugging,
                 "With --gdb: take any number of hardware breakpoints and watchpoints (the chip's core has 6 "
                 "instruction and 4 data comparators; the server refuses more unless this is given)",
                 C::None, {}, false, flag_into(&Options::no_comparator_limits)});
    t.push_back({"--semihosting", "", G::Debugging,
                 "Serve the firmware's semihosting calls (BKPT 0xAB): output on stdout/stderr, clocks in virtual "
                 "time, SYS_EXIT's status as the exit status",
                 C::None, {}, false, flag_into(&Options::semihosting)});
    // Insight
    t.push_back({"--profile", "FILE", G::Insight,
                 "Write the cycle profile to FILE as folded stacks (for flame-graph tools); the top functions on "
                 "standard error",
                 C::File, {}, false, text_into(&Options::profile_file)});
    t.push_back({"--report", "FILE.html", G::Insight,
                 "Write a page of the run to FILE.html: the sensor's signal against the printed values, timelines, "
                 "interrupt timing, top functions, the summary (one file, opens offline)",
                 C::File, {}, false, text_into(&Options::report_file)});
    t.push_back({"--coverage", "FILE.info", G::Insight,
                 "Write the firmware's coverage in this run to FILE.info (an lcov tracefile: lines, functions, "
                 "branches of the image and the ROM; lcov -a merges runs, genhtml renders them; not with --gdb, whose "
                 "reverse execution would count code twice)",
                 C::File, {}, false, text_into(&Options::coverage_file)});
    t.push_back({"--trace-exec", "FILE", G::Insight,
                 "Write every executed instruction (time, cycle, pc, function, disassembly, file:line) to FILE",
                 C::File, {}, false, text_into(&Options::trace_exec)});
    t.push_back({"--trace-exec-range", "FROM:TO", G::Insight,
                 "Limit --trace-exec to the virtual seconds FROM to TO, e.g. 0.5:0.51", C::None, {}, false,
                 [](Options& o, const std::string& v) {
                     // The parsed range is stored at once; when it is empty the setter returns a
                     // message and parse() stops, so an empty trace_range after a successful parse
                     // means that no range was given.
                     o.trace_range = insight::parse_time_range(v);
                     return o.trace_range ? std::string() : std::string("use FROM:TO in seconds, FROM < TO");
                 }});
    t.push_back({"--trace-exec-last", "N", G::Insight,
                 "Keep the last N executed instructions and print them when the run ends", C::None, {}, false,
                 [](Options& o, const std::string& v) {
                     std::size_t n = 0;
                     const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
                     // Three ways to fail: no digits or a number too large for size_t (ec),
                     // something after the digits as in "5k" (end), and a count outside 1 to
                     // 10000000.
                     if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 10'000'000)
                         return std::string("use a count from 1 to 10000000");
                     o.trace_last = n;
                     return std::string();
                 }});
    // Info
    t.push_back({"--help", "", G::Info, "Show this help and exit (also -h)"});
    // Neither this row nor --help has a setter. They are here for the help, the man page, the
    // completions and the spelling hints; parse() looks for both words before it uses the table.
    t.push_back({"--version", "", G::Info, "Show the version and the source revision and exit"});
    return t;
}

// The length limit of 60 matters to parse(), which searches a setter's message for exactly this
// form of the value to avoid showing it twice.
std::string in_quotes(const std::string& v) { return quote_for_message(v, 60); }

// Words of `text` in lines of at most `width` columns, each after `indent`
// blanks (the first line after `first` instead, when given).
std::string wrap(std::string_view text, std::size_t indent, std::size_t width, std::size_t first_used) {
    std::string out, line;
    // The caller has already written first_used columns of the first line, so they are counted
    // here but no blanks are added for them.
    std::size_t used = first_used;
    std::size_t pos = 0;
    bool first_word = true;
    while (pos < text.size()) {
        while (pos < text.size() && text[pos] == ' ') ++pos;
        // Reached when the text ends in blanks; without it an empty word would be added after a
        // separating blank.
        if (pos >= text.size()) break;
        std::size_t end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view word = text.substr(pos, end - pos);
        // The 1 is the blank before the word. With width 20 and 15 columns used, a word of 4 just
        // fits (15 + 1 + 4 = 20) and a word of 5 starts a new line. Words are not split, so one
        // that is longer than the line runs past the width, and the first word stays where it is
        // whatever its length.
        if (!first_word && used + 1 + word.size() > width) {
            out += '\n';
            out += std::string(indent, ' ');
            used = indent;
        } else if (!first_word) {
            out += ' ';
            ++used;
        }
        out += word;
        used += word.size();
        first_word = false;
        pos = end;
    }
    return out;
}

// Gives "--seconds TIME" for an option with a value and the bare name for a flag. Used in the help
// and in parse()'s message about a missing value.
std::string option_head(const OptionSpec& s) {
    std::string head = s.name;
    if (!s.metavar.empty()) head += " " + s.metavar;
    return head;
}

// roff: text with its backslashes, hyphens and leading dots made literal.
std::string roff(std::string_view text) {
    // A bare '-' may be set as a typographic hyphen, which breaks searching for an option in the
    // page or copying it; "\-" avoids that. A backslash would start an escape sequence, hence
    // "\e".
    std::string out;
    for (const char c : text) {
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    // A line that starts with '.' or an apostrophe is a roff request and would vanish from the
    // page; "\&" prints nothing but moves the character off the first column, so ".5" becomes
    // "\&.5". The start of the text is all that is looked at, so table texts must not contain
    // newlines.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// A short help for a shell's menu: the help up to its first ';' or ':'.
std::string brief(const OptionSpec& s) {
    // An opening parenthesis ends it as well. --vcd-from's help is cut before its examples and,
    // once the blank is removed, reads "Start the VCD at this virtual time". Without any of the
    // three characters the whole help is used.
    std::string b = s.help.substr(0, s.help.find_first_of(";:("));
    while (!b.empty() && b.back() == ' ') b.pop_back();
    return b;
}

}  // namespace

// Built on the first call and kept for the rest of the program, so known_boards() is not called
// during static initialisation, and the row pointers used by parse() stay valid.
const std::vector<OptionSpec>& option_table() {
    static const std::vector<OptionSpec> table = make_table();
    return table;
}

// Has no default case, so a compiler that warns about unhandled enumerators points here when a
// group is added. A new group also has to join the lists in help_text() and man_page(), or its
// options are parsed and completed but missing from both texts.
std::string_view group_title(Group g) {
    switch (g) {
    case Group::Run: return "Run";
    case Group::Inputs: return "Inputs";
    case Group::Outputs: return "Outputs";
    case Group::Checks: return "Checks";
    case Group::Debugging: return "Debugging";
    case Group::Insight: return "Insight";
    case Group::Info: return "Information";
    }
    return "";
}

std::string_view version() { return NORVALE_VERSION; }

std::string version_text() {
    return std::string(kProgram) + " " + std::string(version()) + " (source revision " + std::string(revision()) + ")";
}

// Expects the arguments without the program's own name, which would be taken for an image. The
// first problem ends the parse; the options set up to then stay in the result, so look at `what`
// before using them. The order is: help and version, the words one by one, combinations of
// options, the image.
Parsed parse(const std::vector<std::string>& args) {
    Parsed p;
    const auto& table = option_table();
    // Names must match in full; abbreviations are not accepted. The pointer leads into the static
    // table.
    const auto find = [&](std::string_view name) -> const OptionSpec* {
        for (const auto& s : table)
            if (s.name == name) return &s;
        return nullptr;
    };
    // Fills in p and returns a copy of it, so that a check can be written as a single return
    // statement.
    const auto error = [&p](std::string message) {
        p.what = Parsed::What::Error;
        p.error = std::move(message);
        return p;
    };
    // --help and --version win wherever they stand.
    for (const auto& a : args) {
        // This pass looks at bare words and does not know which of them are values: "--expect-text
        // --help" shows the help, while "--expect-text=--help" waits for that text. Words after
        // "--" are names of images and are not looked at.
        if (a == "--") break;
        if (a == "--help" || a == "-h") {
            p.what = Parsed::What::Help;
            return p;
        }
    }
    // A second pass, so that help wins over version when both are given, in either order.
    for (const auto& a : args) {
        if (a == "--") break;
        if (a == "--version") {
            p.what = Parsed::What::Version;
            return p;
        }
    }
    std::vector<std::string> images;
    std::set<std::string> seen;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An empty word and a lone "-" count as images too, not as options. Images are collected
        // here and judged at the end, so that a mistake in an option is reported first.
        if (options_done || a.size() < 2 || a[0] != '-') {
            images.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        // Without a '=' eq is npos and substr() takes the whole word. "--uart=1=pty" gives the
        // name "--uart" and, further down, the value "1=pty".
        const std::size_t eq = a.find('=');
        const std::string name = a.substr(0, eq);
        const OptionSpec* s = find(name);
        if (s == nullptr) {
            std::vector<std::string> names;
            for (const auto& o : table) names.push_back(o.name);
            const std::string near = nearest_name(name, names);
            return error("unknown option " + quote_for_message(name, 60) +
                         (near.empty() ? "" : "; did you mean " + near + "?"));
        }
        // Repeatable options stop at the first condition and are never put into `seen`. For the
        // others insert() reports false the second time, even when the two values are equal.
        if (!s->repeatable && !seen.insert(s->name).second) return error(s->name + " is given twice");
        std::string value;
        if (s->metavar.empty()) {
            // "--quiet=1" is refused, because dropping the value would make "--quiet=0" turn the
            // flag on.
            if (eq != std::string::npos) return error(s->name + " is a flag and takes no value: " + in_quotes(a));
        } else if (eq != std::string::npos) {
            // May be empty, which is for the setter to judge, and may look like an option: this
            // form is the way to pass a value such as "--gdb" as text.
            value = a.substr(eq + 1);
        } else {
            // The next word is the value, unless it is another option.
            if (i + 1 >= args.size() || find(args[i + 1].substr(0, args[i + 1].find('='))) != nullptr)
                return error(s->name + " needs a value: " + option_head(*s));
            // Takes the following word and moves the loop past it. What stops this is a word that
            // names an option of the table, so "--seconds --quiet" reports a missing value, while
            // "--itm -" and a file name that starts with a dash go through.
            value = args[++i];
        }
        // Calling an empty std::function would throw. --help gets this far when the early pass
        // stopped at a "--" that is really a value, as in "--sample -- --help".
        if (!s->set) return error(s->name + " stands alone");
        const std::string problem = s->set(p.options, value);
        if (!problem.empty()) {
            // Some messages quote the value already and others do not. It is added when missing:
            // "--on-fault spin" gives the option's name, the quoted value and "use stop or
            // continue".
            const std::string shown = in_quotes(value);
            return error(s->name + (problem.find(shown) != std::string::npos ? "" : " " + shown) + ": " + problem);
        }
    }
    Options& o = p.options;
    // Comes before the combination checks and the image check, so "--board list" works without an
    // image. A bad option on the same line is still an error.
    if (o.board == "list") {
        p.what = Parsed::What::Boards;
        return p;
    }
    // Counts the options given, not those with text in them. At most one may be set, since any of
    // them replaces the sensor input as a whole.
    const int inputs = int(o.scenario_file.has_value()) + int(o.sample.has_value()) + int(o.sample_csv.has_value());
    if (inputs > 1) {
        std::string given;
        for (const auto& [set, name] : {std::pair{o.scenario_file.has_value(), "--scenario"},
                                        std::pair{o.sample.has_value(), "--sample"},
                                        std::pair{o.sample_csv.has_value(), "--sample-csv"}}) {
            if (set) given += std::string(given.empty() ? "" : " and ") + name;
        }
        return error(given + " each give the whole sensor input: use one of them");
    }
    // Each host side once: standard output, a file, a TCP port.
    {
        // The console is entry 0, ahead of the UARTs in the order given; the hint below relies on
        // that position.
        std::vector<std::pair<std::string, std::string>> targets = {{"the console (--serial)", o.serial}};
        for (const auto& [n, t] : o.uarts) targets.emplace_back("UART" + std::to_string(n), t);
        for (std::size_t i = 0; i < targets.size(); ++i) {
            for (std::size_t j = i + 1; j < targets.size(); ++j) {
                const std::string& t = targets[j].second;
                // "pty" and "tcp:0" may be used more than once: both ask for something new each
                // time, a terminal of its own or any free port. Other equal targets, such as
                // "tcp:5555" twice, collide.
                if (t != targets[i].second || t == "pty" || t == "tcp:0") continue;
                std::string what = t == "stdio" ? "standard input and output" : in_quotes(t);
                // The console is on stdio by default, so "--uart 1=stdio" alone leads here without
                // --serial having been typed. The hint names the option that resolves it.
                std::string hint = i == 0 && t == "stdio" ? " (give --serial another target)" : "";
                return error(targets[i].first + " and " + targets[j].first + " both go to " + what + hint);
            }
        }
    }
    // Tests vcd_window and not the times, as a limit of 0 could not be told from one that was not
    // given.
    if (o.vcd_window && o.vcd.empty()) return error("--vcd-from and --vcd-until need --vcd");
    if (o.vcd_ssi && o.vcd.empty()) return error("--vcd-ssi needs --vcd");
    // Runs even when neither limit was given, so the defaults of the two fields must pass it too.
    // Equal times are accepted.
    if (o.vcd_until < o.vcd_from) return error("--vcd-until must not be before --vcd-from");
    if (o.save_at != kNever && o.save_state_file.empty()) return error("--at needs --save-state");
    if (o.trace_range && o.trace_exec.empty()) return error("--trace-exec-range needs --trace-exec");
    if (o.no_comparator_limits && o.gdb.empty()) return error("--no-comparator-limits needs --gdb");
    if (!o.coverage_file.empty() && !o.gdb.empty()) return error("--coverage does not go with --gdb: the debugger's reverse steps and continues run the firmware "
                     "forward again from an earlier snapshot, which would count the same code more than once");
    // The image last: options are found out first.
    if (images.empty()) return error("no firmware image given (usage: norvale-sim [OPTIONS] IMAGE.elf)");
    // A value with blanks that was not quoted often ends up here: "--sample 00 7B 80 17 40
    // norvale.elf" takes "00" as the sample and the rest as images, and the message shows the
    // first two, 7B and 80.
    if (images.size() > 1) {
        return error("one firmware image only, not " + in_quotes(images[0]) + " and " + in_quotes(images[1]));
    }
    o.image = images.front();
    return p;
}

std::string boards_text(std::size_t width) {
    constexpr std::size_t kColumn = 18;
    std::string out;
    for (const BoardWiring* w : known_boards()) {
        // Compares addresses, not names, so board_wiring() has to return the very object that is
        // in the list.
        std::string line = std::string(w->name) + (w == &board_wiring() ? " (default)" : "");
        // Keeps at least two blanks before the description. "twin-altimeter" has 14 characters and
        // is padded with 4 to reach column 18; "evaluation (default)" has 20, so its description
        // starts on the next line.
        if (line.size() + 2 > kColumn) {
            out += line + "\n" + std::string(kColumn, ' ');
        } else {
            out += line + std::string(kColumn - line.size(), ' ');
        }
        out += wrap(w->description, kColumn, width, kColumn) + "\n";
    }
    return out;
}

std::string help_text(std::size_t width) {
    constexpr std::size_t kColumn = 26;
    std::string out = "Usage: " + std::string(kProgram) + " [OPTIONS] IMAGE.elf\n\n";
    out += wrap(kDescription, 0, width, 0) + "\n";
    // The sections follow this list and the table is walked once for each of them, so rows of a
    // group need not stand together in make_table().
    for (const Group g : {Group::Run, Group::Inputs, Group::Outputs, Group::Checks, Group::Debugging, Group::Insight,
                          Group::Info}) {
        out += "\n" + std::string(group_title(g)) + ":\n";
        for (const auto& s : option_table()) {
            if (s.group != g) continue;
            std::string line = "  " + option_head(s);
            // The same layout as in boards_text(). "  --seconds TIME" has 16 characters and gets
            // 10 blanks; "  --on-fault stop|continue" has 26, which leaves no gap, so its help
            // moves to the next line.
            if (line.size() + 2 > kColumn) {
                out += line + "\n" + std::string(kColumn, ' ');
            } else {
                out += line + std::string(kColumn - line.size(), ' ');
            }
            out += wrap(s.help, kColumn, width, kColumn) + "\n";
        }
    }
    out += "\nExamples:\n";
    for (const auto& e : kExamples) {
        // A long command goes on over lines ending in a backslash, as a shell takes it.
        std::string command = "  " + wrap(e.command, 6, width - 2, 2);
        // wrap() was given width - 2 to leave room for the " \" put in here. The insertion moves
        // the newline to at + 2, so the search goes on at at + 3; from an earlier position it
        // would find the same newline again and never end.
        for (std::size_t at = command.find('\n'); at != std::string::npos; at = command.find('\n', at + 3))
            command.insert(at, " \\");
        out += command + "\n";
        out += "      " + wrap(e.what, 6, width, 6) + "\n";
    }
    out += "\nExit status:\n";
    for (const auto& e : kExitStatus) {
        std::string code = "  " + std::to_string(e.code);
        // Two blanks, the code and padding to column 6. Codes of up to three digits keep a gap;
        // with five the subtraction would wrap around.
        code += std::string(6 - code.size(), ' ');
        out += code + wrap(e.what, 6, width, 6) + "\n";
    }
    return out;
}

std::string man_page() {
    std::string out;
    // The .nh request turns off hyphenation, so long words and option names are not split at the
    // end of a line.
    out += ".TH NORVALE-SIM 1 \"\" \"norvale " + std::string(version()) + "\" \"User Commands\"\n.nh\n";
    // The form "name \- description" is what whatis and apropos read from a page, so it has to
    // stay on one line.
    out += ".SH NAME\nnorvale\\-sim \\- run the norvale firmware image on a simulated board\n";
    out += ".SH SYNOPSIS\n.B norvale\\-sim\n[\\fIOPTIONS\\fR] \\fIIMAGE.elf\\fR\n";
    // Table texts go through roff(), but the markup around them must not: its backslashes would be
    // printed instead of changing the font.
    out += ".SH DESCRIPTION\n" + roff(kDescription) + "\n";
    out += ".SH OPTIONS\n";
    for (const Group g : {Group::Run, Group::Inputs, Group::Outputs, Group::Checks, Group::Debugging, Group::Insight,
                          Group::Info}) {
        out += ".SS " + std::string(group_title(g)) + "\n";
        for (const auto& s : option_table()) {
            if (s.group != g) continue;
            // After .TP the next line is the tag and the one after it the indented text, so the
            // newline before the help is needed. --seconds gives the tag "\fB\-\-seconds\fR
            // \fITIME\fR".
            out += ".TP\n\\fB" + roff(s.name) + "\\fR";
            if (!s.metavar.empty()) out += " \\fI" + roff(s.metavar) + "\\fR";
            out += "\n" + roff(s.help) + "\n";
        }
    }
    out += ".SH EXAMPLES\n";
    for (const auto& e : kExamples) {
        out += ".TP\n\\fB" + roff(e.command) + "\\fR\n" + roff(e.what) + "\n";
    }
    out += ".SH EXIT STATUS\n";
    for (const auto& e : kExitStatus) out += ".TP\n.B " + std::to_string(e.code) + "\n" + roff(e.what) + "\n";
    // .BR alternates bold and roman, so the program's name is bold and its section number is not.
    out += ".SH SEE ALSO\n.BR gdb\\-multiarch (1);\nthe project's README.md and docs/ (scenario.md, summary.md, "
           "state.md, debugging.md), installed with the program.\n";
    return out;
}

std::string bash_completion() {
    // `words` gets all option names. `files` and `values` become patterns of a shell case, joined
    // by '|', while `choices` collects finished case branches because their word lists differ.
    std::string words, files, choices, values;
    for (const auto& s : option_table()) {
        words += (words.empty() ? "" : " ") + s.name;
        // A flag takes no value, so it needs no branch: after it the script goes on to complete
        // options or the image.
        if (s.metavar.empty()) continue;
        if (s.complete == Complete::File) {
            files += (files.empty() ? "" : "|") + s.name;
        } else if (s.complete == Complete::Choices) {
            std::string list;
            for (const auto& c : s.choices) list += (list.empty() ? "" : " ") + c;
            // For --on-fault this gives a branch that runs compgen -W "stop continue", limited to
            // the words that begin with what has been typed.
            choices += "    " + s.name + ") COMPREPLY=($(compgen -W \"" + list + "\" -- \"$cur\")); return ;;\n";
        } else {
            values += (values.empty() ? "" : "|") + s.name;
        }
    }
    std::string out = "# bash completion for norvale-sim\n_norvale_sim() {\n";
    out += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
    out += "    case \"$prev\" in\n";
    // The table must keep at least one option of this kind, and one for the `values` branch below:
    // an empty pattern is a syntax error that would spoil the whole script.
    out += "    " + files + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
    out += choices;
    // Offers nothing after an option with a free value; without the return the script would
    // suggest images where a time or a text belongs.
    out += "    " + values + ") COMPREPLY=(); return ;;\n";
    out += "    esac\n";
    out += "    if [[ \"$cur\" == -* ]]; then\n";
    out += "        COMPREPLY=($(compgen -W \"" + words + "\" -- \"$cur\"))\n";
    out += "    else\n";
    // -X with a leading '!' removes the names that do not match, which leaves the .elf files.
    // Directories are added so that the user can descend into them.
    out += "        COMPREPLY=($(compgen -f -X '!*.elf' -- \"$cur\") $(compgen -d -- \"$cur\"))\n";
    out += "    fi\n}\n";
    // With -o filenames bash treats the results as file names, adding a slash to directories and
    // quoting blanks.
    out += "complete -o filenames -F _norvale_sim norvale-sim\n";
    return out;
}

std::string zsh_completion() {
    const auto esc = [](std::string_view text) {
        std::string out;
        for (const char c : text) {
            // These characters separate the parts of an _arguments entry. The metavar
            // "[HOST:]PORT" becomes "\[HOST\:\]PORT"; unescaped, its colon would end the message
            // early.
            if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
            if (c == '\'') {
                // Entries stand in single quotes, where a backslash does not escape. The sequence
                // closes the quotes, adds an escaped apostrophe and opens them again; `continue`
                // keeps the apostrophe from being added a second time.
                out += "'\\''";
                continue;
            }
            out += c;
        }
        return out;
    };
    // The #compdef tag must be the first line, as zsh's completion system looks for it there.
    std::string out = "#compdef norvale-sim\n# zsh completion for norvale-sim\n_arguments -s \\\n";
    for (const auto& s : option_table()) {
        // The leading "*" lets zsh offer the option again after it has been used, in line with
        // parse(), which refuses a second use of the others.
        std::string entry = std::string(s.repeatable ? "*" : "") + s.name + "[" + esc(brief(s)) + "]";
        if (!s.metavar.empty()) {
            entry += ":" + esc(s.metavar) + ":";
            if (s.complete == Complete::File) {
                entry += "_files";
            } else if (s.complete == Complete::Choices) {
                std::string list;
                for (const auto& c : s.choices) list += (list.empty() ? "" : " ") + c;
                entry += "(" + list + ")";
            } else {
                // A single blank as the action makes zsh show the message and offer no matches.
                entry += " ";
            }
        }
        out += "  '" + entry + "' \\\n";
    }
    // The one positional argument. It ends the command, so unlike the entries above it has no
    // trailing backslash.
    out += "  ':firmware image:_files -g \"*.elf\"'\n";
    return out;
}

}  // namespace board::cli
