// A text record of the console: one line per screen line (ScreenLines), in
// the order they ended, each beginning with the virtual time it ended in
// seconds (nine decimals, as the board's traces write times) and one blank:
//
//   0.000981250 testtest
//   0.002733750 0;0 value=232500 1235000
//
// For reading a run, and for comparing two runs line by line.
#pragma once

#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "trace/output_file.hpp"

namespace board {

class ConsoleLog {
public:
    // Opens (truncates) the file; throws OutputError if it cannot.
    explicit ConsoleLog(const std::string& path) : out_(path, "console log") {}
    // Never throws: a failed write is reported by flush() or close().
    void line(std::string_view text, Picos when);
    // Throw OutputError naming the file if a write failed.
    void flush() { out_.flush(); }
    void close() { out_.close(); }

private:
    OutputFile out_;
};

}  // namespace board
