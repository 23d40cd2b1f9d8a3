// The console as a terminal shows it, line by line: the bytes the UART sends
// cut into lines where a line ends ('\n') or where the cursor is sent home
// (ESC [ H, ESC [ 1;1 H and the like), with the escape sequences taken out.
//
// Within a line, '\r' moves the cursor to its start and later text
// overwrites what is there, '\b' moves it one back, '\t' to the next multiple
// of eight, ESC [ K erases from the cursor to the end; other control bytes
// and escape sequences show nothing. A line ended by '\n' is reported even
// when it is empty; a cursor home ends a line only if something was written
// since the last line ended.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace board {

class ScreenLines {
public:
    // Called once per completed line with its text and the time of the byte
    // that ended it (the '\n', or the ESC that began the cursor home).
    using LineFn = std::function<void(std::string_view text, Picos when)>;

    explicit ScreenLines(LineFn on_line) : on_line_(std::move(on_line)) {}

    void put(std::uint8_t byte, Picos when);

    // The line being written, not yet ended.
    [[nodiscard]] const std::string& pending() const { return text_; }
    // True while an escape sequence has begun and not yet ended.
    [[nodiscard]] bool in_escape() const { return state_ != State::Text; }
    // True when nothing has been written since the last line ended.
    [[nodiscard]] bool at_line_start() const { return !dirty_; }

private:
    enum class State { Text, Escape, Csi };
    void end_line(Picos when);
    void csi(char final_byte);

    LineFn on_line_;
    State state_ = State::Text;
    std::string text_;
    std::string params_;
    std::size_t column_ = 0;
    bool dirty_ = false;
    Picos escape_began_ = 0;
};

}  // namespace board
