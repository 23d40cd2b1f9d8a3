// Log of the board's LED level changes: a first line "# time_s level", then
// one line "<seconds, nine decimals> <0|1>" per change of the status LED and
// "<seconds> <0|1> <colour>" per change of another LED. A record that repeats
// an LED's last level is dropped. A reset of the microcontroller is a line
// "# <seconds> reset".
#pragma once

#include <map>
#include <optional>
#include <string_view>
#include <string>

#include "core/clock.hpp"
#include "trace/output_file.hpp"

namespace board {

class LedTrace {
public:
    // Throws OutputError if the file cannot be opened for writing.
    explicit LedTrace(const std::string& path);
    LedTrace(const LedTrace&) = delete;
    LedTrace& operator=(const LedTrace&) = delete;

    // Never throws (it is called from inside the run): a failed write is
    // reported by the next flush() or close(), which throw OutputError.
    void record(bool level, Picos when);
    // Another LED than the status LED: its lines carry the colour as a
    // third column ("<seconds> <0|1> <colour>").
    void record(bool level, Picos when, std::string_view colour);
    // The microcontroller was reset at `when`.
    void mark_reset(Picos when);
    void flush();
    void close();

    [[nodiscard]] std::size_t changes() const { return changes_; }
    [[nodiscard]] const std::string& path() const { return out_.path(); }

private:
    OutputFile out_;
    std::optional<bool> last_;
    std::map<std::string, bool, std::less<>> others_;
    std::size_t changes_ = 0;
};

}  // namespace board
