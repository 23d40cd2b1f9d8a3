/*
 * Turns JSON text, sample bytes or a sample CSV into a Scenario, and tells what the sensor reads
 * at a given virtual time. Scenario::load passes the file's text to parse, where Builder makes a
 * JSON tree and has Parser convert the elements of the long arrays into a Streamed as soon as each
 * is complete. Only then does Parser::scenario walk the remaining tree, take over the streamed
 * vectors and fill in the result. Both report problems as a ScenarioError naming origin and field.
 * Signal::at and Scenario::reading_at search their points by halves and so depend on the rising
 * times that Parser enforces.
 */
#include "scenario/scenario.hpp"
#include "scenario/nearest_name.hpp"

#include "snapshot/hash.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

namespace board {

using json = nlohmann::json;

// ---- signals and samples -------------------------------------------------------

Signal Signal::constant(double v) {
    Signal s;
    s.kind = Kind::Constant;
    s.value = v;
    return s;
}

// Before its first point or start a signal has its first value, after the last its last one. The
// method is const, but for a CSV signal the call moves the reading position of the series, so
// times that go back cost another read of the file.
double Signal::at(Picos t) const {
    switch (kind) {
        case Kind::Constant: return value;
        case Kind::Csv: return csv ? csv->at(t) : 0.0;
        case Kind::Ramp:
            // Testing the end first makes a ramp with start equal to end a plain jump: from that
            // time on it is `to`, before it `from`, and the division below is never reached with a
            // zero length.
            if (t >= end) return to;
            if (t <= start) return from;
            // From 0 to 100 between 2 s and 4 s, the time 3 s gives the fraction 0.5 and the value
            // 50.
            return from + (to - from) * (static_cast<double>(t - start) / static_cast<double>(end - start));
        case Kind::Table: {
            // The parser refuses empty tables; this covers a signal filled in by other means.
            if (points.empty()) return 0.0;
            // Besides holding the first value, this guarantees that the search below cannot return
            // begin(), so stepping back one point is valid.
            if (t < points.front().at) return points.front().value;
            // Last point at or before t.
            auto it = std::upper_bound(points.begin(), points.end(), t,
                                       [](Picos when, const Point& p) { return when < p.at; });
            // `it` is the first point later than t. With points at 1, 2 and 3 s and t = 2 s it is
            // the one at 3 s, and p the one at 2 s: a point counts from its own time on.
            const Point& p = *std::prev(it);
            // After the last point there is no next one to draw a line to, so the last value holds
            // in linear tables too.
            if (!linear || it == points.end()) return p.value;
            const Point& q = *it;
            // The divisor is not zero because add_point accepts strictly increasing times only.
            // Between 10 at 1 s and 30 at 3 s, the time 2 s gives 20.
            return p.value + (q.value - p.value) * (static_cast<double>(t - p.at) / static_cast<double>(q.at - p.at));
        }
    }
    return 0.0;
}

// Raw points take precedence: when there are any, the altitude and temperature signals are not
// consulted. Raw bytes are held from point to point and never interpolated.
Scenario::Reading Scenario::reading_at(Picos t) const {
    Reading r;
    if (!raw.empty()) {
        auto it = std::upper_bound(raw.begin(), raw.end(), t, [](Picos when, const RawPoint& p) { return when < p.at; });
        // Before the first point its bytes already apply, the same rule as for tables.
        r.raw = it == raw.begin() ? raw.front().bytes : std::prev(it)->bytes;
        return r;
    }
    r.metres = altitude.at(t);
    r.celsius = temperature.at(t);
    return r;
}

// A single raw point at time 0, which reading_at then returns for every time asked for.
Scenario Scenario::from_sample_bytes(std::array<std::uint8_t, 5> bytes) {
    Scenario s;
    s.origin = "sample bytes";
    s.raw.push_back(RawPoint{0, bytes});
    return s;
}

namespace {

// At most 60 bytes of the user's text go into a message, with control characters escaped.
std::string quote(std::string_view text) { return quote_for_message(text, 60); }

std::string hex_bytes_text(std::string_view text) { return "sample bytes " + quote(text); }

// Parses sample bytes; on failure returns the problem (empty on success).
std::string parse_bytes_text(std::string_view text, std::array<std::uint8_t, 5>& out) {
    // Blanks and commas both separate, and a run of them counts as one separator: "00 7B,80, 17
    // 40" gives five tokens. The tokens are views into `text`.
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (std::isspace(static_cast<unsigned char>(text[i])) != 0 || text[i] == ',')) ++i;
        const std::size_t begin = i;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) == 0 && text[i] != ',') ++i;
        // Separators at the end of the text leave i equal to begin; without the test they would
        // add an empty token and spoil the count.
        if (i > begin) tokens.push_back(text.substr(begin, i - begin));
    }
    if (tokens.size() != 5) {
        return "expected 5 hexadecimal bytes, found " + std::to_string(tokens.size());
    }
    for (std::size_t k = 0; k < 5; ++k) {
        std::string_view tok = tokens[k];
        // "0x7B" becomes "7B". A bare "0x" is too short to lose its prefix, and is then refused
        // because the conversion stops at the x.
        if (tok.size() > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X')) tok.remove_prefix(2);
        unsigned value = 0;
        const auto [ptr, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), value, 16);
        // Stopping before the end refuses "7G", and the limit of two digits refuses "123". Two
        // hexadecimal digits reach at most 255, so the cast below loses nothing.
        if (tok.empty() || tok.size() > 2 || ec != std::errc{} || ptr != tok.data() + tok.size()) {
            return quote(tokens[k]) + " is not a hexadecimal byte";
        }
        // Bytes ahead of a bad token are already stored by the time the problem is returned, so
        // `out` counts only when the returned text is empty.
        out[k] = static_cast<std::uint8_t>(value);
    }
    return {};
}

}  // namespace

// The throwing form of parse_bytes_text, for bytes that do not come from a scenario file: the
// message starts with the quoted text instead of an origin and field.
std::array<std::uint8_t, 5> Scenario::parse_sample_bytes(std::string_view text) {
    std::array<std::uint8_t, 5> out{};
    const std::string problem = parse_bytes_text(text, out);
    if (!problem.empty()) throw ScenarioError(hex_bytes_text(text) + ": " + problem);
    return out;
}

