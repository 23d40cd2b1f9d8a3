// The command line as its user meets it: the help text, the errors for what
// was mistyped, and the man page and completions made from the same table.
#include "host/cli_options.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace board::cli {
namespace {

// Holds parse() and the text generators to literal strings and to the rows of option_table(). The
// help and documentation tests walk that table, so an option added there is looked for in the
// help, the man page and both completions with no change here. The parsing tests hand over word
// lists through parse_words and compare the outcome, the error or the filled options. Text that
// must be judged line by line goes through lines_of first. The tests share no state and can run in
// any order.
Parsed parse_words(std::vector<std::string> words) { return parse(words); }

// A final newline adds no empty last element, but blank lines inside the text are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(CliHelp, ReadsInEightyColumnsUsageFirstGroupsThenExamplesAndExitStatus) {
    const std::string help = help_text();
    const auto lines = lines_of(help);
    // size() counts bytes, so a character outside ASCII would use up more than one of the 80.
    for (const auto& l : lines) EXPECT_LE(l.size(), 80u) << l;
    EXPECT_EQ(lines.front(), "Usage: norvale-sim [OPTIONS] IMAGE.elf");
    std::size_t at = 0;
    for (const char* heading : {"Run:", "Inputs:", "Outputs:", "Checks:", "Debugging:", "Insight:", "Information:",
                                "Examples:", "Exit status:"}) {
        // The newline on both sides makes the heading match only as a whole line, not as a word
        // within some option's help.
        const std::size_t found = help.find(std::string("\n") + heading + "\n");
        // This has to stop the test: npos is the largest size_t, so it would pass the order check
        // below and, once stored in `at`, fail each later heading.
        ASSERT_NE(found, std::string::npos) << heading;
        EXPECT_GT(found, at) << heading << " out of order";
        at = found;
    }
    // Every option is there, with the metavariable its value is.
    for (const auto& s : option_table()) {
        // For an option with a value this looks for, say, "  --seconds TIME"; a flag has an empty
        // metavar, so only its name is looked for.
        EXPECT_NE(help.find("  " + s.name + (s.metavar.empty() ? "" : " " + s.metavar)), std::string::npos) << s.name;
        if (s.complete == Complete::File) {
            // rfind with position 0 is a prefix test: the metavar may go on after FILE but must
            // begin with it.
            EXPECT_EQ(s.metavar.rfind("FILE", 0), 0u) << s.name;
        }
    }
    EXPECT_NE(help.find("--seconds TIME"), std::string::npos);
    EXPECT_NE(help.find("--gdb [HOST:]PORT"), std::string::npos);
    EXPECT_NE(help.find("\n  12  "), std::string::npos) << "the exit status list ends with 12";
}

