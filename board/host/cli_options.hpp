// norvale-sim's command line: one table of every option (its group,
// metavariable and help) from which the parser, --help, the man page and the
// shell completions are all made.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"

namespace board::cli {

// Everything the command line says about a run.
struct Options {
    std::string image;
    std::string board = "evaluation";  // --board: a known board's name
    Picos seconds = 0;  // 0: until interrupted
    std::optional<std::string> scenario_file, sample, sample_csv;
    std::string serial = "stdio";
    // --uart N=TARGET: the other UARTs (1-7) and where each goes, in the order given.
    std::vector<std::pair<unsigned, std::string>> uarts;
    std::string trace_bus, trace_led, vcd;
    std::string itm;  // the ITM's stimulus bytes: a file, "-" for stdout
    bool no_comparator_limits = false;
    Picos vcd_from = 0, vcd_until = kNever;
    bool vcd_window = false;
    bool vcd_ssi = false;
    std::string summary_file, profile_file, trace_exec, report_file, console_log_file;
    std::string coverage_file, junit_file;
    std::optional<std::pair<Picos, Picos>> trace_range;
    std::size_t trace_last = 0;
    bool no_fast_forward = false, realtime = false, quiet = false, semihosting = false;
    std::string gdb;
    std::string on_fault = "stop";
    bool stop_on_reset = false;
    // --expect-text (false) and --expect-line (true) in the order given.
    std::vector<std::pair<bool, std::string>> expectations;
    std::vector<std::string> fail_texts;
    Picos timeout = 0, stall = 0;
    std::string save_state_file, load_state_file;
    std::string nvm_file;
    Picos save_at = kNever;
};

enum class Group { Run, Inputs, Outputs, Checks, Debugging, Insight, Info };

// What a shell may offer for an option's value.
enum class Complete { None, File, Choices };

struct OptionSpec {
    std::string name;     // "--seconds"
    std::string metavar;  // "TIME"; empty for a flag
    Group group;
    std::string help;
    Complete complete = Complete::None;
    std::vector<std::string> choices = {};
    bool repeatable = false;
    // Takes the value into the options; returns what is wrong with it, or "".
    std::function<std::string(Options&, const std::string&)> set = {};
};

[[nodiscard]] const std::vector<OptionSpec>& option_table();
[[nodiscard]] std::string_view group_title(Group g);

struct Parsed {
    enum class What { Run, Help, Version, Boards, Error } what = What::Run;
    std::string error;  // one line, without the program's name
    Options options;
};

// Reads the arguments (without the program's name). Every option is checked
// before the image is: a mistyped option is named as such, with the nearest
// known one.
[[nodiscard]] Parsed parse(const std::vector<std::string>& args);

// The program's version and the source revision it was built from.
[[nodiscard]] std::string_view version();
[[nodiscard]] std::string_view revision();
[[nodiscard]] std::string version_text();

// --board list: each known board's name and what it is.
[[nodiscard]] std::string boards_text(std::size_t width = 80);
// --help, wrapped at `width` columns.
[[nodiscard]] std::string help_text(std::size_t width = 80);
// The same, as a man page (roff) and as bash and zsh completion scripts.
[[nodiscard]] std::string man_page();
[[nodiscard]] std::string bash_completion();
[[nodiscard]] std::string zsh_completion();

}  // namespace board::cli