// ---- times -------------------------------------------------------------------------

namespace {
// A million seconds is 1e18 picoseconds, which still fits the signed 64-bit result of std::llround
// (up to about 9.2e18).
constexpr double kMaxSeconds = 1e6;
// Declared here because parse_time_text needs it ahead of its definition among the JSON helpers.
std::string seconds_to_time(double seconds, Picos& out);
}  // namespace

// Returns the problem, or an empty string on success; `out` is written on success only. "250 ms"
// is read as 250, scaled by 1e-3 to 0.25 s and stored as 250000000000 ps. With `unit_required` a
// bare "0.25" is refused, otherwise it means seconds.
std::string parse_time_text(std::string_view text, Picos& out, bool unit_required) {
    // Taken before the blanks are trimmed, so that messages show the text as it was given.
    const std::string quoted = quote(text);
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    std::string_view rest = text;
    while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && blank(rest.back())) rest.remove_suffix(1);
    // A plain decimal number: digits, a point, an exponent; from_chars alone
    // would also take "nan", "inf" and "infinity".
    const std::size_t digits_at = !rest.empty() && rest.front() == '-' ? 1 : 0;
    // The size test covers an empty text and a lone "-". A minus sign is let through here on
    // purpose: "-1 s" then gets the more exact answer "must not be negative" from seconds_to_time.
    if (rest.size() <= digits_at ||
        !(std::isdigit(static_cast<unsigned char>(rest[digits_at])) != 0 || rest[digits_at] == '.')) {
        // Only the wording depends on this: "nan" is called not a number, while "soon" or "inf"
        // gets the examples of valid times.
        const bool nan = rest.size() >= digits_at + 3 &&
                         (rest.substr(digits_at, 3) == "nan" || rest.substr(digits_at, 3) == "NaN" ||
                          rest.substr(digits_at, 3) == "NAN");
        return quoted + (nan ? " is not a number" : " is not a time (e.g. 0.25, \"250 ms\", \"50 us\")");
    }
    double x = 0.0;
    const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), x, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) return quoted + ": too large (at most 1000000 s)";
    // Reached by a text such as ".", which passes the check of its first character but holds no
    // digits.
    if (ec != std::errc{}) return quoted + " is not a time (e.g. 0.25, \"250 ms\", \"50 us\")";
    // Whatever follows the number is the unit. Blanks between the two are dropped, so "250ms" and
    // "250 ms" are equal.
    std::string_view unit = rest.substr(static_cast<std::size_t>(ptr - rest.data()));
    while (!unit.empty() && blank(unit.front())) unit.remove_prefix(1);
    // In "0x10" the conversion stops after the 0 and leaves "x10". Without this case the message
    // would complain about a unit, which hides the real mistake.
    if (!unit.empty() && (unit.front() == 'x' || unit.front() == 'X') && x == 0.0) {
        return quoted + " is not a decimal number";
    }
    // Seconds per unit. Units are matched exactly, so "MS" is refused.
    double scale = 0.0;
    if (unit.empty() && !unit_required) scale = 1.0;
    else if (unit == "s") scale = 1.0;
    else if (unit == "ms") scale = 1e-3;
    else if (unit == "us") scale = 1e-6;
    else if (unit == "ns") scale = 1e-9;
    else return quoted + ": unit must be s, ms, us or ns";
    // The range is checked after scaling: "2000000 ms" is 2000 s and accepted, although the number
    // alone exceeds the limit in seconds.
    const std::string problem = seconds_to_time(x * scale, out);
    return problem.empty() ? problem : quoted + ": " + problem;
}

// ---- JSON ------------------------------------------------------------------------

namespace {

// Up to ten significant digits without trailing zeros, so 40000 and 0.1 appear in messages as a
// user would write them.
std::string format_number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// Seconds to picoseconds, within the range every time of a scenario keeps to.
std::string seconds_to_time(double seconds, Picos& out) {
    // NaN is sorted out first, since it would pass the comparison with zero below. On any problem
    // `out` keeps its old value.
    if (std::isnan(seconds)) return "not a number";
    if (seconds < 0.0) return "must not be negative";
    if (!(seconds <= kMaxSeconds)) return "too large (at most 1000000 s)";
    // Rounds to the nearest picosecond instead of cutting off. A time below half a picosecond
    // becomes 0, which is why positive_time tests the converted value.
    out = static_cast<Picos>(std::llround(seconds * 1e12));
    return {};
}

// The long arrays of a scenario (table points, faults), converted element by
// element while the text is read, so that a table of a million points is
// kept as a million compact points and never as a million JSON values.
struct Streamed {
    // Filled by Builder while the text is read, then moved into the result by Parser::scenario.
    // Altitude and temperature have a list each, because their tables may come in either order and
    // each is checked for rising times on its own.
    std::vector<Signal::Point> altitude, temperature;
    std::vector<RawPoint> raw;
    std::vector<BusFault> faults;
};

// Converts JSON values into the scenario's types, checking each on the way. Builder calls it for
// single elements during reading, and Scenario::parse for the whole tree afterwards; its methods
// are const and keep nothing between calls. The `field` argument they share is the dotted path
// that an error message names.
class Parser {
public:
    // The button names are copied into strings, so the views passed in need not outlive the
    // constructor.
    Parser(std::string origin, std::span<const std::string_view> buttons)
        : origin_(std::move(origin)), buttons_(buttons.begin(), buttons.end()) {}

    // Gives "origin: field: problem"; an empty field, for problems of the text as a whole, is left
    // out with its colon. Being noreturn, it lets the checks below go on without an else or a
    // return after it.
    [[noreturn]] void fail(const std::string& field, const std::string& problem) const {
        throw ScenarioError(origin_ + ": " + (field.empty() ? "" : field + ": ") + problem);
    }

