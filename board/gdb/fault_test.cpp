// Firmware faults, each kind from an image of its own: without a debugger
// the board reports the fault (bits named, stacked registers, function and
// line of pc and lr) on stderr and in the summary and ends the run; with one
// the core halts at the faulting instruction with the fault's signal, and
// the run goes on after it.
#include "gdb/gdb_harness.hpp"

#include <nlohmann/json.hpp>

namespace gdbtest {
namespace {

struct FaultCase {
    const char* name;
    int exit_code;
    std::vector<std::string> report;  // patterns, in the report's order
    const char* cfsr_bit;             // one of the bits, as the summary lists it
    const char* signal;               // gdb's stop
    const char* line;                 // the source line gdb shows where it stops
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

const std::string kStackedArgs = "stacked: r0=0x[0-9A-F]{8} r1=0x00000022 r2=0x00000033 r3=0x00000044";
const std::string kAtCulprit = "pc 0x[0-9A-F]{8} culprit\\+0x[0-9a-f]+ \\(faults\\.S:[0-9]+\\)";
const std::string kFromReset = "lr 0x[0-9A-F]{8} reset\\+0x[0-9a-f]+ \\(faults\\.S:[0-9]+\\)";

const FaultCase kFaults[] = {
    {"bus",
     5,
     {"fault report: hard fault: escalated bus fault \\(load from 0x30000000\\)", "CFSR +0x00008200 +PRECISERR BFARVALID",
      "HFSR +0x40000000 +FORCED", "MMFAR +0x00000000 +\\(not valid\\)", "BFAR +0x30000000 +\\(valid\\)",
      "stacked: r0=0x30000000 r1=0x00000022", kAtCulprit, kFromReset},
     "PRECISERR",
     "SIGSEGV",
     "ldr r1, \\[r0\\]"},
    {"undef",
     5,
     {"fault report: hard fault: escalated usage fault \\(undefined instruction\\)", "CFSR +0x00010000 +UNDEFINSTR",
      "HFSR +0x40000000 +FORCED", kStackedArgs, kAtCulprit, kFromReset},
     "UNDEFINSTR",
     "SIGILL",
     "udf #0"},
    {"invstate",
     5,
     {"fault report: hard fault: escalated usage fault", "CFSR +0x00020000 +INVSTATE", "HFSR +0x40000000 +FORCED",
      "lr 0x[0-9A-F]{8} reset\\+0x[0-9a-f]+"},
     "INVSTATE",
     "SIGTRAP",
     "nop"},
    {"nocp",
     5,
     {"fault report: hard fault: escalated usage fault", "CFSR +0x00080000 +NOCP", "HFSR +0x40000000 +FORCED",
      kStackedArgs, kAtCulprit, kFromReset},
     "NOCP",
     "SIGTRAP",
     "vmov s0, r0"},
    {"bkpt",
     5,
     {"fault report: hard fault: breakpoint instruction with no debugger", "CFSR +0x00000000",
      "HFSR +0x80000000 +DEBUGEVT", kStackedArgs, kAtCulprit, kFromReset},
     nullptr,
     "SIGTRAP",
     "bkpt 0xab"},
    {"lockup",
     6,
     {"fault report: hard fault: escalated bus fault \\(load from 0x30000000\\)", "then lockup: ",
      "CFSR +0x00008200 +PRECISERR BFARVALID", "BFAR +0x30000004 +\\(valid\\)", kAtCulprit, kFromReset},
     "PRECISERR",
     "SIGSEGV",
     "ldr r1, \\[r0\\]"},
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(Faults, AreReportedWithoutADebuggerAndHaltTheCoreWithOne) {
    const FaultCase& c = GetParam();
    const std::string elf = image((std::string("fault_") + c.name + ".elf").c_str());
    TempDir dir;
    // The lockup comes from the fault handler: the run goes on after the first fault.
    std::vector<std::string> args = {"--seconds", "1", "--summary", dir.file("s.json"), elf};
    if (c.exit_code == 6) args.insert(args.begin(), {"--on-fault", "continue"});
    const auto r = systest::run_sim(args, dir);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    std::string pattern;
    for (const auto& p : c.report) pattern += (pattern.empty() ? "" : "(.|\n)*") + p;
    EXPECT_TRUE(has(r.err, pattern)) << r.err;
    // The report comes before the run's one-line reason, which stays last.
    EXPECT_TRUE(has(r.err, "fault report:(.|\n)*\nnorvale-sim: (firmware fault|lockup): [^\n]*\n$")) << r.err;

    const auto j = nlohmann::json::parse(systest::read_file(dir.file("s.json")));
    const auto& f = j.at("fault_report");
    EXPECT_EQ(f.at("exception"), "hard fault");
    if (c.cfsr_bit != nullptr) {
        const auto& bits = f.at("cfsr_bits");
        EXPECT_NE(std::find(bits.begin(), bits.end(), c.cfsr_bit), bits.end()) << f.dump(1);
    }
    EXPECT_EQ(f.at("stacked").at("r1"), "0x00000022") << f.dump(1);
    if (std::string(c.name) != "invstate") {
        EXPECT_EQ(f.at("pc").at("function"), "culprit") << f.dump(1);
        EXPECT_TRUE(has(f.at("pc").at("location").get<std::string>(), "^faults\\.S:[0-9]+$")) << f.dump(1);
    }
    EXPECT_EQ(f.at("lr").at("function"), "reset") << f.dump(1);
    // The text is the one on stderr.
    EXPECT_NE(r.err.find(f.at("text").get<std::string>()), std::string::npos) << f.dump(1);

    // With a debugger: halted where it faulted, told why. Resumed, the bus
    // fault is taken (its handler spins) and the run goes on to its end,
    // which is a fault's, as without the debugger: status 5 and its line.
    const bool resume = std::string(c.name) == "bus";
    Sim sim(dir, {"--seconds", "0.5"}, elf);
    const std::string out =
        gdb(dir, sim, {"continue", "bt 1", "monitor fault", resume ? "continue" : "kill"}, elf);
    EXPECT_TRUE(has(out, std::string("Program received signal ") + c.signal)) << out;
    EXPECT_TRUE(has(out, std::string("Program received signal ") + c.signal + ".*\n.*faults\\.S:[0-9]+\n[0-9]+\\s+" + c.line)) << out;
    if (c.cfsr_bit != nullptr) {
        EXPECT_TRUE(has(out, std::string("CFSR +0x[0-9A-F]{8} +.*") + c.cfsr_bit)) << out;
    }
    if (resume) {
        EXPECT_TRUE(has(out, "exited with code 05")) << out;
        EXPECT_EQ(sim.wait(20), 5) << sim.err();
        const std::string plain_line = r.err.substr(r.err.rfind("norvale-sim: firmware fault: "));
        EXPECT_TRUE(sim.err().ends_with(plain_line)) << sim.err() << "\nwithout a debugger:\n" << r.err;
    } else {
        EXPECT_EQ(sim.wait(20), 0) << sim.err();
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Faults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gdbtest
