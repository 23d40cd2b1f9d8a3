// A run's console assertions as a JUnit XML report, for CI systems that
// read one: a test suite for the run, one test case per expectation (and
// one per fail text), each failing one with the reason, the virtual time and
// the last screen lines of the console.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "host/expect.hpp"

namespace board {

// The last screen lines with the virtual time each ended.
class ConsoleTail {
public:
    explicit ConsoleTail(std::size_t keep = 20) : keep_(keep) {}
    void line(std::string_view text, Picos when);
    [[nodiscard]] const std::deque<std::pair<std::string, Picos>>& lines() const { return lines_; }
    [[nodiscard]] const std::pair<std::string, Picos>* last() const { return lines_.empty() ? nullptr : &lines_.back(); }
    // One "0.131774812 value=..." line each.
    [[nodiscard]] std::string text() const;
    // "; last screen line "value=..." at 0.131774812 s", or "; no screen line yet".
    [[nodiscard]] std::string last_line_note() const;

private:
    std::size_t keep_;
    std::deque<std::pair<std::string, Picos>> lines_;
};

struct JunitRun {
    std::string suite = "norvale-sim";
    std::string image;        // what ran, as the suite's classname
    Picos end = 0;            // virtual time the run ended
    double wall_seconds = 0;
    std::string end_reason;   // why the run ended when that is a failure of its own ("firmware fault: ..."), else empty
};

// The report's text. Control bytes of console text are written as \xHH.
[[nodiscard]] std::string junit_xml(const JunitRun& run, const Expectations& expect, const ConsoleTail& tail);

}  // namespace board