    // Stops at the first key that is not allowed. For "colum" the nearest allowed name is
    // "column", one edit away, which is within the limit for five letters, so the message suggests
    // it.
    void check_keys(const json& obj, const std::string& field, std::initializer_list<std::string_view> allowed) const {
        for (const auto& item : obj.items()) {
            if (std::find(allowed.begin(), allowed.end(), item.key()) == allowed.end()) {
                const std::string near = nearest_name(item.key(), allowed);
                fail(join(field, printable_key(item.key())),
                     near.empty() ? "unknown key" : "unknown key; did you mean \"" + near + "\"?");
            }
        }
    }

    // A key as it is named in a message (without the quotes unless needed).
    static std::string printable_key(std::string_view key) {
        // Keys over 60 bytes or with control characters go through quote(), which shortens and
        // escapes them; ordinary keys stay bare so that paths read like "altitude.points".
        const bool plain = key.size() <= 60 && std::all_of(key.begin(), key.end(), [](char c) {
            return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
        });
        return plain ? std::string(key) : quote(key);
    }

    static std::string join(const std::string& field, std::string_view key) {
        // At the top level the field is empty, and the key stands without a leading dot.
        return field.empty() ? std::string(key) : field + "." + std::string(key);
    }
    static std::string index(const std::string& field, std::size_t i) {
        return field + "[" + std::to_string(i) + "]";
    }

    // Takes integers and fractions alike, but no number written as a string.
    double number(const json& v, const std::string& field) const {
        if (!v.is_number()) fail(field, "expected a number");
        return v.get<double>();
    }

    double bounded(const json& v, const std::string& field, double lo, double hi, std::string_view unit) const {
        const double x = number(v, field);
        // Both bounds are allowed values. The condition is written as a negation so that NaN, for
        // which every comparison is false, would be refused as well.
        if (!(x >= lo && x <= hi)) {
            fail(field, format_number(x) + " is out of range (" + format_number(lo) + " .. " + format_number(hi) +
                            " " + std::string(unit) + ")");
        }
        return x;
    }

