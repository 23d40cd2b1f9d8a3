// norvale-sim as its user runs it: exit codes and one-line messages for bad
// images, scenarios, samples, options and output files; the console on
// standard output or in a file; runs that repeat byte for byte, with and
// without fast-forward.
#include "harness.hpp"

#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <functional>

namespace systest {
namespace {

const std::string kImage = NORVALE_ELF;

// A message as the program must print it: one line on standard error, naming
// the program, and nothing on standard output.
void expect_one_line_error(const SimResult& r, const std::string& must_contain) {
    EXPECT_EQ(count_lines(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("norvale-sim: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(must_contain), std::string::npos) << "expected \"" << must_contain << "\" in: " << r.err;
    EXPECT_LE(r.err.size(), 240u) << "message too long to read: " << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

// Each way a run can end badly has its own exit status and one clear line:
// small images that fault, lock up, or call a ROM slot the board lacks.
TEST(Cli, FirmwareEndsHaveTheirOwnExitCodes) {
    TempDir dir;
    struct Case {
        const char* image;
        std::vector<std::string> extra;
        int exit_code;
        const char* message_part;
    };
    const Case cases[] = {
        {"store_to_flash", {}, 5, "read-only"},
        {"store_to_flash", {"--on-fault", "continue"}, 5, "hard fault"},
        {"lockup", {}, 5, "hard fault"},
        {"lockup", {"--on-fault", "continue"}, 6, "lockup"},
        {"rom_call", {}, 7, "system control table slot 9"},
        {"rom_uart_call", {}, 7, "unexpected ROM call: UART table slot 3"},
        {"null_call", {}, 5, "hard fault: escalated usage fault (execution in ARM state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        std::vector<std::string> args = {"--seconds", "0.05"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.push_back(std::string(TEST_IMAGES) + "/" + c.image + ".elf");
        auto r = run_sim(args, dir);
        EXPECT_EQ(r.exit_code, c.exit_code);
        if (c.exit_code == 5 || c.exit_code == 6) {
            // A fault or a lockup is explained first; the one line stays last.
            EXPECT_EQ(r.err.rfind("norvale-sim: fault report: ", 0), 0u) << r.err;
            const auto last = r.err.rfind('\n', r.err.size() - 2);
            ASSERT_NE(last, std::string::npos) << r.err;
            r.err = r.err.substr(last + 1);
        }
        expect_one_line_error(r, c.message_part);
    }
}

// The summary counts every exception of the run per exception number, however
// many there are.
TEST(Cli, ExceptionCountsCoverTheWholeRun) {
    TempDir dir;
    const auto r = run_sim({"--seconds", "0.05", "--summary", dir.file("s.json"), std::string(TEST_IMAGES) + "/svc_storm.elf"},
                           dir);
    EXPECT_EQ(r.exit_code, 0) << r.err;  // the image handles its supervisor calls
    const auto summary = nlohmann::json::parse(read_file(dir.file("s.json")));
    EXPECT_EQ(summary.at("exceptions").at("total"), 3000);
    EXPECT_EQ(summary.at("exceptions").at("by_number"), nlohmann::json({{"11", 3000}}));
}

// Text from the image (its symbol names) goes into the summary whether or not
// it is UTF-8: a byte that is not becomes U+FFFD, the summary is written.
TEST(Cli, SymbolNamesThatAreNotUtf8StillGiveASummary) {
    TempDir dir;
    std::string bytes = read_file(std::string(TEST_IMAGES) + "/lockup.elf");
    const auto at = bytes.find(std::string("hardfault\0", 10));
    ASSERT_NE(at, std::string::npos);
    bytes[at] = '\xFF';
    write_file(dir.file("odd.elf"), bytes);
    const auto r = run_sim({"--seconds", "0.05", "--on-fault", "continue", "--summary", dir.file("s.json"), dir.file("odd.elf")},
                           dir);
    EXPECT_EQ(r.exit_code, 6) << r.err;
    const auto summary = nlohmann::json::parse(read_file(dir.file("s.json")));
    EXPECT_NE(summary.at("end_message").get<std::string>().find("\xEF\xBF\xBD" "ardfault+0x2"), std::string::npos)
        << summary.at("end_message");
}

// A long run keeps per-second records of its most recent seconds only (its
// memory and its summary do not grow with its length); the totals cover the
// whole run. A stuck bus makes thousands of virtual seconds quick.
TEST(Cli, LongRunsKeepTheRecentSecondsAndWholeRunTotals) {
    TempDir dir;
    write_file(dir.file("stuck.json"), R"({"faults": [{"type": "stuck_sda", "at": "0.5 s"}]})");
    const auto r = run_sim({"--seconds", "4000", "--scenario", dir.file("stuck.json"), "--summary", dir.file("s.json"), kImage},
                           dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto summary = nlohmann::json::parse(read_file(dir.file("s.json")));
    const auto& per = summary.at("per_second");
    ASSERT_EQ(per.size(), board::Board::kKeptSeconds);
    EXPECT_EQ(summary.at("per_second_from"), 4000 - board::Board::kKeptSeconds);
    EXPECT_EQ(per.front().at("second"), 4000 - board::Board::kKeptSeconds);
    EXPECT_EQ(per.back().at("second"), 3999);
    std::uint64_t kept_ticks = 0;
    for (const auto& s : per) kept_ticks += s.at("ticks").get<std::uint64_t>();
    EXPECT_EQ(kept_ticks, 4 * board::Board::kKeptSeconds);
    EXPECT_EQ(summary.at("ticks"), 4 * 4000 - 1) << "four ticks a second, the first a quarter second in";
}

TEST(Cli, GoodRunPrintsTheConsoleAndExitsZero) {
    TempDir dir;
    const auto r = run_sim({"--seconds", "0.3", "--sample", "FF F6 40 17 40", "--summary", dir.file("s.json"),
                            "--trace-bus", dir.file("bus.txt"), "--trace-led", dir.file("led.txt"), kImage},
                           dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_EQ(r.out.substr(0, kMarkers.size()), kMarkers);
    const auto lines = value_lines(r.out);
    ASSERT_GT(lines.size(), 10u);
    for (const auto& l : lines) EXPECT_EQ(l, value_line(232500, -97500));

    const auto summary = nlohmann::json::parse(read_file(dir.file("s.json")));
    EXPECT_EQ(summary.at("end"), "end of time");
    EXPECT_TRUE(summary.at("fault").is_null());
    EXPECT_EQ(summary.at("ticks"), 1);
    EXPECT_EQ(summary.at("sensor").at("control1"), 0xBB);
    EXPECT_EQ(summary.at("sensor").at("control2"), 0x02);
    EXPECT_EQ(summary.at("console_bytes"), r.out.size());
    EXPECT_EQ(summary.at("bus").at("ignored_commands"), 0);

    // The bus trace: one line per step, in time order, beginning with the
    // identity read.
    std::istringstream bus(read_file(dir.file("bus.txt")));
    std::vector<std::string> steps;
    double previous = -1;
    for (std::string line; std::getline(bus, line);) {
        const auto blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        const double t = std::stod(line.substr(0, blank));
        EXPECT_GE(t, previous) << line;
        previous = t;
        steps.push_back(line.substr(blank + 1));
    }
    const std::vector<std::string> identity = {"START", "ADDR 0x60 W ACK (0xC0)", "DATA 0x0C ACK", "RESTART",
                                               "ADDR 0x60 R ACK (0xC1)", "DATA 0xA6 NACK", "STOP"};
    ASSERT_GT(steps.size(), identity.size());
    EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 7), identity);
    // The LED trace: its header and the one flash of the first tick.
    std::istringstream led(read_file(dir.file("led.txt")));
    std::vector<std::string> changes;
    for (std::string line; std::getline(led, line);) changes.push_back(line);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0], "# time_s level");
    EXPECT_EQ(changes[1].substr(0, 5), "0.254");
    EXPECT_EQ(changes[1].back(), '1');
    EXPECT_EQ(changes[2].back(), '0');
}

TEST(Cli, ConsoleToAFile) {
    TempDir dir;
    const auto r = run_sim({"--seconds", "0.2", "--serial", "file:" + dir.file("console.txt"), kImage}, dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.empty());
    const std::string con = read_file(dir.file("console.txt"));
    EXPECT_EQ(con.substr(0, kMarkers.size()), kMarkers);
    EXPECT_FALSE(value_lines(con).empty());
}

struct BadImage {
    const char* what;
    std::string path;
    const char* message;
};

// The real image with some bytes changed: `patch` gets the file's bytes and
// the file offset of its first program header.
std::string patched_image(const TempDir& dir, const std::string& name,
                          const std::function<void(std::string&, std::size_t)>& patch) {
    std::string bytes = read_file(kImage);
    std::uint32_t phoff = 0;
    std::memcpy(&phoff, bytes.data() + 0x1C, 4);
    patch(bytes, phoff);
    const std::string path = dir.file(name);
    write_file(path, bytes);
    return path;
}

void put32(std::string& bytes, std::size_t at, std::uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
std::uint32_t get32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

TEST(Cli, BadImagesExitThree) {
    TempDir dir;
    write_file(dir.file("notes.txt"), "not a firmware image\n");
    write_file(dir.file("empty.elf"), "");
    // Program header fields of the first (text) segment, and the vector table's words.
    constexpr std::size_t kOffset = 4, kPaddr = 12, kFilesz = 16;
    auto vector_word = [](std::string& b, std::size_t ph, std::size_t word, std::uint32_t v) {
        put32(b, get32(b, ph + kOffset) + 4 * word, v);
    };
    // A segment at the top of the address space whose size wraps it past
    // SRAM, in a sparse file large enough to hold it.
    const std::string wrapping = patched_image(dir, "wrap.elf", [](std::string& b, std::size_t ph) {
        put32(b, ph + kPaddr, 0xFFFFFFFF);
        put32(b, ph + kFilesz, 0x20000100);
    });
    std::filesystem::resize_file(wrapping, 0x20000100 + 0x2000);
    const BadImage cases[] = {
        {"missing", dir.file("missing.elf"), "cannot open"},
        {"text file", dir.file("notes.txt"), "not an ELF file"},
        {"empty file", dir.file("empty.elf"), "not an ELF file"},
        {"host program", "/bin/true", "not a 32-bit ELF file"},
        {"relocatable module", std::string(FIRMWARE_DIR) + "/kestrum.o", "not an executable image"},
        {"a directory", dir.path().string(), "is a directory"},
        {"segment of 4 GiB in a small file",
         patched_image(dir, "huge.elf", [](std::string& b, std::size_t ph) { put32(b, ph + kFilesz, 0xFFFFFFFF); }),
         "beyond the end of the file"},
        {"segment offset past the end of the file",
         patched_image(dir, "offset.elf", [](std::string& b, std::size_t ph) { put32(b, ph + kOffset, 0xFFFFF000); }),
         "beyond the end of the file"},
        {"segment wrapping the address space", wrapping, "32-bit address space"},
        {"segment ending past the address space",
         patched_image(dir, "top.elf", [](std::string& b, std::size_t ph) { put32(b, ph + kPaddr, 0xFFFFFF00); }),
         "32-bit address space"},
        {"segment outside memory",
         patched_image(dir, "away.elf", [](std::string& b, std::size_t ph) { put32(b, ph + kPaddr, 0x30000000); }),
         "lies outside flash and SRAM"},
        {"segment running past the end of SRAM",
         patched_image(dir, "sram.elf", [](std::string& b, std::size_t ph) { put32(b, ph + kPaddr, 0x20007F00); }),
         "lies outside flash and SRAM"},
        {"vector table too short",
         patched_image(dir, "short.elf", [](std::string& b, std::size_t ph) { put32(b, ph + kFilesz, 4); }),
         "too short for a vector table"},
        {"no vector table (zeros)",
         patched_image(dir, "zeros.elf",
                       [&](std::string& b, std::size_t ph) {
                           vector_word(b, ph, 0, 0);
                           vector_word(b, ph, 1, 0);
                       }),
         "initial stack pointer 0x00000000"},
        {"stack pointer outside SRAM",
         patched_image(dir, "sp.elf", [&](std::string& b, std::size_t ph) { vector_word(b, ph, 0, 0x20008004); }),
         "initial stack pointer 0x20008004"},
        {"reset vector without the Thumb bit",
         patched_image(dir, "arm.elf",
                       [&](std::string& b, std::size_t ph) {
                           vector_word(b, ph, 1, get32(b, get32(b, ph + kOffset) + 4) & ~1u);
                       }),
         "has no Thumb bit"},
        {"reset vector outside code memory",
         patched_image(dir, "far.elf", [&](std::string& b, std::size_t ph) { vector_word(b, ph, 1, 0x60000001); }),
         "reset vector 0x60000001 (vector table word 1) points outside"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run_sim({"--seconds", "0.1", c.path}, dir);
        EXPECT_EQ(r.exit_code, 3) << r.err;
        expect_one_line_error(r, c.path);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The stack may start at the very end of SRAM (it grows down).
    const auto top = run_sim(
        {"--seconds", "0.05",
         patched_image(dir, "top-sp.elf", [&](std::string& b, std::size_t ph) { vector_word(b, ph, 0, 0x20008000); })},
        dir);
    EXPECT_EQ(top.exit_code, 0) << top.err;
}

struct BadScenario {
    const char* text;
    const char* field;  // named in the message
};

const BadScenario kBadScenarios[] = {
    {"{", "invalid JSON"},
    {"", "invalid JSON"},
    {"[1, 2]", "expected a JSON object"},
    {R"({"altitude": 100, "colour": "blue"})", "colour"},
    {R"({"altitude": 40000})", "altitude"},
    {R"({"altitude": "high"})", "altitude"},
    {R"({"temperature": -1})", "temperature"},
    {R"({"temperature": {"type": "ramp", "from": 10, "to": 20}})", "temperature.end"},
    {R"({"temperature": {"type": "wobble"}})", "temperature.type"},
    {R"({"altitude": {"type": "table", "points": [[1, 5], [0.5, 6]]}})", "altitude.points[1][0]"},
    {R"({"raw": "00 7B 80 17"})", "raw"},
    {R"({"raw": [0, 1, 2, 3, 256]})", "raw[4]"},
    {R"({"raw": "00 7B 80 17 40", "altitude": 3})", "raw"},
    {R"({"sample_period": 0})", "sample_period"},
    {R"({"sample_period": "5 parsecs"})", "sample_period"},
    {R"({"faults": {"type": "absent"}})", "faults"},
    {R"({"faults": [{"type": "gremlin", "at": 1}]})", "faults[0].type"},
    {R"({"faults": [{"type": "nack_address"}]})", "faults[0]"},
    {R"({"faults": [{"type": "nack_address", "at": 1, "transaction": 2}]})", "faults[0]"},
    {R"({"faults": [{"type": "nack_data", "transaction": 3, "byte": 0}]})", "faults[0].byte"},
    {R"({"faults": [{"type": "stretch", "at": 0.5}]})", "faults[0].duration"},
    {R"({"faults": [{"type": "stuck_sda", "at": -1}]})", "faults[0].at"},
    {R"({"faults": [{"type": "absent", "from": 2, "until": 1}]})", "faults[0].until"},
    {R"({"faults": [{"type": "absent", "address": "0x80"}]})", "faults[0].address"},
    {R"({"faults": [{"type": "arbitration_lost", "transaction": 0}]})", "faults[0].transaction"},
    {R"({"altitude": 1e309})", "altitude: \"1e309\" is out of range"},
    {R"({"faults": [{"type": "stretch", "at": 1, "duration": 1e999}]})", "faults[0].duration"},
    {R"({"altitude": 5, "temperature": 20, "altitude": 6})", "altitude: duplicate key"},
    {R"({"altitude": 5} trailing)", "invalid JSON"},
    {R"({"sample_period": "nan s"})", "sample_period: \"nan s\" is not a number"},
};

TEST(Cli, BadScenariosExitFour) {
    TempDir dir;
    const std::string path = dir.file("bad.json");
    for (const auto& c : kBadScenarios) {
        SCOPED_TRACE(c.text);
        // The library says what is wrong ...
        try {
            (void)board::Scenario::parse(c.text, "bad.json");
            ADD_FAILURE() << "accepted";
        } catch (const board::ScenarioError& e) {
            EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
        }
        // ... and the program prints it, naming the file, before running anything.
        write_file(path, c.text);
        const auto r = run_sim({"--seconds", "0.1", "--scenario", path, kImage}, dir);
        EXPECT_EQ(r.exit_code, 4);
        expect_one_line_error(r, path);
        EXPECT_NE(r.err.find(c.field), std::string::npos) << r.err;
    }
    // A NUL byte and what follows it are not ignored.
    write_file(path, std::string("{\"altitude\": 5}\0{\"altitude\": 6}", 31));
    const auto nul = run_sim({"--seconds", "0.1", "--scenario", path, kImage}, dir);
    EXPECT_EQ(nul.exit_code, 4);
    expect_one_line_error(nul, "a NUL byte at byte 16");
    // A directory is not a scenario file, and says so.
    const auto directory = run_sim({"--seconds", "0.1", "--scenario", dir.path().string(), kImage}, dir);
    EXPECT_EQ(directory.exit_code, 4);
    expect_one_line_error(directory, dir.path().string() + ": is a directory");
    const auto missing = run_sim({"--seconds", "0.1", "--scenario", dir.file("none.json"), kImage}, dir);
    EXPECT_EQ(missing.exit_code, 4);
    expect_one_line_error(missing, dir.file("none.json"));
    // An empty file name names no scenario: refused, not a silent default run.
    const auto unnamed = run_sim({"--seconds", "0.1", "--scenario", "", kImage}, dir);
    EXPECT_TRUE(unnamed.exit_code == 4 || unnamed.exit_code == 2) << "exit " << unnamed.exit_code;
    expect_one_line_error(unnamed, "scenario");
}

TEST(Cli, BadSamplesExitFour) {
    TempDir dir;
    const char* samples[] = {"", "00 7B 80 17", "00 7B 80 17 40 00", "00 7B 80 17 4G", "100 7B 80 17 40",
                             "0x 7B 80 17 40", "-1 7B 80 17 40"};
    for (const char* s : samples) {
        SCOPED_TRACE(s);
        const auto r = run_sim({"--seconds", "0.1", "--sample", s, kImage}, dir);
        if (std::string_view(s).empty() && r.exit_code == 2) continue;  // an empty value may be refused as an option
        EXPECT_EQ(r.exit_code, 4);
        expect_one_line_error(r, "sample");
    }
    // Accepted spellings: commas, 0x prefixes, one digit.
    const auto ok = run_sim({"--seconds", "0.2", "--sample", "0x0,7b, 0x80,17 40", kImage}, dir);
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    const auto lines = value_lines(ok.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), value_line(232500, 1235000));
}

TEST(Cli, BadOptionsExitTwo) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        const char* named;
    };
    const Case cases[] = {
        {{}, "IMAGE"},
        {{"--bogus", kImage}, "--bogus"},
        {{"--seconds", "-1", kImage}, "--seconds"},
        {{"--seconds", "0", kImage}, "--seconds"},
        {{"--seconds", "abc", kImage}, "--seconds"},
        {{"--serial", "nowhere", kImage}, "--serial"},
        {{"--on-fault", "maybe", kImage}, "--on-fault"},
        {{"--sample", "00 7B 80 17 40", "--scenario", dir.file("x.json"), kImage}, "--sample"},
        {{kImage, kImage}, ""},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        const auto r = run_sim(c.args, dir);
        EXPECT_EQ(r.exit_code, 2);
        expect_one_line_error(r, c.named);
    }
}

TEST(Cli, UnwritableOutputFilesExitEight) {
    TempDir dir;
    const std::string nowhere = dir.file("no-such-dir/out");
    const char* options[] = {"--trace-bus", "--trace-led", "--vcd", "--summary"};
    for (const char* o : options) {
        SCOPED_TRACE(o);
        const auto r = run_sim({"--seconds", "0.1", o, nowhere, kImage}, dir);
        EXPECT_EQ(r.exit_code, 8);
        expect_one_line_error(r, nowhere);
    }
    const auto r = run_sim({"--seconds", "0.1", "--serial", "file:" + nowhere, kImage}, dir);
    EXPECT_EQ(r.exit_code, 8);
    expect_one_line_error(r, nowhere);
}

// An output that cannot take what the run writes (a full device, a
// directory) ends the run with status 8 and one line naming it, whether the
// failure shows at a write during the run or only at the final flush.
TEST(Cli, OutputsThatCannotBeWrittenExitEight) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        const char* named;
    };
    const std::string d = dir.path().string();
    const Case cases[] = {
        {{"--summary", "/dev/full"}, "summary: cannot write \"/dev/full\": No space left on device"},
        {{"--trace-bus", "/dev/full"}, "bus trace: cannot write \"/dev/full\": No space left on device"},
        {{"--trace-led", "/dev/full"}, "LED trace: cannot write \"/dev/full\": No space left on device"},
        {{"--vcd", "/dev/full"}, "VCD: cannot write \"/dev/full\": No space left on device"},
        {{"--serial", "file:/dev/full"}, "console: cannot write \"/dev/full\": No space left on device"},
        {{"--summary", d}, "Is a directory"},
        {{"--trace-bus", d}, "Is a directory"},
        {{"--trace-led", d}, "Is a directory"},
        {{"--vcd", d}, "Is a directory"},
        {{"--serial", "file:" + d}, "Is a directory"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--seconds", "0.3"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(kImage);
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        const auto r = run_sim(args, dir);
        EXPECT_EQ(r.exit_code, 8);
        // The console up to the failure may be on standard output; the
        // message is one line.
        EXPECT_EQ(count_lines(r.err), 1u) << r.err;
        EXPECT_EQ(r.err.rfind("norvale-sim: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    }
    // The console on standard output, which is a full device.
    const std::string cmd = quote(NORVALE_SIM) + " --seconds 0.3 " + quote(kImage) + " </dev/null >/dev/full 2>" +
                            quote(dir.file("err"));
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 8);
    const std::string err = read_file(dir.file("err"));
    EXPECT_EQ(err, "norvale-sim: console: cannot write standard output: No space left on device\n");
}

// The summary without what depends on the host (wall time and speed).
nlohmann::json virtual_summary(const std::string& path, bool drop_fast_forward = false) {
    auto j = nlohmann::json::parse(read_file(path));
    j.erase("wall_seconds");
    j.erase("speed");
    if (drop_fast_forward) {
        j.erase("fast_forward_share");
        j.at("final").erase("polling");  // known from the loops fast-forward saw
        // The busy share counts the polling turns that fast-forward skipped as idle.
        if (j.contains("interrupts")) {
            j["interrupts"].erase("cpu_busy_per_second");
            j["interrupts"].erase("cpu_busy_share");
        }
    }
    return j;
}

TEST(Cli, SameRunTwiceIsIdentical) {
    TempDir dir;
    write_file(dir.file("faults.json"), R"({
        "altitude": {"type": "ramp", "from": -20, "to": 2000, "start": 0.2, "end": 1.2},
        "temperature": {"type": "table", "points": [[0, 21.5], [0.6, 30.0625]]},
        "faults": [{"type": "stretch", "at": 0.3, "duration": "40 us"},
                   {"type": "nack_address", "at": 0.7},
                   {"type": "absent", "from": 0.9, "until": 0.95}]})");
    std::vector<std::string> console, bus, led, summary;
    for (int run = 0; run < 2; ++run) {
        const std::string n = std::to_string(run);
        const auto r = run_sim({"--seconds", "1.3", "--scenario", dir.file("faults.json"), "--trace-bus",
                                dir.file("bus" + n), "--trace-led", dir.file("led" + n), "--summary",
                                dir.file("sum" + n), kImage},
                               dir);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        console.push_back(r.out);
        bus.push_back(read_file(dir.file("bus" + n)));
        led.push_back(read_file(dir.file("led" + n)));
        summary.push_back(virtual_summary(dir.file("sum" + n)).dump());
    }
    EXPECT_GT(value_lines(console[0]).size(), 300u);
    EXPECT_GT(count_lines(bus[0]), 5000u);
    EXPECT_GT(count_lines(led[0]), 5u);
    EXPECT_EQ(console[0], console[1]);
    EXPECT_EQ(bus[0], bus[1]);
    EXPECT_EQ(led[0], led[1]);
    EXPECT_EQ(summary[0], summary[1]);
}

TEST(Cli, FastForwardChangesNothingObservable) {
    TempDir dir;
    std::vector<std::string> console, bus, led, vcd, summary;
    for (const bool ff : {true, false}) {
        const std::string n = ff ? "ff" : "full";
        std::vector<std::string> args = {"--seconds", "1.5", "--trace-bus", dir.file("bus" + n), "--trace-led",
                                         dir.file("led" + n), "--vcd", dir.file("vcd" + n), "--summary",
                                         dir.file("sum" + n), kImage};
        if (!ff) args.insert(args.begin(), "--no-fast-forward");
        const auto r = run_sim(args, dir);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        console.push_back(r.out);
        bus.push_back(read_file(dir.file("bus" + n)));
        led.push_back(read_file(dir.file("led" + n)));
        vcd.push_back(read_file(dir.file("vcd" + n)));
        summary.push_back(virtual_summary(dir.file("sum" + n), true).dump());
    }
    EXPECT_GT(value_lines(console[0]).size(), 300u);
    EXPECT_EQ(count_lines(led[0]), 1u + 2 * 5);  // header, five flashes
    EXPECT_GT(vcd[0].size(), 100000u);
    EXPECT_TRUE(console[0] == console[1]) << "console differs";
    EXPECT_TRUE(bus[0] == bus[1]) << "bus trace differs";
    EXPECT_TRUE(led[0] == led[1]) << "LED trace differs";
    EXPECT_TRUE(vcd[0] == vcd[1]) << "VCD differs";
    EXPECT_EQ(summary[0], summary[1]);
}

TEST(Cli, EverySignalThatEndsARunWritesTheSummaryAndFailsTheRun) {
    // Ctrl-C, a kill, a closed terminal: the run ends as interrupted, with
    // the summary written for the time that ran, and fails as Unix tools
    // do (128 + the signal), or as unmet expectations (9) when it had any: a
    // CI job killed by its timeout never counts as passed.
    TempDir dir;
    struct Case {
        const char* name;
        int number;
        bool expecting;
    };
    for (const Case c : {Case{"INT", SIGINT, false}, Case{"TERM", SIGTERM, false}, Case{"HUP", SIGHUP, false},
                         Case{"TERM", SIGTERM, true}}) {
        SCOPED_TRACE(std::string(c.name) + (c.expecting ? " with an expectation" : ""));
        const std::string summary = dir.file(std::string("sum-") + c.name);
        const std::string cmd = std::string("timeout --preserve-status -s ") + c.name + " 1 " + quote(NORVALE_SIM) +
                                " --serial file:" + quote(dir.file("console")) + " --summary " + quote(summary) + " " +
                                (c.expecting ? "--expect-text 'never printed' " : "") + quote(kImage) +
                                " </dev/null >/dev/null 2>" + quote(dir.file("err"));
        const int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.expecting ? 9 : 128 + c.number) << read_file(dir.file("err"));
        const std::string err = read_file(dir.file("err"));
        if (!c.expecting) {
            EXPECT_NE(err.find(std::string("interrupted by SIG") + c.name + " at "), std::string::npos) << err;
        }
        const auto j = nlohmann::json::parse(read_file(summary), nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << "the summary is complete JSON";
        EXPECT_EQ(j.value("end", ""), "interrupted");
        EXPECT_EQ(j.value("signal", ""), std::string("SIG") + c.name);
        EXPECT_GT(j.value("virtual_seconds", 0.0), 0.1);
    }
}

TEST(Cli, ASignalAtStartStillWritesEveryOutput) {
    // The signal is there before the program has done anything (held
    // pending by the mask it starts with, which it lifts once its handlers
    // are in): the run ends at once, with every output written.
    TempDir dir;
    const std::string summary = dir.file("sum"), bus = dir.file("bus");
    std::vector<std::string> args = {NORVALE_SIM, "--summary", summary, "--trace-bus", bus,
                                     "--serial", "file:" + dir.file("console"), kImage};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &blocked);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, NORVALE_SIM, nullptr, &attr, argv.data(), environ), 0);
    posix_spawnattr_destroy(&attr);
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    const auto j = nlohmann::json::parse(read_file(summary), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "the summary is complete JSON";
    EXPECT_EQ(j.value("end", ""), "interrupted");
    EXPECT_TRUE(std::filesystem::exists(bus));
}

// A VCD as (time in ns, wire id, level) in file order; the $dumpvars levels
// are the entries before the first change.
struct VcdDump {
    std::uint64_t dump_at = 0;
    std::map<std::string, bool> initial;
    std::vector<std::tuple<std::uint64_t, std::string, bool>> changes;
};
VcdDump parse_vcd(const std::string& text) {
    VcdDump d;
    std::istringstream in(text);
    std::string line;
    std::uint64_t now = 0;
    bool in_dump = false, dumped = false;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line[0] == '#') {
            now = std::stoull(line.substr(1));
        } else if (line == "$dumpvars") {
            in_dump = true;
            d.dump_at = now;
        } else if (line == "$end" && in_dump) {
            in_dump = false;
            dumped = true;
        } else if ((line[0] == '0' || line[0] == '1') && (in_dump || dumped)) {
            if (in_dump) {
                d.initial[line.substr(1)] = line[0] == '1';
            } else {
                d.changes.emplace_back(now, line.substr(1), line[0] == '1');
            }
        }
    }
    return d;
}

TEST(Cli, AVcdOfARunEndedBySignalHoldsTheWaveformsUpToItsEnd) {
    // The run's regular steps may keep the waveform's latest text back for
    // larger writes: a signal's end still writes it all, so the console's
    // line shows up to the last moments before the run stopped.
    TempDir dir;
    const std::string summary = dir.file("sum"), vcd = dir.file("run.vcd");
    const std::string cmd = "timeout --preserve-status -s INT 1 " + quote(NORVALE_SIM) + " --realtime --serial file:" +
                            quote(dir.file("console")) + " --summary " + quote(summary) + " --vcd " + quote(vcd) + " " +
                            quote(kImage) + " </dev/null >/dev/null 2>" + quote(dir.file("err"));
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 128 + SIGINT) << read_file(dir.file("err"));
    const auto j = nlohmann::json::parse(read_file(summary), nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    const double seconds = j.value("virtual_seconds", 0.0);
    ASSERT_GT(seconds, 0.1);
    const auto d = parse_vcd(read_file(vcd));
    ASSERT_FALSE(d.changes.empty());
    // The console sends all the time: its last edges lie within the last
    // few milliseconds of the run.
    const auto last = static_cast<double>(std::get<0>(d.changes.back()));
    EXPECT_GT(last, seconds * 1e9 - 5e6) << "run " << seconds << " s";
    EXPECT_LT(last, seconds * 1e9 + 5e6) << "run " << seconds << " s";
}

TEST(Cli, AVcdWindowHoldsTheFullWaveformsWithinIt) {
    TempDir dir;
    const auto full = run_sim({"--seconds", "0.8", "--vcd", dir.file("full.vcd"), kImage}, dir);
    ASSERT_EQ(full.exit_code, 0) << full.err;
    const auto part = run_sim({"--seconds", "0.8", "--vcd", dir.file("part.vcd"), "--vcd-from", "0.41",
                               "--vcd-until", "0.52", kImage}, dir);
    ASSERT_EQ(part.exit_code, 0) << part.err;
    const auto f = parse_vcd(read_file(dir.file("full.vcd")));
    const auto p = parse_vcd(read_file(dir.file("part.vcd")));
    const std::uint64_t from = 410'000'000, until = 520'000'000;
    EXPECT_EQ(p.dump_at, from);
    std::map<std::string, bool> level = f.initial;
    std::vector<std::tuple<std::uint64_t, std::string, bool>> inside;
    for (const auto& c : f.changes) {
        const auto& [t, id, l] = c;
        if (t < from) level[id] = l;
        if (t >= from && t <= until) inside.push_back(c);
    }
    EXPECT_EQ(p.initial, level) << "the levels at the window's start";
    EXPECT_GT(inside.size(), 1000u);
    EXPECT_TRUE(p.changes == inside) << "the changes within the window, no others";
    EXPECT_LT(read_file(dir.file("part.vcd")).size() * 4, read_file(dir.file("full.vcd")).size());
    const auto bad = run_sim({"--seconds", "0.1", "--vcd", dir.file("x.vcd"), "--vcd-from", "0.5", "--vcd-until",
                              "0.2", kImage}, dir);
    EXPECT_EQ(bad.exit_code, 2);
    const auto alone = run_sim({"--seconds", "0.1", "--vcd-until", "0.2", kImage}, dir);
    EXPECT_EQ(alone.exit_code, 2) << "a window needs --vcd";
}

}  // namespace
}  // namespace systest
