// Log of the status LED's level changes: a first line "# time_s level", then
// one line "<seconds, nine decimals> <0|1>" per change. A record that repeats
// the last level is dropped.
#pragma once

#include <fstream>
#include <optional>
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
    void flush();

    [[nodiscard]] std::size_t changes() const { return changes_; }
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
    std::ofstream out_;
    std::optional<bool> last_;
    std::size_t changes_ = 0;
};

}  // namespace board