    std::uint64_t integer(const json& v, const std::string& field, std::uint64_t lo, std::uint64_t hi,
                          bool allow_hex_text = false) const {
        std::uint64_t x = 0;
        // The JSON library stores integers without a minus sign as unsigned, so an integer that
        // reaches the next branch is negative. Numbers written as 1.5 or 1.0 are floating point
        // and end in the last branch.
        if (v.is_number_unsigned()) {
            x = v.get<std::uint64_t>();
        } else if (v.is_number_integer()) {
            fail(field, "must not be negative");
        } else if (allow_hex_text && v.is_string()) {
            const std::string& s = v.get_ref<const std::string&>();
            std::string_view digits = s;
            int base = 10;
            // "0x60" is read as "60" in base 16 and gives 96, the same as "96" in base 10. A bare
            // "0x" stays decimal and is refused below, where the conversion stops at the x.
            if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
                digits.remove_prefix(2);
                base = 16;
            }
            const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), x, base);
            // Refuses empty text, characters after the digits and values beyond 64 bits, all with
            // one message.
            if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size()) {
                fail(field, "expected an integer, e.g. 96 or \"0x60\"");
            }
        } else {
            fail(field, "expected an integer");
        }
        // Callers cast the result to narrower types and rely on `hi` to make that lossless.
        if (x < lo || x > hi) {
            fail(field, std::to_string(x) + " is out of range (" + std::to_string(lo) + " .. " + std::to_string(hi) + ")");
        }
        return x;
    }

    // A time: seconds as a number, or a string with a unit ("50 us").
    Picos time(const json& v, const std::string& field) const {
        Picos t = 0;
        std::string problem;
        if (v.is_number()) {
            problem = seconds_to_time(v.get<double>(), t);
        } else if (v.is_string()) {
            // Text must carry its unit: the JSON number 0.25 is a time in seconds, but the string
            // "0.25" is refused.
            problem = parse_time_text(v.get_ref<const std::string&>(), t, true);
        } else {
            fail(field, "expected a time: seconds as a number, or a string such as \"50 us\"");
        }
        if (!problem.empty()) fail(field, problem);
        return t;
    }

    Picos positive_time(const json& v, const std::string& field) const {
        const Picos t = time(v, field);
        // Tests the converted time, so "0.0004 ns", which is not zero but rounds to 0 ps, is
        // refused too.
        if (t == 0) fail(field, "must be positive");
        return t;
    }

    // One [time, value] pair of a table, after those in `out`.
    void add_point(std::vector<Signal::Point>& out, const json& p, const std::string& f, double lo, double hi,
                   std::string_view unit) const {
        if (!p.is_array() || p.size() != 2) fail(f, "expected a [time, value] pair");
        const Picos at = time(p[0], f + "[0]");
        // Compares with the last point in `out`, whether it was streamed or came from the tree.
        // Equal times are refused as well, since Signal::at divides by the distance between
        // neighbours.
        if (!out.empty() && at <= out.back().at) fail(f + "[0]", "times must increase");
        out.push_back(Signal::Point{at, bounded(p[1], f + "[1]", lo, hi, unit)});
    }

    // One [time, bytes] pair of a raw table, after those in `out`.
    void add_raw_point(std::vector<RawPoint>& out, const json& p, const std::string& f) const {
        if (!p.is_array() || p.size() != 2) fail(f, "expected a [time, bytes] pair");
        const Picos at = time(p[0], f + "[0]");
        // Scenario::reading_at finds its point by binary search, which needs these times sorted.
        if (!out.empty() && at <= out.back().at) fail(f + "[0]", "times must increase");
        out.push_back(RawPoint{at, bytes(p[1], f + "[1]")});
    }

    // `streamed_points`: the table's points, converted while the text was read.
    Signal signal(const json& v, const std::string& field, double lo, double hi, std::string_view unit,
                  std::vector<Signal::Point>&& streamed_points) const {
        // A bare number is short for a constant signal, with the same range check.
        if (v.is_number()) return Signal::constant(bounded(v, field, lo, hi, unit));
        if (!v.is_object()) fail(field, "expected a number or an object with a \"type\"");
        if (!v.contains("type")) fail(join(field, "type"), "missing (constant, ramp, table or csv)");
        const std::string type = text(v.at("type"), join(field, "type"));
        Signal s;
        if (type == "constant") {
            check_keys(v, field, {"type", "value"});
            s = Signal::constant(bounded(required(v, field, "value"), join(field, "value"), lo, hi, unit));
        } else if (type == "ramp") {
            check_keys(v, field, {"type", "from", "to", "start", "end"});
            s.kind = Signal::Kind::Ramp;
            s.from = bounded(required(v, field, "from"), join(field, "from"), lo, hi, unit);
            s.to = bounded(required(v, field, "to"), join(field, "to"), lo, hi, unit);
            // Without a start the ramp begins at time 0.
            s.start = v.contains("start") ? time(v.at("start"), join(field, "start")) : 0;
            s.end = time(required(v, field, "end"), join(field, "end"));
            // Equal times are allowed and make the ramp a jump.
            if (s.end < s.start) fail(join(field, "end"), "must not be before start");
        } else if (type == "table") {
            check_keys(v, field, {"type", "interpolation", "points"});
            s.kind = Signal::Kind::Table;
            if (v.contains("interpolation")) {
                const std::string how = text(v.at("interpolation"), join(field, "interpolation"));
                // For a table "step" leaves the flag as it is. A CSV source starts out linear, so
                // further down "step" is the choice that changes it.
                if (how == "linear") s.linear = true;
                else if (how != "step") fail(join(field, "interpolation"), "must be \"step\" or \"linear\"");
            }
            const std::string pf = join(field, "points");
            const json& points = required(v, field, "points");
            if (!points.is_array()) fail(pf, "expected a non-empty array of [time, value] pairs");
            // A table is filled from one of two sides. For altitude and temperature Builder has
            // converted the points and left the JSON array empty, so the loop does nothing; for
            // other signals the streamed list is empty and the loop converts them all. Only after
            // both can an empty list mean that the table has no points.
            s.points = std::move(streamed_points);
            for (std::size_t i = 0; i < points.size(); ++i) add_point(s.points, points[i], index(pf, i), lo, hi, unit);
            if (s.points.empty()) fail(pf, "expected a non-empty array of [time, value] pairs");
        } else if (type == "csv") {
            check_keys(v, field, {"type", "file", "time", "column", "interpolation", "time_unit"});
            CsvSeries::Source source;
            // The path is resolved first, so messages about the recording name the file that is
            // actually opened.
            source.path = relative_to_scenario(text(required(v, field, "file"), join(field, "file")));
            source.time_column = v.contains("time") ? text(v.at("time"), join(field, "time")) : "time";
            source.value_column = text(required(v, field, "column"), join(field, "column"));
            if (v.contains("interpolation")) {
                const std::string how = text(v.at("interpolation"), join(field, "interpolation"));
                if (how == "step") source.linear = false;
                else if (how != "linear") fail(join(field, "interpolation"), "must be \"step\" or \"linear\"");
            }
            if (v.contains("time_unit")) {
                source.time_unit = text(v.at("time_unit"), join(field, "time_unit"));
                if (source.time_unit != "s" && source.time_unit != "ms" && source.time_unit != "us" && source.time_unit != "ns") {
                    fail(join(field, "time_unit"), "must be s, ms, us or ns");
                }
            }
            // The unit and range of this signal go along, since the series converts the header's
            // unit and checks every row itself.
            source.unit = std::string(unit);
            source.lo = lo;
            source.hi = hi;
            s.kind = Signal::Kind::Csv;
            try {
                s.csv = CsvSeries::open(std::move(source));
            } catch (const ScenarioError& e) {
                // The error from open() names the CSV file and its line, but not the scenario;
                // passing it through fail() puts the scenario's origin and field in front.
                fail(field, e.what());
            }
        } else {
            fail(join(field, "type"), quote(type) + " is not one of constant, ramp, table, csv");
        }
        return s;
    }

    // Accepts either a string of hexadecimal bytes or an array of five integers; in the array the
    // numbers are decimal, as JSON has no other form.
    std::array<std::uint8_t, 5> bytes(const json& v, const std::string& field) const {
        std::array<std::uint8_t, 5> out{};
        if (v.is_string()) {
            const std::string problem = parse_bytes_text(v.get_ref<const std::string&>(), out);
            if (!problem.empty()) fail(field, problem);
            return out;
        }
        if (v.is_array()) {
            if (v.size() != 5) fail(field, "expected 5 bytes, found " + std::to_string(v.size()));
            // The range 0 to 255 is checked per element, with its index in the message, before the
            // value is narrowed.
            for (std::size_t i = 0; i < 5; ++i) out[i] = static_cast<std::uint8_t>(integer(v[i], index(field, i), 0, 255));
            return out;
        }
        fail(field, "expected 5 bytes: a string such as \"00 7B 80 17 40\" or an array of 5 integers");
    }

    std::vector<RawPoint> raw(const json& v, const std::string& field, std::vector<RawPoint>&& streamed_points) const {
        // A bare string or array is short for one sample that holds from time 0. An array here is
        // therefore always five bytes; a list of timed samples has to be given as a "table"
        // object.
        if (v.is_string() || v.is_array()) return {RawPoint{0, bytes(v, field)}};
        if (!v.is_object()) fail(field, "expected bytes or an object with a \"type\"");
        if (!v.contains("type")) fail(join(field, "type"), "missing (constant or table)");
        const std::string type = text(v.at("type"), join(field, "type"));
        if (type == "constant") {
            check_keys(v, field, {"type", "bytes"});
            return {RawPoint{0, bytes(required(v, field, "bytes"), join(field, "bytes"))}};
        }
        if (type != "table") fail(join(field, "type"), quote(type) + " is not one of constant, table");
        check_keys(v, field, {"type", "points"});
        const std::string pf = join(field, "points");
        const json& points = required(v, field, "points");
        if (!points.is_array()) fail(pf, "expected a non-empty array of [time, bytes] pairs");
        // As in signal(): either the streamed points are there and the array is empty, or the loop
        // converts what the tree holds.
        std::vector<RawPoint> out = std::move(streamed_points);
        for (std::size_t i = 0; i < points.size(); ++i) add_raw_point(out, points[i], index(pf, i));
        if (out.empty()) fail(pf, "expected a non-empty array of [time, bytes] pairs");
        return out;
    }

    // An "absent" fault covers a span, given by times or by transaction numbers, and returns
    // early. The other types strike once, at a time or at a transaction, and share the code after
    // the type is known.
    BusFault fault(const json& v, const std::string& field) const {
        if (!v.is_object()) fail(field, "expected an object with a \"type\"");
        if (!v.contains("type")) fail(join(field, "type"), "missing");
        const std::string type = text(v.at("type"), join(field, "type"));
        BusFault f;
        if (type == "absent") {
            check_keys(v, field, {"type", "address", "from", "until", "from_transaction", "until_transaction"});
            f.kind = BusFault::Kind::Absent;
            if (v.contains("address")) {
                // Seven bits, so 0x7F is the highest address. Text is allowed here because JSON
                // has no hexadecimal numbers: 96 and "0x60" mean the same.
                f.address = static_cast<std::uint8_t>(integer(v.at("address"), join(field, "address"), 0, 0x7F, true));
            }
            const bool by_time = v.contains("from") || v.contains("until");
            const bool by_transaction = v.contains("from_transaction") || v.contains("until_transaction");
            // The two ways of giving the span cannot be mixed, not even one end of each.
            if (by_time && by_transaction) fail(field, "give from/until or from_transaction/until_transaction, not both");
            if (by_transaction) {
                // Transactions are numbered from 1, so without a beginning the span starts at the
                // first one.
                f.transaction = v.contains("from_transaction")
                                    ? transaction_number(v.at("from_transaction"), join(field, "from_transaction"))
                                    : 1;
                if (v.contains("until_transaction")) {
                    f.until_transaction = transaction_number(v.at("until_transaction"), join(field, "until_transaction"));
                    // An end equal to the beginning is refused as well, so a span is never empty
                    // or backwards.
                    if (f.until_transaction <= f.transaction) {
                        fail(join(field, "until_transaction"), "must be after from_transaction");
                    }
                }
            } else {
                if (v.contains("from")) f.at = time(v.at("from"), join(field, "from"));
                if (v.contains("until")) {
                    f.until = time(v.at("until"), join(field, "until"));
                    if (f.until <= f.at) fail(join(field, "until"), "must be after from");
                }
            }
            return f;
        }

        // Set by the type below, these decide which keys are allowed, which are read and what the
        // smallest byte number is.
        bool has_byte = false, has_duration = false;
        unsigned min_byte = 0;
        if (type == "nack_address") {
            f.kind = BusFault::Kind::NackAddress;
        } else if (type == "nack_data") {
            f.kind = BusFault::Kind::NackData;
            has_byte = true;
            // For this type the byte number starts at 1: that is the lowest value accepted and
            // also the default.
            min_byte = 1;
        } else if (type == "stretch") {
            f.kind = BusFault::Kind::Stretch;
            has_byte = true;
            has_duration = true;
        } else if (type == "stuck_sda") {
            f.kind = BusFault::Kind::StuckSda;
        } else if (type == "arbitration_lost") {
            f.kind = BusFault::Kind::ArbitrationLost;
            has_byte = true;
        } else {
            fail(join(field, "type"), quote(type) +
                                          " is not one of absent, nack_address, nack_data, stretch, stuck_sda, "
                                          "arbitration_lost");
        }
        // Keys can be checked only now that the type is known. "byte" in a nack_address fault, or
        // "duration" in anything but a stretch, is thus reported as an unknown key.
        if (has_byte && has_duration) check_keys(v, field, {"type", "at", "transaction", "byte", "duration"});
        else if (has_byte) check_keys(v, field, {"type", "at", "transaction", "byte"});
        else check_keys(v, field, {"type", "at", "transaction"});

        const bool at = v.contains("at"), tr = v.contains("transaction");
        // Equal flags mean both keys or neither, so one comparison covers the two mistakes.
        if (at == tr) fail(field, "give exactly one of \"at\" (a time) or \"transaction\" (a START number from 1)");
        if (at) {
            f.at = time(v.at("at"), join(field, "at"));
            // The key list above lets "byte" pass for either form, so the combination with a time
            // has to be refused here.
            if (v.contains("byte")) fail(join(field, "byte"), "only with \"transaction\"");
        } else {
            f.transaction = transaction_number(v.at("transaction"), join(field, "transaction"));
        }
        // The default is set first and replaced only if the key is there: 1 for nack_data, 0 for
        // the others.
        f.byte = min_byte;
        if (v.contains("byte")) f.byte = static_cast<unsigned>(integer(v.at("byte"), join(field, "byte"), min_byte, 0xFFFF));
        if (has_duration) f.duration = positive_time(required(v, field, "duration"), join(field, "duration"));
        return f;
    }

    // Has to run after the whole text was read, because it moves the finished lists out of
    // `streamed`. Elements of those lists were checked during reading, so a bad altitude point is
    // reported before an unknown key at the top level.
    Scenario scenario(const json& root, Streamed& streamed) const {
        if (!root.is_object()) fail("", "expected a JSON object at the top level");
        check_keys(root, "",
                   {"description", "sample_period", "altitude", "temperature", "raw", "faults", "console_input", "buttons",
                    "analog", "die_temperature"});
        Scenario s;
        s.origin = origin_;
        if (root.contains("description")) s.description = text(root.at("description"), "description");
        if (root.contains("sample_period")) {
            s.sample_period = positive_time(root.at("sample_period"), "sample_period");
            // A second divided by a million, which is 1 us in picoseconds; the limit itself is
            // allowed.
            if (s.sample_period < kPicosPerSecond / 1'000'000) fail("sample_period", "must be at least 1 us");
        }
        if (root.contains("raw")) {
            // reading_at ignores both signals once raw points exist, so giving them together is an
            // error here instead of having no effect later.
            if (root.contains("altitude") || root.contains("temperature")) {
                fail("raw", "cannot be combined with altitude or temperature");
            }
            s.raw = raw(root.at("raw"), "raw", std::move(streamed.raw));
        }
        if (root.contains("altitude")) {
            s.altitude = signal(root.at("altitude"), "altitude", Scenario::kMinAltitude, Scenario::kMaxAltitude, "m",
                                std::move(streamed.altitude));
        }
        if (root.contains("temperature")) {
            s.temperature = signal(root.at("temperature"), "temperature", Scenario::kMinTemperature,
                                   Scenario::kMaxTemperature, "degrees C", std::move(streamed.temperature));
        }
        if (root.contains("faults")) {
            const json& faults = root.at("faults");
            if (!faults.is_array()) fail("faults", "expected an array of fault objects");
            // Works like the tables: Builder has converted the elements and emptied the array, and
            // the loop takes whatever is still in the tree.
            s.faults = std::move(streamed.faults);
            for (std::size_t i = 0; i < faults.size(); ++i) s.faults.push_back(fault(faults[i], index("faults", i)));
        }
        if (root.contains("console_input")) s.console_input = console_input(root.at("console_input"), "console_input");
        if (root.contains("buttons")) s.buttons = buttons(root.at("buttons"), "buttons");
        if (root.contains("analog")) s.analog = analog(root.at("analog"), "analog");
        if (root.contains("die_temperature")) {
            // Builder does not stream this signal's points, so the list passed is empty and a
            // table is converted from the tree.
            s.die_temperature = signal(root.at("die_temperature"), "die_temperature", Scenario::kMinDieTemperature,
                                       Scenario::kMaxDieTemperature, "degrees C", {});
        }
        return s;
    }

