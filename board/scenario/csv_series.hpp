// A quantity over time read from a CSV file, as flight logs and bench
// recordings come: a header row naming the columns, then one row per
// sample. The file is checked once from end to end when it is opened (every
// row, with the file, line and column of the first problem), then read again
// as virtual time goes on, a few rows at a time: a recording of any length
// takes the memory of two rows.
//
// The format:
//   - fields separated by commas, blanks around them ignored, a field may be
//     in double quotes; blank lines and lines starting with '#' are skipped;
//     lines may end in CR LF;
//   - the first other line is the header: column names, each optionally
//     followed by its unit in brackets or parentheses ("t [ms]", "alt (ft)");
//   - the time column: seconds, or the header's unit (s, ms, us, ns), or each
//     cell a time with its unit ("250 ms"); times must increase strictly and
//     lie in 0 .. 1000000 s;
//   - the value column: a decimal number in the signal's unit, or in a unit
//     the header gives that converts to it (altitude: m, ft; temperature: C,
//     degC);
//   - columns other than these two are not read.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace board {

class CsvSeries {
public:
    struct Source {
        std::string path;         // the file, as it is opened
        std::string time_column;  // header name of the time column
        std::string value_column;
        std::string time_unit;    // "": the header's unit, or seconds
        bool linear = true;       // else steps
        // The value's unit ("m", "degrees C") and its range, checked for every row.
        std::string unit;
        double lo = 0, hi = 0;
    };

    // Checks the whole file; throws ScenarioError ("flight.csv: line 7,
    // column 2 (altitude): ...") for the first problem.
    static std::shared_ptr<CsvSeries> open(Source source);

    // The value at time t: before the first row the first value, after the
    // last row the last, in between a line or a step. Fastest when t does
    // not go back (it then reads on); going back reads the file again from
    // its start.
    [[nodiscard]] double at(Picos t);

    [[nodiscard]] const Source& source() const { return source_; }
    [[nodiscard]] std::uint64_t rows() const { return rows_; }
    // The fingerprint of the file's contents as checked when it was opened
    // (every line, its line end included): a saved state records it, so that
    // a state is not continued from another recording or a changed file.
    [[nodiscard]] std::uint64_t content_hash() const { return content_hash_; }
    // How far into the file the reading has come, in bytes.
    [[nodiscard]] std::uint64_t bytes_read() const { return bytes_read_; }

    // For open() only (std::make_shared needs a public constructor).
    struct Key {
        explicit Key() = default;
    };
    CsvSeries(Key, Source source) : source_(std::move(source)) {}

private:
    struct Row {
        Picos at = 0;
        double value = 0;
    };
    [[noreturn]] void fail(const std::string& where, const std::string& problem) const;
    [[noreturn]] void fail_cell(std::size_t index, const std::string& problem) const;
    void rewind();
    // The next data row, false at the end of the file.
    bool next(Row& row);
    void check_all();
    void read_header();
    // The fields of the line just read, in fields_.
    bool read_line();

    Source source_;
    std::ifstream in_;
    std::uint64_t line_ = 0, rows_ = 0, bytes_read_ = 0;
    std::uint64_t content_hash_ = 0;
    bool hashing_ = false;  // while the file is checked
    std::size_t time_index_ = 0, value_index_ = 0, columns_ = 0;
    double time_scale_ = 1.0;  // to seconds, when the cells are bare numbers
    bool cell_units_ = false;  // the cells carry their own units
    double value_scale_ = 1.0, value_offset_ = 0.0;
    std::string line_text_;
    std::vector<std::string> fields_;  // the first field_count_ are the line's
    std::size_t field_count_ = 0;
    std::vector<std::string> names_;
    // The two rows around the last time asked for.
    Row before_, after_;
    bool have_before_ = false, have_after_ = false, ended_ = false;
};

}  // namespace board
