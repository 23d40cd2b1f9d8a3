// What a run says of itself on standard error while it runs and when it
// ends: a status line on a terminal (virtual time against the total, speed,
// time left), throttled and cleared at the end, and the one end line.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "host/console.hpp"

namespace board {

class StatusLine {
public:
    // Shown only when standard error is a terminal and `enabled`; `end` is
    // the run's end time (kNever: until interrupted). When the console is
    // painted on the same terminal the line goes to its bottom row, kept out
    // of the console's way.
    StatusLine(bool enabled, Picos end, const Console& console);
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;
    ~StatusLine() { clear(); }

    // Between two slices of the run (the console flushed): redraws the line
    // at most a few times a second.
    void update(Picos now);
    // Takes the line away (before anything else goes to standard error).
    void clear();

    // The line's text for a run at `now` of `end` after `wall` seconds.
    [[nodiscard]] static std::string text(Picos now, Picos end, double wall);

private:
    void write(const std::string& bytes) const;
    [[nodiscard]] int columns() const;
    [[nodiscard]] int rows() const;

    bool enabled_ = false;
    bool shared_ = false;  // the console is on the same terminal
    bool shown_ = false;
    Picos end_;
    const Console& console_;
    std::chrono::steady_clock::time_point start_, last_;
};

// The end line: how the run ended, its virtual and wall time and its main
// figures, from the run's summary ("norvale-sim: end: ..." without newline).
[[nodiscard]] std::string end_line(const nlohmann::json& summary);

}  // namespace board