private:
    // A file named in a scenario file: relative to the scenario file's
    // folder (or, for scenario text not read from a file, as it is).
    std::string relative_to_scenario(const std::string& name) const {
        const std::filesystem::path p(name);
        std::error_code ec;
        // An absolute name stays as it is, and so does any name when the origin is not an existing
        // file. Otherwise "rec.csv" in "runs/a.json" becomes "runs/rec.csv". The error code keeps
        // the file check from throwing.
        if (p.is_absolute() || !std::filesystem::is_regular_file(origin_, ec)) return name;
        return (std::filesystem::path(origin_).parent_path() / p).string();
    }
    const json& required(const json& obj, const std::string& field, const char* key) const {
        // Reports a missing key under its full path, such as "altitude.file", so callers can use
        // the returned reference without a check.
        if (!obj.contains(key)) fail(join(field, key), "missing");
        return obj.at(key);
    }
    std::vector<Scenario::ConsoleInput> console_input(const json& v, const std::string& field) const {
        if (!v.is_array()) fail(field, "expected an array of [time, \"text\"] pairs");
        std::vector<Scenario::ConsoleInput> out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            const std::string f = index(field, i);
            const json& p = v[i];
            if (!p.is_array() || p.size() != 2) fail(f, "expected a [time, \"text\"] pair");
            const Picos at = time(p[0], f + "[0]");
            // Unlike in tables, equal times are fine: entries for the same moment stay in the
            // order they were written.
            if (!out.empty() && at < out.back().at) fail(f + "[0]", "times must not decrease");
            out.push_back({at, text(p[1], f + "[1]")});
        }
        return out;
    }
    std::vector<Scenario::AnalogInput> analog(const json& v, const std::string& field) const {
        if (!v.is_array()) fail(field, "expected an array of {\"pin\": ..., \"volts\": ...} objects");
        std::vector<Scenario::AnalogInput> out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            const std::string f = index(field, i);
            const json& a = v[i];
            if (!a.is_object()) fail(f, "expected an object with \"pin\" and \"volts\"");
            check_keys(a, f, {"pin", "volts"});
            const std::string name = text(required(a, f, "pin"), join(f, "pin"));
            // The length is tested first, which keeps the character accesses within the string.
            // "PA0" passes; "PA10" fails by its length and "PG0" by its letter.
            const bool form = name.size() == 3 && name[0] == 'P' && name[1] >= 'A' && name[1] <= 'F' &&
                              name[2] >= '0' && name[2] <= '7';
            if (!form) fail(join(f, "pin"), quote(name) + " is not a pin (PA0 to PF7)");
            Scenario::AnalogInput in;
            in.port = name[1];
            in.pin = static_cast<unsigned>(name[2] - '0');
            // Each pin may have one voltage signal only. There are 48 possible pins, so the plain
            // search stays short.
            for (const auto& o : out)
                if (o.port == in.port && o.pin == in.pin) fail(join(f, "pin"), quote(name) + " is given twice");
            // Any kind of signal is allowed, a recording included, as long as it stays within 0 to
            // 3.3 V.
            in.volts = signal(required(a, f, "volts"), join(f, "volts"), 0.0, 3.3, "V", {});
            out.push_back(std::move(in));
        }
        return out;
    }
    std::vector<Scenario::ButtonPress> buttons(const json& v, const std::string& field) const {
        if (!v.is_array()) fail(field, "expected an array of {\"button\": ..., \"press\": [from, until]} objects");
        std::vector<Scenario::ButtonPress> out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            const std::string f = index(field, i);
            const json& b = v[i];
            if (!b.is_object()) fail(f, "expected an object with \"button\" and \"press\"");
            check_keys(b, f, {"button", "press"});
            // The board's button names, "SW1, SW2" and "SW1 or SW2".
            std::string listed, either;
            for (std::size_t k = 0; k < buttons_.size(); ++k) {
                listed += (k == 0 ? "" : ", ") + buttons_[k];
                // Two names give "SW1 or SW2", three give "SW1, SW2 or SW3". The text is used only
                // in the messages below.
                either += (k == 0 ? "" : k + 1 == buttons_.size() ? " or " : ", ") + buttons_[k];
            }
            // Not done through required(), so that the message can list the names to choose from.
            if (!b.contains("button")) fail(join(f, "button"), buttons_.empty() ? "missing" : "missing (" + either + ")");
            if (!b.contains("press")) fail(join(f, "press"), "missing: [from, until] or a list of them");
            const std::string name = text(b.at("button"), join(f, "button"));
            const bool known = std::find(buttons_.begin(), buttons_.end(), name) != buttons_.end();
            // An empty list of known buttons turns this check off, and any name is accepted.
            if (!buttons_.empty() && !known) fail(join(f, "button"), quote(name) + " is not a button of the board (" + listed + ")");
            const json& press = b.at("press");
            const std::string pf = join(f, "press");
            // Checks one press and appends it to `out`. Because it compares with everything
            // already there, presses of the same button are checked against each other across
            // separate entries too.
            auto one = [&](const json& p, const std::string& where) {
                if (!p.is_array() || p.size() != 2) fail(where, "expected a [from, until] pair of times");
                const Picos from = time(p[0], where + "[0]");
                const Picos until = time(p[1], where + "[1]");
                if (until <= from) fail(where + "[1]", "must be after the press");
                // Two spans overlap if each begins before the other ends. A press from 1 to 3 s
                // clashes with one from 2 to 4 s, but one from 3 s on does not, since 3 < 3 is
                // false.
                for (const auto& o : out)
                    if (o.button == name && from < o.release && o.press < until)
                        fail(where, "overlaps another press of " + name);
                out.push_back({name, from, until});
            };
            // The first element decides the form: [[1, 2], [3, 4]] is a list of presses, [1, 2] a
            // single one. An empty array is taken as a single press and refused there for its
            // size.
            if (press.is_array() && !press.empty() && press[0].is_array()) {
                for (std::size_t k = 0; k < press.size(); ++k) one(press[k], index(pf, k));
            } else {
                one(press, pf);
            }
        }
        return out;
    }

    std::string text(const json& v, const std::string& field) const {
        if (!v.is_string()) fail(field, "expected a string");
        return v.get<std::string>();
    }
    unsigned transaction_number(const json& v, const std::string& field) const {
        // The upper limit is the largest 32-bit value, so the cast does not cut anything off.
        return static_cast<unsigned>(integer(v, field, 1, 0xFFFFFFFFu));
    }

    std::string origin_;
    std::vector<std::string> buttons_;  // the board's button names (empty: not checked here)
};

}  // namespace

