/*
 * Turns LED levels into lines of text, keeping the last level per LED to tell a change from a
 * repeat; output and its errors go through one OutputFile.
 */
#include "trace/led_trace.hpp"

namespace board {

LedTrace::LedTrace(const std::string& path) : out_(path, "LED trace") { out_.write("# time_s level\n"); }

void LedTrace::record(bool level, Picos when) {
    // An empty last_ never matches, so the first record is written whatever its level.
    if (last_ && *last_ == level) return;
    last_ = level;
    ++changes_;
    out_.write(format_time(when));
    out_.write(level ? " 1\n" : " 0\n");
}

void LedTrace::record(bool level, Picos when, std::string_view colour) {
    auto it = others_.find(colour);
    if (it != others_.end() && it->second == level) return;
    if (it == others_.end()) it = others_.emplace(std::string(colour), level).first;
    it->second = level;
    ++changes_;
    out_.write(format_time(when));
    out_.write(level ? " 1 " : " 0 ");
    out_.write(colour);
    out_.write("\n");
}

// The kept levels stay, so a level repeated after the reset is still dropped.
void LedTrace::mark_reset(Picos when) {
    out_.write("# ");
    out_.write(format_time(when));
    out_.write(" reset\n");
}

void LedTrace::flush() { out_.flush(); }
void LedTrace::close() { out_.close(); }

}  // namespace board
