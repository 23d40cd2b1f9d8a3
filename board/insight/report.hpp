// The report page of a run: one self-contained HTML file (inline SVG, CSS
// and a little script; nothing is fetched) with the scenario's altitude and
// temperature against the values the firmware printed, the LED (and button)
// timelines, bus transactions and faults, passes per second, the CPU's busy
// share, the interrupt timing, the top functions and the summary's fields.
//
// The charts are SVG written here by hand: a few time charts with axes,
// ticks and legends need no plotting library, the page stays small, opens
// without a network and without script, and reads the same everywhere. The
// script only adds a zoom of the time axis and checks the page.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "board.hpp"

namespace board::insight {

class Insight;

class MeasurementFigures;

// What the page needs beyond the board's own counts and the program's own
// figures (insight/measurement.hpp), recorded as the run goes.
class ReportRecorder {
public:
    explicit ReportRecorder(Board& board);
    ReportRecorder(const ReportRecorder&) = delete;
    ReportRecorder& operator=(const ReportRecorder&) = delete;

    // One console byte, at the board's current time (the UART's line).
    void console_byte(std::uint8_t byte);

    struct Mark {
        double t;
        std::string what;
    };
    // A pin of the board over time: an LED (lit when high) or a button's pin
    // (pressed when low), with its level changes.
    struct PinTrack {
        std::string name;
        char port;
        unsigned pin;
        bool button;
        bool level = false;
        std::vector<std::pair<double, bool>> changes;
    };
    [[nodiscard]] const std::vector<PinTrack>& pins() const { return pins_; }
    [[nodiscard]] const std::vector<double>& transactions() const { return transactions_; }
    [[nodiscard]] const std::vector<Mark>& bus_faults() const { return bus_faults_; }

    // Exceptions over the whole run, counted in slices of virtual time that
    // double in width whenever there are too many (the memory stays small
    // however long the run): a page draws one mark per pixel column from them.
    struct ExceptionSlice {
        std::uint64_t count = 0, faults = 0;
        unsigned first_number = 0;
        std::string first_fault;  // the first fault's text in the slice
    };
    [[nodiscard]] const std::vector<ExceptionSlice>& exception_slices() const { return slices_; }
    [[nodiscard]] double slice_seconds() const { return slice_s_; }
    [[nodiscard]] std::uint64_t exceptions_seen() const { return exceptions_seen_; }
    // The console screen at chosen times (0.5 s, 1 s, 2 s, 4 s, ... and the
    // last line at the end): the time and the lines shown.
    struct Screen {
        double t;
        std::vector<std::string> lines;
    };
    [[nodiscard]] const std::vector<Screen>& screens() const { return screens_; }
    [[nodiscard]] std::vector<std::string> screen_now() const;

private:
    void on_exception(double t, unsigned number, const std::string& cause);
    void screen_byte(std::uint8_t byte, double t);

    Board& board_;
    std::vector<ExceptionSlice> slices_;
    double slice_s_ = 1e-3;
    std::uint64_t exceptions_seen_ = 0;
    std::vector<Screen> screens_;
    double next_screen_ = 0.5;
    // A small terminal: rows of text, the cursor, escape sequences skipped.
    std::vector<std::string> rows_;
    std::size_t row_ = 0, col_ = 0;
    std::string esc_;
    bool in_esc_ = false;
    std::vector<PinTrack> pins_;
    std::vector<double> transactions_;
    std::vector<Mark> bus_faults_;
};

// Writes the page, the printed values from the program's figures; throws
// OutputError if it cannot.
void write_report(const std::string& path, Board& board, const Scenario& scenario, const ReportRecorder& recorder,
                  const MeasurementFigures& figures, const Insight& insight, const nlohmann::json& summary);

}  // namespace board::insight