namespace {

// Builds the scenario's JSON value from the text like the library's own
// builder, but refuses duplicate keys, numbers that do not fit a double and
// nesting deeper than any scenario has, naming where; and hands each element
// of the streamed arrays (see Streamed) to the parser as soon as it is
// complete instead of keeping it.
class Builder final : public nlohmann::json_sax<json> {
public:
    // Both arguments are kept as references and must outlive the builder.
    Builder(const Parser& parser, Streamed& streamed) : parser_(parser), streamed_(streamed) {}

    // Complete once the reader has finished; the streamed arrays are left in it as empty arrays,
    // which Parser still needs to see that the keys were given.
    json root;

    bool null() override { return scalar(json(nullptr)); }
    bool boolean(bool v) override { return scalar(json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
    bool string(string_t& v) override { return scalar(json(std::move(v))); }
    bool binary(binary_t&) override { return false; }  // never in JSON text

    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& k) override {
        Frame& f = stack_.back();
        // Must come before the key is moved away. The earlier value already sits in the object
        // under this key, so a look there is enough; the key is stored before failing so that the
        // path names it.
        const bool again = f.node->contains(k);
        f.key = std::move(k);
        if (again) parser_.fail(path(false), "duplicate key");
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& ex) override {
        // Id 406 is the library's error for a number too large for a double, such as 1e999. The
        // number has not been placed yet, hence the pending path.
        if (ex.id == 406) parser_.fail(path(true), quote(token) + " is out of range (not a finite number)");
        std::string what = ex.what();
        // Drops the library's own "[json.exception...] " prefix and keeps the readable rest. Both
        // ways out of this method throw.
        if (const auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos) {
            what.erase(0, pos + 2);
        }
        parser_.fail("", "invalid JSON: " + what);
    }

private:
    // The number of objects and arrays that may be open at once; opening the 33rd fails.
    static constexpr std::size_t kMaxDepth = 32;
    enum class Stream { None, Altitude, Temperature, Raw, Faults };
    struct Frame {
        // Points into the tree under `root`. It stays valid because new values go only into the
        // innermost open container, so no array that holds an open one can grow and move it.
        json* node;
        std::string key;          // objects: the key of the value being read
        Stream stream = Stream::None;
        // Needed because converted elements are removed: the array's own size no longer tells the
        // index of the element being read.
        std::size_t streamed = 0;  // streamed arrays: elements converted so far
    };

    // The field being read: keys and indices from the top ("altitude.points[3]").
    // `pending`: the value at the innermost level has not been placed yet.
    [[nodiscard]] std::string path(bool pending) const {
        std::string p;
        for (std::size_t i = 0; i < stack_.size(); ++i) {
            const Frame& f = stack_[i];
            if (f.node->is_object()) {
                p = Parser::join(p, Parser::printable_key(f.key));
            } else {
                // The count of a streamed array is already the index of the current element, as it
                // rises only after conversion. A plain array of three elements gives index 2 for
                // the one placed last, but 3 when the next value is still pending at the innermost
                // level.
                std::size_t at = f.stream != Stream::None ? f.streamed : f.node->size();
                if (f.stream == Stream::None && !(pending && i + 1 == stack_.size()) && at > 0) --at;
                p = Parser::index(p, at);
            }
        }
        return p;
    }

    // Places a value in the one being built; returns where it now is.
    json* place(json&& v) {
        // With nothing open, this is the top-level value itself.
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Frame& f = stack_.back();
        // Uses the key that key() stored in the frame just before.
        if (f.node->is_object()) return &((*f.node)[f.key] = std::move(v));
        f.node->push_back(std::move(v));
        return &f.node->back();
    }

    // A value of the innermost array is complete: a streamed array converts it.
    void completed() {
        if (stack_.empty()) return;
        Frame& f = stack_.back();
        if (f.stream == Stream::None) return;
        // Has to be worked out before the count goes up at the end, so that it names this element.
        const std::string field = path(false);
        const json& element = f.node->back();
        switch (f.stream) {
            case Stream::Altitude:
                parser_.add_point(streamed_.altitude, element, field, Scenario::kMinAltitude, Scenario::kMaxAltitude, "m");
                break;
            case Stream::Temperature:
                parser_.add_point(streamed_.temperature, element, field, Scenario::kMinTemperature,
                                  Scenario::kMaxTemperature, "degrees C");
                break;
            case Stream::Raw: parser_.add_raw_point(streamed_.raw, element, field); break;
            case Stream::Faults: streamed_.faults.push_back(parser_.fault(element, field)); break;
            case Stream::None: break;
        }
        // Removes the element just converted, so the tree holds at most one element of a streamed
        // array at a time. `element` refers to it and must not be used after this.
        f.node->get_ref<json::array_t&>().pop_back();
        ++f.streamed;
    }

    bool scalar(json&& v) {
        // Placing comes first, because completed() takes the array's last element.
        place(std::move(v));
        completed();
        return true;
    }

    bool open(json&& v) {
        if (stack_.size() >= kMaxDepth) parser_.fail(path(true), "nested too deeply (deeper than any scenario)");
        Stream stream = Stream::None;
        // Only arrays inside a top-level object can be streamed. The choice rests on the keys
        // alone, since "type" may come after "points" in the text; a "points" key that does not
        // suit the type is refused later by check_keys.
        if (v.is_array() && !stack_.empty() && stack_[0].node->is_object()) {
            const std::string& top = stack_[0].key;
            // One open level means the array is the direct value of "faults"; two mean something
            // like altitude.points. Arrays elsewhere, die_temperature.points for example, stay in
            // the tree.
            if (stack_.size() == 1 && top == "faults") {
                stream = Stream::Faults;
            } else if (stack_.size() == 2 && stack_[1].node->is_object() && stack_[1].key == "points") {
                if (top == "altitude") stream = Stream::Altitude;
                else if (top == "temperature") stream = Stream::Temperature;
                else if (top == "raw") stream = Stream::Raw;
            }
        }
        // The value must go into its parent before the new frame is pushed, because place() works
        // on the innermost frame.
        json* node = place(std::move(v));
        stack_.push_back(Frame{node, {}, stream, 0});
        return true;
    }

    bool close() {
        // Popping first makes the parent the innermost frame, so closing a [time, value] pair lets
        // its streamed array convert it. When the streamed array itself closes, its parent is not
        // streamed and nothing happens.
        stack_.pop_back();
        completed();
        return true;
    }

    const Parser& parser_;
    Streamed& streamed_;
    // The containers still open, outermost first.
    std::vector<Frame> stack_;
};

}  // namespace

// Reads the text in one pass through Builder and then converts the remaining tree. `origin` begins
// every error message and, if it is the path of a file, is also where relative recording names are
// resolved.
Scenario Scenario::parse(std::string_view text, std::string_view origin, std::span<const std::string_view> buttons) {
    const Parser parser{std::string(origin), buttons};
    // The JSON reader takes a NUL byte for the end of the text: whatever
    // follows would be ignored. No JSON text holds one.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        // Bytes are counted from 1 in the message, hence the addition.
        parser.fail("", "invalid JSON: a NUL byte at byte " + std::to_string(nul + 1));
    }
    Streamed streamed;
    Builder builder(parser, streamed);
    // The result needs no check: bad JSON ends in Builder::parse_error, which throws.
    json::sax_parse(text.begin(), text.end(), &builder);
    return parser.scenario(builder.root, streamed);
}

