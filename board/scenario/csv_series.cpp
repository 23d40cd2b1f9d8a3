/*
 * Reads a time/value series from a CSV file and answers what the value is at a given time. Opening
 * makes two passes: the first validates every row, counts rows and hashes the content, and the
 * second starts a fresh stream for playback. Both passes go through the same chain, where a line
 * is split into reusable field buffers, the header settles column positions and units, and each
 * later line becomes one scaled, range-checked row. Playback keeps only the two rows around the
 * requested time, so memory does not grow with the row count, and moving back before the earlier
 * row restarts the stream.
 */
#include "scenario/csv_series.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "scenario/scenario.hpp"
#include "snapshot/hash.hpp"

namespace board {
namespace {

// Upper limit for a numeric time after scaling. In picoseconds this is 1e18, which still fits a
// signed 64-bit integer (about 9.22e18), so the rounding in next() cannot overflow.
constexpr double kMaxSeconds = 1e6;

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

std::string shown(std::string_view text) { return quote_for_message(text, 40); }

// A plain decimal number, all of the text; false for anything else
// (hexadecimal, nan, inf, trailing characters).
bool decimal(std::string_view text, double& out) {
    if (text.empty()) return false;
    if (text.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return false;
    // from_chars does not accept a leading plus sign, so it is dropped first.
    if (text.front() == '+') text.remove_prefix(1);
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // Requiring ptr to reach the end rejects partial parses: "1-2" passes the character filter but
    // stops after the 1. A value too large for a double, such as "1e400", fails through ec.
    return ec == std::errc{} && ptr == text.data() + text.size() && std::isfinite(out);
}

// "t [ms]" or "alt (ft)": the name and the unit.
void split_header(const std::string& cell, std::string& name, std::string& unit) {
    name = cell;
    unit.clear();
    if (cell.empty()) return;
    const char close = cell.back();
    const char open = close == ']' ? '[' : close == ')' ? '(' : 0;
    if (open == 0) return;
    const auto at = cell.rfind(open);
    if (at == std::string::npos) return;
    // The length leaves out the name, the opener and the closer. For "t [ms]", at is 2 and the
    // size is 6, so 2 characters from position 3 give "ms", and the name is trimmed to "t".
    unit = trim(std::string_view(cell).substr(at + 1, cell.size() - at - 2));
    name = trim(std::string_view(cell).substr(0, at));
}

bool time_scale(const std::string& unit, double& scale) {
    if (unit == "s") scale = 1.0;
    else if (unit == "ms") scale = 1e-3;
    else if (unit == "us") scale = 1e-6;
    else if (unit == "ns") scale = 1e-9;
    else return false;
    return true;
}

}  // namespace

// The order matters: check_all() consumes the stream, so rewind() must follow before at() can read
// rows. If either throws, the caller gets no object.
std::shared_ptr<CsvSeries> CsvSeries::open(Source source) {
    auto s = std::make_shared<CsvSeries>(Key{}, std::move(source));
    s->check_all();
    s->rewind();
    return s;
}

void CsvSeries::fail(const std::string& where, const std::string& problem) const {
    throw ScenarioError(source_.path + ": " + (where.empty() ? "" : where + ": ") + problem);
}

// index counts from 0 but is reported from 1. The column name is added only when the header
// supplied one.
void CsvSeries::fail_cell(std::size_t index, const std::string& problem) const {
    const std::string name = index < names_.size() ? names_[index] : std::string();
    fail("line " + std::to_string(line_) + ", column " + std::to_string(index + 1) + (name.empty() ? "" : " (" + name + ")"),
         problem);
}

bool CsvSeries::read_line() {
    // No allocation per line once the first lines have sized the buffers: a
    // recording of millions of rows is read twice.
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    for (;;) {
        if (!std::getline(in_, line_text_)) {
            // End of file is the normal way out. Only a real I/O error, flagged by bad(), is
            // reported.
            if (in_.bad()) fail("", "cannot read the file");
            return false;
        }
        ++line_;
        bytes_read_ += line_text_.size() + 1;
        // Runs before the carriage return is stripped and before comments are skipped, so a change
        // in either alters the hash. eof() is set here only when the last line has no newline, and
        // then none is hashed.
        if (hashing_) content_hash_ = fnv1a64(in_.eof() ? "" : "\n", fnv1a64(line_text_, content_hash_));
        if (!line_text_.empty() && line_text_.back() == '\r') line_text_.pop_back();
        const auto first = line_text_.find_first_not_of(" \t");
        if (first == std::string::npos || line_text_[first] == '#') continue;
        std::size_t n = 0;
        // Hands out the next buffer, reusing strings from earlier lines. fields_ can therefore
        // hold stale entries past n, and readers must go by field_count_. The reference is good
        // only until the next call, which may grow the vector.
        auto field = [&]() -> std::string& {
            if (fields_.size() <= n) fields_.emplace_back();
            std::string& f = fields_[n++];
            f.clear();
            return f;
        };
        std::size_t i = 0;
        const std::size_t end = line_text_.size();
        for (;;) {
            while (i < end && blank(line_text_[i])) ++i;
            std::string& f = field();
            // Inside quotes, commas and blanks are kept and a doubled quote stands for one, so "a
            // ""b""" reads as a "b". A quoted field must close on its own line.
            if (i < end && line_text_[i] == '"') {
                ++i;
                bool closed = false;
                while (i < end) {
                    const char c = line_text_[i++];
                    if (c != '"') {
                        f += c;
                    } else if (i < end && line_text_[i] == '"') {
                        f += '"';
                        ++i;
                    } else {
                        closed = true;
                        break;
                    }
                }
                if (!closed) fail("line " + std::to_string(line_), "a quote is not closed");
                while (i < end && line_text_[i] != ',') {
                    if (!blank(line_text_[i])) fail("line " + std::to_string(line_), "text after a closing quote");
                    ++i;
                }
            } else {
                const std::size_t start = i;
                while (i < end && line_text_[i] != ',') ++i;
                std::size_t stop = i;
                while (stop > start && blank(line_text_[stop - 1])) --stop;
                f.assign(line_text_, start, stop - start);
            }
            // Checked after the field is stored, so a trailing comma yields one more, empty field:
            // "1,2," has three.
            if (i >= end) break;
            ++i;  // the comma
        }
        field_count_ = n;
        return true;
    }
}

void CsvSeries::read_header() {
    if (!read_line()) fail("", "empty file: expected a header row naming the columns, then rows of values");
    names_.clear();
    std::vector<std::string> units;
    for (std::size_t k = 0; k < field_count_; ++k) {
        const std::string& cell = fields_[k];
        std::string name, unit;
        split_header(cell, name, unit);
        names_.push_back(name);
        units.push_back(unit);
    }
    columns_ = names_.size();
    // Matches names with their units already removed, so a column headed "t [ms]" is found as "t".
    // Duplicates are an error only for a name that is looked up; other columns may repeat.
    auto find = [&](const std::string& want) {
        std::size_t found = names_.size();
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] != want) continue;
            if (found != names_.size()) fail("line " + std::to_string(line_), "two columns are named " + shown(want));
            found = i;
        }
        if (found == names_.size()) {
            std::string all;
            for (const auto& n : names_) all += (all.empty() ? "" : ", ") + n;
            fail("line " + std::to_string(line_), "no column named " + shown(want) + " (the header has " + all + ")");
        }
        return found;
    };
    time_index_ = find(source_.time_column);
    value_index_ = find(source_.value_column);

    // A unit configured in the source overrides the one in the header. With neither, cell_units_
    // makes next() pass each time cell to parse_time_text().
    const std::string time_unit = source_.time_unit.empty() ? units[time_index_] : source_.time_unit;
    cell_units_ = time_unit.empty();
    time_scale_ = 1.0;
    if (!cell_units_ && !time_scale(time_unit, time_scale_)) {
        fail("line " + std::to_string(line_) + ", column " + std::to_string(time_index_ + 1) + " (" +
                 source_.time_column + ")",
             "time unit " + shown(time_unit) + " is not s, ms, us or ns");
    }
    const std::string& vu = units[value_index_];
    value_scale_ = 1.0;
    value_offset_ = 0.0;
    bool known = vu.empty();
    std::string choices;
    if (source_.unit == "m") {
        choices = "m or ft";
        if (vu == "m") known = true;
        if (vu == "ft") known = true, value_scale_ = 0.3048;
    } else {
        choices = "C or degC";
        // The degree sign is spelled as UTF-8 bytes. The literal is split because C is a hex digit
        // and would otherwise be read as part of the escape.
        if (vu == "C" || vu == "degC" || vu == "\xC2\xB0" "C" || vu == source_.unit) known = true;
    }
    if (!known) {
        fail("line " + std::to_string(line_) + ", column " + std::to_string(value_index_ + 1) + " (" +
                 source_.value_column + ")",
             "unit " + shown(vu) + " is not known (use " + choices + ")");
    }
}

