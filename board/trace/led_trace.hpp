// Log of the board's LED level changes: a first line "# time_s level", then
// one line "<seconds, nine decimals> <0|1>" per change of the status LED and
// "<seconds> <0|1> <colour>" per change of another LED. A record that repeats
// an LED's last level is dropped.
#pragma once

#include <fstream>
#include <map>
#include <optional>
#include <string_view>
#include <string>

#include "core/clock.hpp"

namespace board {

class LedTrace {
public:
    // Throws std::runtime_error if the file cannot be opened for writing.
    explicit LedTrace(const std::string& path);
    LedTrace(const LedTrace&) = delete;
    LedTrace& operator=(const LedTrace&) = delete;

    // Throws std::runtime_error if the write fails.
    void record(bool level, Picos when);
    // Another LED than the status LED: its lines carry the colour as a
    // third column ("<seconds> <0|1> <colour>").
    void record(bool level, Picos when, std::string_view colour);
    void flush();

    [[nodiscard]] std::size_t changes() const { return changes_; }
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
    std::ofstream out_;
    std::optional<bool> last_;
    std::map<std::string, bool, std::less<>> others_;
    std::size_t changes_ = 0;
};

}  // namespace board
