// norvale-sim in a CI job: console expectations (texts in order, screen-line
// patterns), fail texts and time limits, each ending the run with its own
// exit status and one line on standard error; and the console log, one line
// per screen line with the virtual time it ended.
#include "harness.hpp"

#include <nlohmann/json.hpp>

namespace systest {
namespace {

const std::string kImage = NORVALE_ELF;

struct Verdict {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> in_message;  // empty: nothing on standard error
};

// Which expectations are met, which are not, and which fail texts end the
// run, on the real image's console ("testtest\r\n", then value lines
// repainted at the cursor home).
TEST(Assertions, EachOutcomeHasItsExitStatusAndOneLine) {
    TempDir dir;
    const Verdict cases[] = {
        {"a screen line, as the README's check writes it", {"--expect-line", "value=232500 1235000"}, 0, {}},
        {"a whole screen line: the escape sequence is not part of it",
         {"--expect-line", "^0;0 value=232500 1235000 $"}, 0, {}},
        {"the bytes as sent, escape sequence included", {"--expect-text", "\x1b[H0;0 value=232500"}, 0, {}},
        {"texts and lines in the order given",
         {"--expect-text", "test", "--expect-text", "test\r\n", "--expect-line", "value=2325"}, 0, {}},
        {"the sample's value", {"--sample", "FF F6 40 17 40", "--expect-line", "value=232500 -97500 "}, 0, {}},
        {"a later text must come after the earlier one",
         {"--expect-line", "value=", "--expect-text", "testtest", "--timeout", "0.3"}, 9,
         {"expectation 2 of 2", "--expect-text \"testtest\"", "0.30"}},
        {"a value that never shows", {"--expect-line", "value=1 ", "--timeout", "0.25"}, 9,
         {"--expect-line \"value=1 \"", "not met by 0.25", "; last screen line \"0;0 value=232500 1235000 \" at 0.24"}},
        {"a line is not the bytes: the escape sequence is not on the screen",
         {"--expect-line", "\\[H", "--timeout", "0.2"}, 9, {"--expect-line"}},
        {"the run's time ends first", {"--seconds", "0.1", "--expect-line", "value=1 "}, 9, {"not met by 0.1"}},
        {"a fail text", {"--fail-text", "value=232500", "--seconds", "5"}, 10, {"fail text \"value=232500\"", "seen at 0.1", "; last screen line \"testtest\" at 0.00"}},
        {"a fail text before the expectation is met",
         {"--fail-text", "test", "--expect-line", "value=", "--timeout", "1"}, 10, {"\"test\""}},
        {"a fail text that never shows", {"--fail-text", "error", "--seconds", "0.2"}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--summary", dir.file("s.json"), kImage});
        const auto r = run_sim(args, dir);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        if (c.in_message.empty()) {
            EXPECT_TRUE(r.err.empty()) << r.err;
        } else {
            EXPECT_EQ(count_lines(r.err), 1u) << r.err;
            EXPECT_EQ(r.err.rfind("norvale-sim: ", 0), 0u) << r.err;
            for (const auto& part : c.in_message) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
        }
        // The console shows what the firmware sent up to the end, whatever
        // the verdict.
        EXPECT_EQ(r.out.substr(0, 4), "test");
    }
}

// A JUnit report of the run: one case per expectation and fail text, the
// failing ones with their reason, the virtual time and the console's last
// lines; a run that ends in a fault fails its unmet cases with the fault.
TEST(Assertions, JunitReportHasACasePerExpectation) {
    TempDir dir;
    const std::string xml = dir.file("j.xml");
    const auto r = run_sim({"--expect-text", "testtest", "--expect-line", "value=232500", "--expect-line", "never<&>",
                            "--fail-text", "ERR", "--timeout", "0.3", "--junit", xml, kImage},
                           dir);
    EXPECT_EQ(r.exit_code, 9) << r.err;
    const std::string j = read_file(xml);
    const std::string check = "python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' " + quote(xml);
    EXPECT_EQ(std::system(check.c_str()), 0) << j;
    EXPECT_NE(j.find("tests=\"4\" failures=\"1\""), std::string::npos) << j;
    EXPECT_NE(j.find("name=\"--expect-text &quot;testtest&quot;\" time=\"0.00"), std::string::npos) << j;
    EXPECT_NE(j.find("name=\"--expect-line &quot;value=232500&quot;\" time=\"0.12"), std::string::npos) << j;
    EXPECT_NE(j.find("name=\"--expect-line &quot;never&lt;&amp;&gt;&quot;\" time=\"0.300"), std::string::npos) << j;
    EXPECT_NE(j.find("<failure message=\"not met by 0.300"), std::string::npos) << j;
    EXPECT_NE(j.find("value=232500 1235000 \n</failure>"), std::string::npos) << j;
    EXPECT_NE(j.find("name=\"--fail-text &quot;ERR&quot;\" time=\"0.300000097\"/>"), std::string::npos) << j;

    // A fault ends the run: the unmet expectation fails with it.
    const auto f = run_sim({"--expect-line", "value=", "--timeout", "1", "--junit", xml,
                            std::string(TEST_IMAGES) + "/null_call.elf"}, dir);
    EXPECT_EQ(f.exit_code, 5) << f.err;
    const std::string fj = read_file(xml);
    EXPECT_NE(fj.find("tests=\"1\" failures=\"1\""), std::string::npos) << fj;
    EXPECT_NE(fj.find("(the run ended: firmware fault: "), std::string::npos) << fj;
    EXPECT_NE(fj.find("type=\"run\""), std::string::npos) << fj;
    // A report that cannot be written is found out before the run.
    EXPECT_EQ(run_sim({"--seconds", "0.1", "--junit", dir.path().string(), kImage}, dir).exit_code, 8);
}

// The run ends as soon as the last expectation is met: without a time limit
// it would otherwise run for ever.
TEST(Assertions, RunEndsWhenTheLastExpectationIsMet) {
    TempDir dir;
    const auto r = run_sim({"--expect-text", "testtest", "--expect-line", "value=232500 1235000", "--summary",
                            dir.file("s.json"), kImage},
                           dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto s = nlohmann::json::parse(read_file(dir.file("s.json")));
    const auto& items = s.at("expectations");
    ASSERT_EQ(items.size(), 2u);
    const double text_at = items[0].at("met_at"), line_at = items[1].at("met_at");
    EXPECT_GT(line_at, text_at);
    // The first value line ends where the second one's cursor home begins;
    // the run stops once that sequence is complete, two frames later (10
    // bits at 115200 baud each), having sent that much and no more.
    EXPECT_NEAR(s.at("virtual_seconds").get<double>() - line_at, 2 * 10 / 115200.0, 2e-6);
    EXPECT_EQ(s.at("lines_by_cursor_home"), 2);
    EXPECT_EQ(value_lines(r.out), std::vector<std::string>{value_line(232500, 1235000)});
    EXPECT_EQ(r.out.back(), 'H');  // the second line's cursor home ended the first one
    EXPECT_TRUE(s.at("fail_text").is_null());
}

// Every time option takes the times scenario files take, strictly.
TEST(Assertions, TimeOptionsTakeScenarioTimes) {
    TempDir dir;
    const std::pair<const char*, double> good[] = {{"0.25", 0.25}, {"250 ms", 0.25}, {"250ms", 0.25},
                                                   {"1 s", 1.0},   {"1e-1 s", 0.1}, {"150000 us", 0.15}};
    for (const auto& [text, seconds] : good) {
        SCOPED_TRACE(text);
        const auto r = run_sim({"--seconds", text, "--summary", dir.file("s.json"), kImage}, dir);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const double ran = nlohmann::json::parse(read_file(dir.file("s.json"))).at("virtual_seconds");
        EXPECT_GE(ran, seconds);
        EXPECT_LT(ran, seconds + 1e-6);
    }
    for (const char* option : {"--seconds", "--timeout", "--stall"}) {
        for (const char* text : {"0x10", "nan", "inf", "-1", "0", "1 parsec", "2e6", "1 s s", ""}) {
            SCOPED_TRACE(std::string(option) + " " + text);
            const auto r = run_sim({option, text, kImage}, dir);
            EXPECT_EQ(r.exit_code, 2);
            EXPECT_EQ(count_lines(r.err), 1u) << r.err;
            EXPECT_NE(r.err.find(option), std::string::npos) << r.err;
        }
    }
}

TEST(Assertions, BadAssertionOptionsExitTwo) {
    TempDir dir;
    const std::vector<std::vector<std::string>> cases = {
        {"--expect-line", "value=(", kImage},
        {"--expect-text", "", kImage},
        {"--fail-text", "", kImage},
        {"--timeout", "0", kImage},
        {"--timeout", "soon", kImage},
        {"--stall", "-1", kImage},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const auto r = run_sim(args, dir);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(count_lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(args[0]), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

// The console log: each screen line once, in order, with the virtual time its
// end was sent; it agrees with the console's bytes and the summary's counts.
TEST(Assertions, ConsoleLogHasEachLineWithItsTime) {
    TempDir dir;
    const auto r = run_sim({"--seconds", "0.4", "--console-log", dir.file("log.txt"), "--summary",
                            dir.file("s.json"), "--sample", "00 7B 80 17 40", kImage},
                           dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream log(read_file(dir.file("log.txt")));
    std::vector<std::pair<double, std::string>> lines;
    for (std::string line; std::getline(log, line);) {
        const auto blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        ASSERT_EQ(blank, line.find('.') + 10) << "nine decimals: " << line;
        lines.emplace_back(std::stod(line.substr(0, blank)), line.substr(blank + 1));
    }
    const auto s = nlohmann::json::parse(read_file(dir.file("s.json")));
    // The markers, then every value line but the last (still being repainted
    // when the run ended).
    ASSERT_EQ(lines.size(), s.at("lines_by_cursor_home").get<std::size_t>());
    EXPECT_EQ(lines[0].second, "testtest");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].second, "0;0 value=232500 1235000 ") << i;
        EXPECT_GT(lines[i].first, lines[i - 1].first) << i;
    }
    EXPECT_LT(lines.back().first, 0.4);
    // A line ended by the next cursor home ends when that sequence begins: a
    // value line of 25 characters and its 3-byte home take 28 frames of 10
    // bits at 115200 baud, so that is the spacing of lines sent back to back
    // at the least.
    const double frames28 = 28 * 10 / 115200.0;
    for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_GE(lines[i].first - lines[i - 1].first, frames28 * 0.999);
    EXPECT_EQ(value_lines(r.out).size() + 1, lines.size());

    // A log that cannot be written is named before the run.
    const auto bad = run_sim({"--seconds", "0.1", "--console-log", dir.file("no-such-dir/log.txt"), kImage}, dir);
    EXPECT_EQ(bad.exit_code, 8);
    EXPECT_EQ(count_lines(bad.err), 1u) << bad.err;
    EXPECT_NE(bad.err.find("no-such-dir/log.txt"), std::string::npos) << bad.err;
    EXPECT_TRUE(bad.out.empty());
}

// A stuck bus: the firmware waits for ever for its I2C command to finish, so
// the console falls silent. The watchdog ends the run at the stall time and
// says where the core is and what it waits on.
TEST(Stall, StuckBusIsReportedWithWhatTheCorePolls) {
    TempDir dir;
    write_file(dir.file("stuck.json"), R"({"faults": [{"type": "stuck_sda", "at": "300 ms"}]})");
    const auto r = run_sim({"--stall", "250 ms", "--scenario", dir.file("stuck.json"), "--summary", dir.file("s.json"),
                            "--seconds", "20", kImage},
                           dir);
    EXPECT_EQ(r.exit_code, 11) << r.err;
    ASSERT_EQ(count_lines(r.err), 1u) << r.err;
    for (const char* part : {"stalled", "0.250000000 s", "polling I2C1 MCS (0x40021004) bit BUSY",
                             "last bus event 0.300000000 SDA STUCK LOW"}) {
        EXPECT_NE(r.err.find(part), std::string::npos) << part << " in " << r.err;
    }
    const auto s = nlohmann::json::parse(read_file(dir.file("s.json")));
    EXPECT_EQ(s.at("end"), "stall");
    // The last console byte went out shortly after the bus stuck; the run
    // ended the stall time after it.
    const double end = s.at("virtual_seconds");
    EXPECT_GT(end, 0.3 + 0.25 - 0.001);
    EXPECT_LT(end, 0.3 + 0.25 + 0.005);
    EXPECT_EQ(s.at("final").at("polling").at("register"), "I2C1 MCS");
    EXPECT_EQ(s.at("final").at("polling").at("bits"), "BUSY");
    // Somewhere in the loop that waits for the command: the access unit's
    // wait or the kit's status read it calls.
    const std::string function = s.at("final").at("function");
    EXPECT_TRUE(function.starts_with("(anonymous namespace)::wait_command()") || function.starts_with("I2CMasterBusy"))
        << function;
    EXPECT_NE(r.err.find(function), std::string::npos) << r.err;
    // ... and the source line of that place, from the image's line table.
    const std::string location = s.at("final").at("location");
    EXPECT_TRUE(location.starts_with("kestrum.cpp:") || location.starts_with("i2c.cpp:")) << location;
    EXPECT_NE(r.err.find("(" + location + ")"), std::string::npos) << r.err;
}

// A console that keeps talking never trips the watchdog; every run's summary
// tells where the core ended and what it waited on: in the console's put
// routine for room in the transmit FIFO, or in the I2C access unit for the
// controller to finish a command, depending on when the run ends.
TEST(Stall, BusyConsoleRunsOnAndTheSummaryTellsWhereTheCoreIs) {
    TempDir dir;
    struct Case {
        const char* seconds;
        bool fast_forward;
        const char* function;
        const char* reg;  // nullptr: not known
        const char* bits;
    };
    const Case cases[] = {
        {"0.3", true, "UARTCharPut", "UART0 FR", "TXFF"},
        {"0.6", true, "(anonymous namespace)::wait_command()", "I2C1 MCS", "BUSY"},
        {"0.3", false, "UARTCharPut", nullptr, nullptr},  // only fast-forward sees the loop
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.seconds) + (c.fast_forward ? "" : " without fast-forward"));
        std::vector<std::string> args = {"--stall", "0.2", "--seconds", c.seconds, "--summary", dir.file("s.json"), kImage};
        if (!c.fast_forward) args.insert(args.begin(), "--no-fast-forward");
        const auto r = run_sim(args, dir);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto s = nlohmann::json::parse(read_file(dir.file("s.json")));
        const auto& final = s.at("final");
        EXPECT_EQ(final.at("function").get<std::string>().rfind(c.function, 0), 0u) << final;
        if (c.reg == nullptr) {
            EXPECT_TRUE(final.at("polling").is_null()) << final;
        } else {
            ASSERT_TRUE(final.at("polling").is_object()) << final;
            EXPECT_EQ(final.at("polling").at("register"), c.reg);
            EXPECT_EQ(final.at("polling").at("bits"), c.bits);
        }
    }
}

}  // namespace
}  // namespace systest
