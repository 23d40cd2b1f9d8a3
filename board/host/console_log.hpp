// A text record of the console: one line per screen line (ScreenLines), in
// the order they ended, each beginning with the virtual time it ended in
// seconds (nine decimals, as the board's traces write times) and one blank:
//
//   0.000981250 testtest
//   0.002733750 0;0 value=232500 1235000
//
// For reading a run, and for comparing two runs line by line.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace board {

class ConsoleLog {
public:
    // Opens (truncates) the file; throws std::runtime_error if it cannot.
    explicit ConsoleLog(const std::string& path);
    void line(std::string_view text, Picos when);
    void flush();
    // False once a write to the file has failed.
    [[nodiscard]] bool good() const { return out_.good(); }
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
    std::ofstream out_;
};

}  // namespace board