TEST(CliParse, MistakesAreNamedPlainlyWithTheNearestOption) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the whole error
    };
    // The messages are compared whole, so a change of wording in the parser must be made here too.
    // Among the rows, "--seconds --quiet" shows that a following option is not swallowed as the
    // value, and "--frobnicate" that no suggestion is made when no known name is close.
    const Case cases[] = {
        {{"--secnds", "5", "fw.elf"}, "unknown option \"--secnds\"; did you mean --seconds?"},
        {{"fw.elf", "--sumary", "s.json"}, "unknown option \"--sumary\"; did you mean --summary?"},
        {{"--expect-txt", "x", "fw.elf"}, "unknown option \"--expect-txt\"; did you mean --expect-text?"},
        {{"--trace-exec-lst", "4", "fw.elf"}, "unknown option \"--trace-exec-lst\"; did you mean --trace-exec-last?"},
        {{"--frobnicate", "fw.elf"}, "unknown option \"--frobnicate\""},
        {{"--quiet=yes", "fw.elf"}, "--quiet is a flag and takes no value: \"--quiet=yes\""},
        {{"--realtime=1", "fw.elf"}, "--realtime is a flag and takes no value: \"--realtime=1\""},
        {{"fw.elf", "--seconds"}, "--seconds needs a value: --seconds TIME"},
        {{"--seconds", "--quiet", "fw.elf"}, "--seconds needs a value: --seconds TIME"},
        {{"--seconds", "1", "--seconds", "2", "fw.elf"}, "--seconds is given twice"},
        {{"--on-fault", "maybe", "fw.elf"}, "--on-fault \"maybe\": use stop or continue"},
        {{"--sample", "00 7B 80 17 40", "--sample-csv", "a.csv", "fw.elf"},
         "--sample and --sample-csv each give the whole sensor input: use one of them"},
        {{"--at", "2", "fw.elf"}, "--at needs --save-state"},
        {{"--coverage", "c.info", "--gdb", "3333", "fw.elf"}, 
         "--coverage does not go with --gdb: the debugger's reverse steps and continues run the firmware forward "
         "again from an earlier snapshot, which would count the same code more than once"},
        {{"--vcd-until", "2", "fw.elf"}, "--vcd-from and --vcd-until need --vcd"},
        {{"--board", "twin", "fw.elf"},
         "--board \"twin\": no such board; the boards are evaluation, twin-altimeter (did you mean twin-altimeter?)"},
        {{}, "no firmware image given (usage: norvale-sim [OPTIONS] IMAGE.elf)"},
        {{"a.elf", "b.elf"}, "one firmware image only, not \"a.elf\" and \"b.elf\""},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& a : c.args) trace += a + " ";
        // Adds the joined arguments to a failure's output, since the checks below are the same
        // lines for each case.
        SCOPED_TRACE(trace);
        const Parsed p = parse_words(c.args);
        EXPECT_EQ(p.what, Parsed::What::Error);
        EXPECT_EQ(p.error, c.message);
        // The search is case-sensitive: "TEXT" is refused while the option name "--expect-text"
        // passes. It also catches such a word when it was copied into a row's own message.
        for (const char* jargon : {"required", "TEXT", "Excludes", "At Most", "expected"})
            EXPECT_EQ(p.error.find(jargon), std::string::npos) << jargon;
    }
}

TEST(CliParse, ValuesInEitherFormOptionsAroundTheImageExpectationsInOrder) {
    const Parsed p = parse_words({"--seconds=2.5", "fw.elf", "--expect-text", "a", "--expect-line", "b.*",
                                  "--expect-text=c", "--quiet", "--on-fault", "continue", "--trace-exec", "t",
                                  "--trace-exec-range", "0.5:0.6"});
    ASSERT_EQ(p.what, Parsed::What::Run) << p.error;
    EXPECT_EQ(p.options.image, "fw.elf");
    // Times are kept in picoseconds: 2.5 s times 10^12 is 2'500'000'000'000.
    EXPECT_EQ(p.options.seconds, 2'500'000'000'000u);
    EXPECT_TRUE(p.options.quiet);
    EXPECT_EQ(p.options.on_fault, "continue");
    // One list holds both kinds, true marking --expect-line. With "b.*" between "a" and "c",
    // collecting the options by kind would give a different order and fail.
    const std::vector<std::pair<bool, std::string>> order = {{false, "a"}, {true, "b.*"}, {false, "c"}};
    EXPECT_EQ(p.options.expectations, order);
    ASSERT_TRUE(p.options.trace_range);
    // After "--" a word starting with a dash is the image.
    const Parsed dashed = parse_words({"--seconds", "1", "--", "-odd.elf"});
    ASSERT_EQ(dashed.what, Parsed::What::Run) << dashed.error;
    EXPECT_EQ(dashed.options.image, "-odd.elf");
    // Help and version win over anything else on the line.
    EXPECT_EQ(parse_words({"--secnds", "--help"}).what, Parsed::What::Help);
    EXPECT_EQ(parse_words({"-h"}).what, Parsed::What::Help);
    // The image comes first here, so a complete run request does not keep --version from being
    // acted on.
    EXPECT_EQ(parse_words({"fw.elf", "--version"}).what, Parsed::What::Version);
}