bool CsvSeries::next(Row& row) {
    if (!read_line()) return false;
    // A row may be shorter than the header as long as it reaches both columns in use.
    const std::size_t need = std::max(time_index_, value_index_) + 1;
    if (field_count_ < need) {
        fail("line " + std::to_string(line_),
             "expected " + std::to_string(columns_) + " columns, found " + std::to_string(field_count_));
    }
    const std::string& tc = fields_[time_index_];
    if (cell_units_) {
        const std::string problem = parse_time_text(tc, row.at);
        if (!problem.empty()) fail_cell(time_index_, problem);
    } else {
        double x = 0;
        if (!decimal(tc, x)) fail_cell(time_index_, shown(tc) + " is not a number");
        const double seconds = x * time_scale_;
        if (seconds < 0) fail_cell(time_index_, shown(tc) + ": a time must not be negative");
        // Written as a negated comparison so that a NaN would be rejected too.
        if (!(seconds <= kMaxSeconds)) fail_cell(time_index_, shown(tc) + ": too large (at most 1000000 s)");
        // A cell of 1.5 in a column in ms becomes 0.0015 s and is stored as 1500000000 ps.
        row.at = static_cast<Picos>(std::llround(seconds * 1e12));
    }
    const std::string& vc = fields_[value_index_];
    double v = 0;
    if (!decimal(vc, v)) fail_cell(value_index_, shown(vc) + " is not a number");
    // Scaling comes before the range check, so lo and hi are in the source's unit: 1000 ft is
    // compared as 304.8 m.
    v = v * value_scale_ + value_offset_;
    if (!(v >= source_.lo && v <= source_.hi)) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%.10g is out of range (%.10g .. %.10g %s)", v, source_.lo, source_.hi,
                      source_.unit.c_str());
        fail_cell(value_index_, buf);
    }
    row.value = v;
    return true;
}