// Mixes the contents of the altitude and temperature recordings into the hash h, so that a changed
// recording changes the result although the scenario text is the same. Without such recordings h
// comes back unchanged.
std::uint64_t Scenario::with_recordings(std::uint64_t h) const {
    for (const Signal* sig : {&altitude, &temperature}) {
        if (sig->kind != Signal::Kind::Csv || !sig->csv) continue;
        const std::uint64_t c = sig->csv->content_hash();
        // The label is hashed before the eight bytes of the content hash, so exchanging the
        // recordings of the two signals gives another result.
        h = fnv1a64(std::span(reinterpret_cast<const std::uint8_t*>(&c), sizeof c), fnv1a64(sig == &altitude ? "altitude:" : "temperature:", h));
    }
    return h;
}

// Reads a CSV with the fixed column names time, altitude and temperature, without any JSON. Errors
// from open() pass through unchanged, as they already name the file.
Scenario Scenario::from_sample_csv(const std::string& path) {
    Scenario s;
    s.origin = path;
    auto series = [&](const char* column, double lo, double hi, const char* unit) {
        CsvSeries::Source source;
        source.path = path;
        source.time_column = "time";
        source.value_column = column;
        source.unit = unit;
        source.lo = lo;
        source.hi = hi;
        Signal sig;
        sig.kind = Signal::Kind::Csv;
        // The file is opened once per signal, so each has its own reading position and asking one
        // for a time does not move the other.
        sig.csv = CsvSeries::open(std::move(source));
        return sig;
    };
    s.altitude = series("altitude", kMinAltitude, kMaxAltitude, "m");
    s.temperature = series("temperature", kMinTemperature, kMaxTemperature, "degrees C");
    return s;
}

