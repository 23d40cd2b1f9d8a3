// The measurement program's own figures, apart from the board: the values
// it prints on its console. The run session attaches this observer to the
// console; the report page draws its series.
//
// What a value line looks like is a fact of the image: its format string
// (the symbol kValueLine, "\x1B[H0;0 value=%d %d ") names the label before
// the two numbers. An image without that symbol is read with the label the
// measurement program uses, "value=".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace board {
class Board;
}

namespace board::insight {

class MeasurementFigures {
public:
    // Reads the image's facts from the board's symbols and flash.
    explicit MeasurementFigures(Board& board);

    // One console byte, as it leaves the console UART at `when`.
    void console_byte(std::uint8_t byte, Picos when);

    // A value line: "<label><temperature> <altitude> ", both in
    // ten-thousandths, after an escape sequence.
    struct Printed {
        double t;  // seconds
        double temperature, altitude;
    };
    [[nodiscard]] const std::vector<Printed>& printed() const { return printed_; }
    // The label a value line carries ("value=").
    [[nodiscard]] const std::string& label() const { return label_; }

    // The label in a value line's format string: the word before its first
    // conversion ("value=" of "\x1B[H0;0 value=%d %d "); empty if it has none.
    [[nodiscard]] static std::string label_of(std::string_view format);

private:
    void line_done(Picos when);

    std::string label_;
    std::string line_;
    bool in_line_ = false;
    std::vector<Printed> printed_;
};

}  // namespace board::insight
