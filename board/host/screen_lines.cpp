/*
 * Runs a small state machine over the console bytes in put(): plain bytes edit text_ at column_,
 * while ESC and '[' lead into a sequence whose final byte is handed to csi(). Both ways of ending
 * a line, '\n' and a cursor home, go through end_line(), which reports text_ and starts afresh.
 * dirty_ tells a line that has been written to from a fresh one.
 */
#include "host/screen_lines.hpp"

namespace board {

void ScreenLines::end_line(Picos when) {
    // The callback gets a view into text_, which is cleared right after, so it must copy what it
    // wants to keep.
    on_line_(text_, when);
    text_.clear();
    column_ = 0;
    dirty_ = false;
}

void ScreenLines::csi(char final_byte) {
    switch (final_byte) {
        case 'H':
        case 'f':
            // Home is row 1, column 1: no parameters, or only 1s, 0s and ';'.
            if (params_.find_first_not_of("01;") == std::string::npos) {
                if (dirty_) end_line(escape_began_);
                column_ = 0;
            }
            break;
        case 'K':
            if (params_.empty() || params_ == "0") {
                if (column_ < text_.size()) text_.resize(column_);
            } else if (params_ == "2") {
                // column_ stays where it was: after "abc" and this erase, the next character lands
                // in column 3, behind three spaces that put() fills in.
                text_.clear();
            }
            break;
        default: break;  // colours, other cursor moves, erasing the screen
    }
}

void ScreenLines::put(std::uint8_t byte, Picos when) {
    const char c = static_cast<char>(byte);
    switch (state_) {
        case State::Escape:
            if (c == '[') {
                state_ = State::Csi;
                params_.clear();
            } else {
                state_ = State::Text;  // a two-byte sequence
            }
            return;
        case State::Csi:
            if (byte >= 0x40 && byte <= 0x7E) {
                state_ = State::Text;
                csi(c);
            } else if (byte == 0x18 || byte == 0x1A) {
                state_ = State::Text;  // CAN, SUB: the sequence is cancelled
            } else if (byte >= 0x20) {
                params_ += c;
            }
            return;
        case State::Text: break;
    }
    switch (byte) {
        case 0x1B:
            state_ = State::Escape;
            escape_began_ = when;
            return;
        case '\n': end_line(when); return;
        case '\r': column_ = 0; return;
        case '\b':
            if (column_ > 0) --column_;
            return;
        case '\t': {
            // From column 3 this gives 8 and from column 8 it gives 16, so a tab moves at least
            // one place.
            const std::size_t next = (column_ / 8 + 1) * 8;
            if (text_.size() < next) text_.resize(next, ' ');
            column_ = next;
            dirty_ = true;
            return;
        }
        default: break;
    }
    if (byte < 0x20 || byte == 0x7F) return;
    if (column_ < text_.size()) {
        text_[column_] = c;
    } else {
        text_.resize(column_, ' ');
        text_ += c;
    }
    ++column_;
    dirty_ = true;
}

}  // namespace board
