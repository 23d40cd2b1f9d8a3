// The measurement program's own figures, apart from the board: its passes
// (each read-decode-repaint turn, seen on the sensor's bus) and the values
// it prints on its console. The run session attaches this observer to every
// run: the summary, the end line and the report read its passes; the report
// page draws its printed series.
//
// A pass begins with a read addressed right after a START on the sensor's
// bus (the program's single-register operations address their device for
// writing). The passes are counted per virtual second, in
// the seconds the board keeps (Board::per_second()), and go with the board's
// saved state as its application part.
//
// What a value line looks like is a fact of the image: its format string
// (the symbol kValueLine, "\x1B[H0;0 value=%d %d ") names the label before
// the two numbers. An image without that symbol is read with the label the
// measurement program uses, "value=".
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "i2c/bus.hpp"

namespace board {
class Board;
class StateVisitor;
}  // namespace board

namespace board::insight {

class MeasurementFigures {
public:
    // Reads the image's facts from the board's symbols and flash and
    // listens to the sensor's bus from now on, its state going with the
    // board's. The board outlives it.
    explicit MeasurementFigures(Board& board);
    MeasurementFigures(const MeasurementFigures&) = delete;
    MeasurementFigures& operator=(const MeasurementFigures&) = delete;
    ~MeasurementFigures();

    // One console byte, as it leaves the console UART at `when` (for the
    // printed values; a run that does not want them need not feed it).
    void console_byte(std::uint8_t byte, Picos when);

    // The run's passes, and those of one virtual second (0 for a second the
    // board no longer keeps).
    [[nodiscard]] std::uint64_t passes() const;
    [[nodiscard]] std::uint64_t passes_in(std::uint64_t second) const;
    // The summary's "passes" and each per_second record's, as the board's
    // summary leaves them out.
    void add_to_summary(nlohmann::json& summary) const;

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

    void visit_state(StateVisitor& v);

private:
    void line_done(Picos when);
    void on_bus_event(const BusEvent& ev);

    Board& board_;
    I2cBus::ListenerId listener_ = 0;
    std::string label_;
    std::string line_;
    bool in_line_ = false;
    std::vector<Printed> printed_;
    // Passes per second from second first_second_ on (as many seconds as the
    // board keeps at most), and those of the seconds before it, summed.
    bool after_start_ = false;
    std::deque<std::uint64_t> seconds_;
    std::uint64_t first_second_ = 0, dropped_ = 0;
};

}  // namespace board::insight
