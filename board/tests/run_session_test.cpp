// The run session as a library front end drives it: no command line, no
// globals; run_for()/run_until(), input(), the console listener, a reset in
// the middle, and an outcome at the end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "host/run_session.hpp"

namespace systest {
namespace {

board::RunOptions library_options(const std::string& elf) {
    board::RunOptions o;
    o.board.image = elf;
    o.board.keep_history = false;
    o.console.clear();       // no console: the listener sees the bytes
    o.piped_input = false;   // the test's own standard input is not the firmware's
    o.reports = nullptr;
    return o;
}

TEST(RunSessionApi, RunsForAWhileTakesInputAndTellsTheOutcome) {
    board::RunSession s(library_options(std::string(TEST_IMAGES) + "/echo.elf"));
    std::string console;
    s.set_console_listener([&](std::uint8_t b, board::Picos) { console.push_back(static_cast<char>(b)); });
    s.input("abc\r");  // held until the firmware's UART receives
    (void)s.run_for(board::kPicosPerSecond / 20);
    EXPECT_EQ(console, "echo>\r\nabc\r");
    s.input("de");
    (void)s.run_until(board::kPicosPerSecond / 5);
    // At the first block boundary at or after the time: within one turn of
    // the loop the firmware waits in (a few 16 MHz cycles).
    EXPECT_GE(s.board().clock().now(), board::kPicosPerSecond / 5);
    EXPECT_LT(s.board().clock().now(), board::kPicosPerSecond / 5 + 8 * 62'500);
    EXPECT_EQ(console, "echo>\r\nabc\rde");
    EXPECT_FALSE(s.over());
    const board::RunOutcome o = s.finish();
    EXPECT_EQ(o.exit_status, 0);
    EXPECT_TRUE(o.message.empty());
    EXPECT_EQ(o.stop.reason, board::StopReason::EndOfTime);
}

TEST(RunSessionApi, AStopTheListenerAsksForPausesTheRunWithoutEndingIt) {
    // A front end that waits for console text stops the board when it sees
    // it; the run goes on from there with the next run_until().
    board::RunSession s(library_options(std::string(TEST_IMAGES) + "/echo.elf"));
    std::string console;
    s.set_console_listener([&](std::uint8_t b, board::Picos) {
        console.push_back(static_cast<char>(b));
        if (console.size() == 3) s.board().request_stop();
    });
    const board::StopInfo first = s.run_until(board::kPicosPerSecond);
    EXPECT_EQ(first.reason, board::StopReason::Interrupted);
    EXPECT_LT(s.board().clock().now(), board::kPicosPerSecond);
    EXPECT_FALSE(s.over());
    (void)s.run_until(board::kPicosPerSecond / 5);
    // At the first block boundary at or after the time: within one turn of
    // the loop the firmware waits in (a few 16 MHz cycles).
    EXPECT_GE(s.board().clock().now(), board::kPicosPerSecond / 5);
    EXPECT_LT(s.board().clock().now(), board::kPicosPerSecond / 5 + 8 * 62'500);
    EXPECT_EQ(console, "echo>\r\n");
    EXPECT_EQ(s.finish().exit_status, 0);
}

TEST(RunSessionApi, TheRecordersFollowTheBoardThroughAReset) {
    // What watches the run (summary, profile, report) is the session's, not
    // a board's: after a reset it goes on with the same board.
    TempDir dir;
    auto o = library_options(NORVALE_ELF);
    o.summary = dir.file("s.json");
    o.profile = dir.file("p.folded");
    o.report = dir.file("r.html");
    o.trace_last = 20;
    o.end = board::kPicosPerSecond;
    board::RunSession s(std::move(o));
    std::string console;
    s.set_console_listener([&](std::uint8_t b, board::Picos) { console.push_back(static_cast<char>(b)); });
    (void)s.run_for(board::kPicosPerSecond * 3 / 10);
    const board::Picos at = s.board().clock().now();
    EXPECT_GE(at, board::kPicosPerSecond * 3 / 10);
    s.reset();
    EXPECT_EQ(s.board().clock().now(), at) << "time goes on across the reset";
    const board::RunOutcome out = s.run();
    EXPECT_EQ(out.exit_status, 0) << out.message;
    const auto first = console.find(kMarkers);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(console.find(kMarkers, first + 1), std::string::npos) << "the firmware started again";
    const auto j = nlohmann::json::parse(read_file(dir.file("s.json")));
    ASSERT_EQ(j.at("resets").size(), 1u) << j.dump(1);
    EXPECT_DOUBLE_EQ(j.at("resets")[0].get<double>(), static_cast<double>(at) / 1e12);
    EXPECT_NEAR(j.at("virtual_seconds").get<double>(), 1.0, 1e-6);
    EXPECT_GT(j.at("ticks").get<int>(), 0);
    EXPECT_LT(j.at("cycles").get<double>(), 1e9);
    EXPECT_EQ(out.summary.at("resets"), j.at("resets"));
    EXPECT_FALSE(read_file(dir.file("p.folded")).empty());
    EXPECT_FALSE(read_file(dir.file("r.html")).empty());
}

TEST(RunSessionApi, StartFailuresCarryTheirExitStatus) {
    TempDir dir;
    struct Case {
        std::string image, load_state;
        int status;
    };
    write_file(dir.file("bad.state"), "not a state");
    for (const Case& c : {Case{dir.file("missing.elf"), "", board::kRunBadImage},
                          Case{NORVALE_ELF, dir.file("bad.state"), board::kRunBadState},
                          Case{NORVALE_ELF, dir.path().string(), board::kRunBadState}}) {
        auto o = library_options(c.image);
        o.load_state = c.load_state;
        try {
            board::RunSession s(std::move(o));
            ADD_FAILURE() << "started";
        } catch (const board::SessionError& e) {
            EXPECT_EQ(e.status(), c.status) << e.what();
        }
    }
}

}  // namespace
}  // namespace systest
