// The fault report's call stack, unwound from the image's call frame
// information: from the faulting function through its callers, across the
// exception frame of the handler it runs in, to the reset handler; in the
// report on stderr and in the summary alike.
#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace systest {
namespace {

TEST(Backtrace, FaultReportUnwindsAcrossTheExceptionFrame) {
    TempDir dir;
    const auto r = run_sim({"--seconds", "0.01", "--summary", dir.file("s.json"), std::string(TEST_IMAGES) + "/backtrace.elf"}, dir);
    EXPECT_EQ(r.exit_code, 5) << r.err;
    struct Expected {
        const char* function;
        int line;
        bool exception_frame;
    };
    // A caller's line is its call's (as a debugger's backtrace shows it).
    const Expected expected[] = {{"load_from", 14, false}, {"helper", 17, false}, {"pendsv", 22, false},
                                 {"inner", 28, true},      {"outer", 34, false},  {"reset", 45, false}};
    const auto j = nlohmann::json::parse(read_file(dir.file("s.json")));
    const auto& trace = j.at("fault_report").at("backtrace");
    ASSERT_EQ(trace.size(), std::size(expected)) << trace.dump(1);
    for (std::size_t i = 0; i < trace.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(trace[i].at("function"), expected[i].function);
        EXPECT_EQ(trace[i].at("location"), "backtrace.c:" + std::to_string(expected[i].line));
        EXPECT_EQ(trace[i].at("exception_frame"), expected[i].exception_frame);
    }
    EXPECT_EQ(trace[0].at("address"), j.at("fault_report").at("pc").at("address"));
    // The same frames, in order, in the report on stderr.
    std::size_t at = r.err.find("  backtrace:\n");
    ASSERT_NE(at, std::string::npos) << r.err;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        const std::string frame = "#" + std::to_string(i) + " " + trace[i].at("address").get<std::string>() + " " +
                                  expected[i].function + "+0x";
        const auto next = r.err.find(frame, at);
        EXPECT_NE(next, std::string::npos) << frame << "\n" << r.err;
        if (expected[i].exception_frame && next != std::string::npos) {
            EXPECT_NE(r.err.substr(at, next - at).find("<exception frame>"), std::string::npos);
        }
        if (next != std::string::npos) at = next;
    }
}

}  // namespace
}  // namespace systest