TEST(CliParse, ABoardByNameAndTheListOfBoardsWithoutAnImage) {
    EXPECT_EQ(parse_words({"fw.elf"}).options.board, "evaluation");
    const Parsed twin = parse_words({"--board", "twin-altimeter", "fw.elf"});
    ASSERT_EQ(twin.what, Parsed::What::Run) << twin.error;
    EXPECT_EQ(twin.options.board, "twin-altimeter");
    EXPECT_EQ(parse_words({"--board=list"}).what, Parsed::What::Boards);
    // An image beside "list" does not turn the request into a run.
    EXPECT_EQ(parse_words({"--board", "list", "fw.elf"}).what, Parsed::What::Boards);
    const std::string list = boards_text();
    const auto lines = lines_of(list);
    // Must come before front(), which is undefined on an empty vector.
    ASSERT_GE(lines.size(), 2u);
    for (const auto& l : lines) EXPECT_LE(l.size(), 80u) << l;
    EXPECT_EQ(lines.front().rfind("evaluation (default)", 0), 0u) << list;
    EXPECT_NE(list.find("\ntwin-altimeter    a second altimeter at 0x61"), std::string::npos) << list;
}

TEST(CliDocs, ManPageAndCompletionsCarryEveryOption) {
    const std::string man = man_page(), bash = bash_completion(), zsh = zsh_completion();
    EXPECT_EQ(man.rfind(".TH NORVALE-SIM 1 ", 0), 0u);
    for (const char* section : {".SH SYNOPSIS", ".SH OPTIONS", ".SS Debugging", ".SH EXAMPLES", ".SH EXIT STATUS"})
        EXPECT_NE(man.find(section), std::string::npos) << section;
    EXPECT_EQ(zsh.rfind("#compdef norvale-sim\n", 0), 0u);
    for (const auto& s : option_table()) {
        std::string roff_name;
        // The man page writes each dash as "\-", because roff may set a bare one as a typographic
        // hyphen. "--on-fault" is therefore searched for as "\-\-on\-fault".
        for (const char c : s.name) roff_name += c == '-' ? std::string("\\-") : std::string(1, c);
        // The closing \fR ends the name, so "--trace-exec" is not found merely because
        // "--trace-exec-last" is there.
        EXPECT_NE(man.find("\\fB" + roff_name + "\\fR"), std::string::npos) << s.name;
        EXPECT_NE(bash.find(s.name), std::string::npos) << s.name;
        EXPECT_NE(zsh.find(s.name + "["), std::string::npos) << s.name;
    }
    // Man page text never starts a line with a control character's dot.
    for (const auto& l : lines_of(man)) {
        // roff takes a line that begins with a dot as a request, so help text wrapped to start
        // with one would vanish from the page. Lines without the dot need no check.
        if (l.empty() || l[0] != '.') continue;
        EXPECT_TRUE(l.rfind(".TH", 0) == 0 || l.rfind(".SH", 0) == 0 || l.rfind(".SS", 0) == 0 ||
                    l.rfind(".TP", 0) == 0 || l == ".nh" || l.rfind(".B ", 0) == 0 || l.rfind(".BR", 0) == 0 || l == ".B norvale\\-sim")
            << l;
    }
    // The two words offered are the ones the parser's error for a bad --on-fault value names.
    EXPECT_NE(bash.find("--on-fault) COMPREPLY=($(compgen -W \"stop continue\""), std::string::npos);
}

TEST(CliVersion, NamesTheVersionAndTheRevision) {
    const std::string v = version_text();
    EXPECT_EQ(v.rfind("norvale-sim " + std::string(version()) + " (source revision ", 0), 0u) << v;
    // An empty revision would still satisfy the prefix check above and the closing bracket below,
    // so it is tested by itself.
    EXPECT_FALSE(revision().empty());
    EXPECT_EQ(v.back(), ')');
}

}  // namespace
}  // namespace board::cli