Scenario Scenario::load(const std::string& path, std::span<const std::string_view> buttons) {
    std::error_code ec;
    // Checked ahead because on Linux opening a directory as a file can succeed, with the failure
    // showing only on reading.
    if (std::filesystem::is_directory(path, ec)) throw ScenarioError(path + ": is a directory, not a scenario file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError(path + ": cannot open scenario file");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw ScenarioError(path + ": cannot read scenario file");
    // The text is a temporary that lives until parse() returns, which is long enough for the view
    // passed in. The path serves as origin, so recordings are looked for beside this file.
    return parse(text.str(), path, buttons);
}

// The limit counts bytes of the input, not of the result: "abc" with a limit of 2 gives "ab..." in
// quotes.
std::string quote_for_message(std::string_view text, std::size_t limit) {
    std::string q = "\"";
    std::size_t n = 0;
    for (const char c : text) {
        if (++n > limit) {
            q += "...";
            break;
        }
        const auto u = static_cast<unsigned char>(c);
        // Escaping control characters keeps a message on one line: a line feed becomes \x0A. Bytes
        // from 0x80 up pass unchanged, so UTF-8 text stays readable unless the limit cuts through
        // a character.
        if (u < 0x20 || u == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            q += buf;
        } else {
            q += c;
        }
    }
    return q + "\"";
}

}  // namespace board