void CsvSeries::check_all() {
    // The error_code overload does not throw; a missing path falls through to the open failure
    // below.
    std::error_code ec;
    if (std::filesystem::is_directory(source_.path, ec)) fail("", "is a directory, not a CSV file");
    // Binary mode keeps line endings as stored, so the hash does not depend on the platform's text
    // translation.
    in_ = std::ifstream(source_.path, std::ios::binary);
    if (!in_) fail("", "cannot open the CSV file");
    line_ = bytes_read_ = rows_ = 0;
    content_hash_ = fnv1a64("csv:");
    hashing_ = true;
    read_header();
    Row row, previous;
    while (next(row)) {
        // Strictly increasing times give at() a nonzero divisor between neighbouring rows.
        // previous is read only once a first row has filled it.
        if (rows_ > 0 && row.at <= previous.at) fail_cell(time_index_, "times must increase (the row before is later or the same)");
        previous = row;
        ++rows_;
    }
    hashing_ = false;
    if (rows_ == 0) fail("", "no rows of values after the header");
}

// Leaves rows_ and content_hash_ as check_all() set them, since hashing_ is off by now. Clearing
// the flags discards the row window.
void CsvSeries::rewind() {
    in_ = std::ifstream(source_.path, std::ios::binary);
    if (!in_) fail("", "cannot open the CSV file");
    line_ = bytes_read_ = 0;
    read_header();
    have_before_ = have_after_ = ended_ = false;
}

// Steps forward until before_ is the last row at or before t and after_ the first row beyond it.
// Rising times thus cost one pass in total, while a t earlier than before_ rereads from the top.
double CsvSeries::at(Picos t) {
    if (have_before_ && t < before_.at) rewind();
    for (;;) {
        if (!have_after_) {
            bool got = false;
            if (!ended_) {
                // The file was checked when it was opened; a file changed
                // since then ends where it stops making sense.
                try {
                    got = next(after_);
                } catch (const ScenarioError&) {
                    got = false;
                }
                if (got && have_before_ && after_.at <= before_.at) got = false;
            }
            if (!got) {
                // Remembered so that later calls do not read past the end again; only rewind()
                // clears it.
                ended_ = true;
                break;
            }
            have_after_ = true;
        }
        if (after_.at > t) break;
        before_ = after_;
        have_before_ = true;
        have_after_ = false;
    }
    // Before the first row, the first row's value applies.
    if (!have_before_) return have_after_ ? after_.value : 0.0;
    // Past the last row its value is held; without linear, each value holds until the next row.
    if (!have_after_ || !source_.linear) return before_.value;
    // With rows 10 at 1000 ps and 20 at 3000 ps, t = 1500 gives f = 0.25 and a result of 12.5.
    const double f = static_cast<double>(t - before_.at) / static_cast<double>(after_.at - before_.at);
    return before_.value + (after_.value - before_.value) * f;
}

}  // namespace board
