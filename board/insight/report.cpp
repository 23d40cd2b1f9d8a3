/*
 * Builds a single HTML page about a firmware run in virtual time, with its style, script and SVG
 * charts inline. While the board runs, listeners set up by ReportRecorder gather pin changes, bus
 * events, exceptions and a model of the text screen. Afterwards write_report turns the recorder's
 * data, the printed figures, the insight results and the JSON summary into series and lanes in
 * seconds, and joins the markup the chart and table helpers return. The recorder must exist before
 * the run starts, as it learns only what is reported after its construction. The page's script
 * depends on the class names, data attributes and geometry written here.
 */
#include "insight/report.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "insight/insight.hpp"
#include "insight/measurement.hpp"
#include "platform.hpp"
#include "trace/output_file.hpp"

namespace board::insight {
namespace {

// Both operands are cast before the division, because an integer division would drop the fraction:
// one and a half seconds would come out as 1.
double seconds_of(Picos t) { return static_cast<double>(t) / static_cast<double>(kPicosPerSecond); }

// Escapes text for element content and for attributes in double quotes. The single quote passes
// through, so an attribute holding escaped text must not be written in single quotes. The input is
// read once, character by character, so the ampersand of an entity just written is not escaped
// again. UTF-8 bytes pass unchanged.
std::string esc(const std::string& s) {
    std::string o;
    for (char c : s) {
        switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        default: o += c;
        }
    }
    return o;
}

// As printf's "%.*g" writes it (what to_chars' general form with a
// precision is), without the stream machinery: a page has many thousands.
std::string num(double v, int digits = 6) {
    // 64 bytes are ample for the at most 9 digits asked for here, with sign, point and exponent.
    // to_chars writes no terminating zero, so the string's length comes from r.ptr. It also
    // ignores the locale, which matters because SVG coordinates need a point and not a decimal
    // comma.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, digits);
    return std::string(buf, r.ptr);
}

// Tick positions for [lo, hi]: steps of 1, 2 or 5 times a power of ten.
std::vector<double> ticks(double lo, double hi, int want = 6) {
    std::vector<double> out;
    // Written as a negated comparison so that NaN limits land here too. An empty range gives one
    // tick, and the logarithm below never sees zero or a negative number.
    if (!(hi > lo)) return {lo};
    // The smallest step of the 1, 2, 5, 10 series that is not below raw wins, so there are about
    // as many ticks as wanted or fewer. For 0 to 37 with want 8, raw is 4.625 and mag is 1. Steps
    // 1 and 2 are too small, so 5 is taken and the ticks are 0, 5, up to 35.
    const double raw = (hi - lo) / want;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double step = mag;
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        step = m * mag;
        if (step >= raw) break;
    }
    // Starts at the first multiple of step inside the range. The added sum gathers rounding error,
    // so the end test allows a billionth of a step, or a last tick equal to hi could be lost.
    // Values that close to zero become exactly 0, which avoids labels such as -0 or 1e-17.
    for (double t = std::ceil(lo / step) * step; t <= hi + step * 1e-9; t += step) out.push_back(std::abs(t) < step * 1e-9 ? 0 : t);
    return out;
}

// Most points a series draws, most marks a timeline lane draws.
constexpr std::size_t kMaxPoints = 20000, kMaxMarks = 4000;

// Chart geometry in view box units: full width and height, then the left, right, top and bottom
// margins. The plot area is 960 - 72 - 16 = 872 wide and 260 - 30 - 44 = 186 high. The script
// repeats 960, 72 and 16 as its own numbers, so a change of width or side margins must be made
// there as well, or zooming and tick labels drift from the data.
constexpr int kW = 960, kH = 260, kL = 72, kR = 16, kT = 30, kB = 44;
constexpr int kPw = kW - kL - kR, kPh = kH - kT - kB;

// One line of a time chart: points are (seconds, value) pairs in time order, and cls is added to
// the polyline's class list. With step set, a value is held until the next point instead of being
// joined to it by a slope.
struct Series {
    std::string name, color, cls;
    std::vector<std::pair<double, double>> points;
    bool step = false, dashed = false;
};

// A chart of values over virtual time. The data sit in an inner SVG whose
// view box is in seconds and units, so the script can zoom the time axis.
// The value axis: all the values, unless a few lie far outside the rest (a
// fault reading of 255 degC among readings near 20): then the axis holds the
// bulk (the 5th to 95th percentile, widened) and the others are marked at
// its edge. Returns the limits and how many values lie outside them.
struct Axis {
    // The limits already include the padding. The outside_min and outside_max fields have a
    // meaning only when outside is above zero.
    double lo, hi;
    std::size_t outside = 0;
    double outside_min = 0, outside_max = 0;
};
Axis value_axis(const std::vector<Series>& series) {
    std::vector<double> v;
    for (const auto& s : series)
        for (const auto& p : s.points)
            if (std::isfinite(p.second)) v.push_back(p.second);
    // With no finite value there is nothing to scale, and a plain 0 to 1 axis keeps the later
    // divisions by hi - lo valid.
    if (v.empty()) return {0, 1};
    std::sort(v.begin(), v.end());
    double lo = v.front(), hi = v.back();
    // Below 20 values, size / 20 is 0 and the percentiles would be the extremes themselves, so
    // short series keep their full range.
    if (v.size() >= 20) {
        // A fault reading the firmware prints for a whole sample period is
        // a few percent of the values: the bulk is the 5th to 95th percentile.
        const double q1 = v[v.size() / 20], q99 = v[v.size() - 1 - v.size() / 20];
        // The bulk gets a floor of 2 % of the upper percentile's size, and at least 0.02, so a
        // nearly constant signal does not make ordinary jitter count as far outside. Take q1 = 20,
        // q99 = 21 and a few readings of 255: bulk is 1, the range of 235 exceeds 4, and the
        // limits become 20 (when that is also the minimum) and 22.
        const double bulk = std::max(q99 - q1, std::max(std::abs(q99), 1.0) * 0.02);
        // Outliers only when the full range is much wider than the bulk's.
        if (hi - lo > 4 * bulk) {
            lo = std::max(lo, q1 - bulk);
            hi = std::min(hi, q99 + bulk);
        }
    }
    // A constant series would give a zero height and a division by zero in time_chart, so it is
    // widened by 1 each way: a steady 5 gets 4 to 6, and 3.84 to 6.16 with the padding.
    if (hi - lo < 1e-9) lo -= 1, hi += 1;
    const double pad = (hi - lo) * 0.08;
    Axis a{lo - pad, hi + pad};
    for (double x : v) {
        // Compared with the padded limits, so a value that was cut from the bulk but falls within
        // the padding is not counted. When nothing was cut, the padding leaves this count at zero.
        if (x >= a.lo && x <= a.hi) continue;
        // The first value found outside sets both extremes, so their initial zeros never enter the
        // reported range.
        if (a.outside++ == 0) a.outside_min = a.outside_max = x;
        a.outside_min = std::min(a.outside_min, x);
        a.outside_max = std::max(a.outside_max, x);
    }
    return a;
}

// Draws grid, labels and frame in the outer SVG's pixel space, and the data in a nested SVG with
// units of its own. Zooming then needs only a new view box for the inner one and fresh ticks.
// t_end must be above zero because positions are divided by it, and write_report sees to that.
std::string time_chart(const std::string& id, const std::string& title, const std::string& y_label, double t_end,
                       const std::vector<Series>& series) {
    const Axis axis = value_axis(series);
    const double lo = axis.lo, hi = axis.hi;
    std::ostringstream o;
    o << "<figure><svg class=\"plot time\" id=\"" << id << "\" viewBox=\"0 0 " << kW << ' ' << kH
      << "\" role=\"img\" aria-label=\"" << esc(title) << "\" data-t-end=\"" << num(t_end, 9) << "\" data-ylo=\""
      << num(lo, 9) << "\" data-yhi=\"" << num(hi, 9) << "\">\n";
    o << "<text class=\"title\" x=\"" << kL << "\" y=\"18\">" << esc(title) << "</text>\n";
    // y axis and grid
    for (double v : ticks(lo, hi, 5)) {
        // Maps a value to a pixel row, with hi at the top edge because SVG's y grows downwards. On
        // an axis from 0 to 10, the value 2.5 lies at 30 + 186 * 0.75 = 169.5.
        const double y = kT + kPh * (1 - (v - lo) / (hi - lo));
        o << "<line class=\"grid\" x1=\"" << kL << "\" x2=\"" << kL + kPw << "\" y1=\"" << num(y) << "\" y2=\"" << num(y)
          << "\"/><text class=\"tick y\" x=\"" << kL - 6 << "\" y=\"" << num(y + 4) << "\">" << num(v) << "</text>\n";
    }
    o << "<text class=\"axis-label y\" transform=\"translate(16," << kT + kPh / 2 << ") rotate(-90)\">" << esc(y_label)
      << "</text>\n";
    // The script replaces the content of this group on zoom and takes the line ends and label
    // height from the first line and text in it. Ticks must therefore stay inside the group, and
    // the labels of the value axis outside it.
    o << "<g class=\"xticks\">";
    for (double t : ticks(0, t_end, 8)) {
        const double x = kL + kPw * t / t_end;
        o << "<line class=\"grid\" x1=\"" << num(x) << "\" x2=\"" << num(x) << "\" y1=\"" << kT << "\" y2=\"" << kT + kPh
          << "\"/><text class=\"tick x\" x=\"" << num(x) << "\" y=\"" << kT + kPh + 16 << "\">" << num(t) << "</text>";
    }
    o << "</g>\n<text class=\"axis-label x\" x=\"" << kL + kPw / 2 << "\" y=\"" << kH - 6
      << "\">virtual time (s)</text>\n";
    o << "<rect class=\"frame\" x=\"" << kL << "\" y=\"" << kT << "\" width=\"" << kPw << "\" height=\"" << kPh << "\"/>\n";
    // SVG's y grows downwards, so values are drawn negated: the box starts at -hi and is hi - lo
    // high. Without preserveAspectRatio set to none, seconds and units would be scaled alike and
    // the plot would not fill its frame. The class tdata is how the script finds the view boxes to
    // zoom.
    o << "<svg class=\"tdata\" x=\"" << kL << "\" y=\"" << kT << "\" width=\"" << kPw << "\" height=\"" << kPh
      << "\" viewBox=\"0 " << num(-hi, 9) << ' ' << num(t_end, 9) << ' ' << num(hi - lo, 9)
      << "\" preserveAspectRatio=\"none\">\n";
    for (const auto& s : series) {
        // data-points holds the number of points in the series. The script reports an error if the
        // browser parsed fewer than that, which would reveal a malformed list. A step series has
        // extra corner points, so having more is accepted.
        o << "<polyline class=\"series " << s.cls << "\" data-name=\"" << esc(s.name) << "\" data-points=\""
          << s.points.size() << "\" stroke=\"" << s.color << "\"" << (s.dashed ? " stroke-dasharray=\"5 3\"" : "")
          << " points=\"";
        double prev_y = 0;
        bool first = true;
        for (const auto& [t, raw] : s.points) {
            const double v = std::clamp(raw, lo, hi);  // an outlier sits on the edge, marked below
            // A step series repeats the previous value at the new time before going to the new
            // value. The points (0, 1) and (1, 3) become 0,-1 then 1,-1 then 1,-3, a level line
            // and a vertical jump.
            if (s.step && !first) o << num(t, 9) << ',' << num(-prev_y, 9) << ' ';
            o << num(t, 9) << ',' << num(-v, 9) << ' ';
            prev_y = v;
            first = false;
        }
        o << "\"/>\n";
    }
    if (axis.outside > 0) {
        // A red tick at the edge for each value beyond the axis.
        o << "<path class=\"outliers\" data-outside=\"" << axis.outside
          << "\" stroke=\"#d00\" stroke-width=\"3\" vector-effect=\"non-scaling-stroke\" d=\"";
        // Each mark is 6 % of the axis height and points inwards: down from the top edge for
        // values above hi, up from the bottom edge for those below lo. In the negated coordinates,
        // down is a positive length.
        const double len = (hi - lo) * 0.06;
        for (const auto& ser : series)
            for (const auto& [t, v] : ser.points) {
                if (v > hi) o << 'M' << num(t, 9) << ' ' << num(-hi, 9) << "v" << num(len, 6);
                else if (v < lo) o << 'M' << num(t, 9) << ' ' << num(-lo, 9) << "v" << num(-len, 6);
            }
        o << "\"/>\n";
    }
    o << "</svg>\n";

    // legend
    int lx = kL + kPw - 10;
    // Entries are placed from the right edge leftwards, so the list is walked backwards to make
    // the legend read in series order. Widths are estimated at 7 units per byte of the name plus
    // 30 for the line sample. A 23-byte name takes 191, which moves lx from 934 to 743.
    for (auto it = series.rbegin(); it != series.rend(); ++it) {
        const int w = 30 + 7 * static_cast<int>(it->name.size());
        lx -= w;
        o << "<g class=\"legend\"><line x1=\"" << lx << "\" x2=\"" << lx + 20 << "\" y1=\"14\" y2=\"14\" stroke=\""
          << it->color << "\"" << (it->dashed ? " stroke-dasharray=\"5 3\"" : "") << "/><text x=\"" << lx + 24
          << "\" y=\"18\">" << esc(it->name) << "</text></g>\n";
    }
    o << "</svg>";
    if (axis.outside > 0) {
        o << "<figcaption class=\"note outliers\">" << axis.outside << (axis.outside == 1 ? " value lies" : " values lie")
          << " beyond the axis (" << num(axis.outside_min) << " to " << num(axis.outside_max)
          << "): drawn at its edge and marked in red.</figcaption>";
    }
    o << "</figure>\n";
    return o.str();
}

struct Lane {
    std::string name;
    std::string svg;  // drawn in the inner view box: x in seconds, y in [0, 1]
    // The number of events the lane stands for, not of marks in svg: crowded lanes draw several
    // events as one mark but still give the full count in data-items.
    std::size_t items = 0;
};

// Draws one 30-unit row per lane under a common time axis, so the figure's height grows with the
// number of lanes. Every lane has a nested SVG of class tdata, which lets the script zoom it
// together with the time charts. Lane markup goes in unescaped, so its builder must have escaped
// any text in it.
std::string timeline(const std::string& id, const std::string& title, double t_end, const std::vector<Lane>& lanes) {
    const int lane_h = 30;
    const int h = kT + lane_h * static_cast<int>(lanes.size()) + kB;
    std::ostringstream o;
    o << "<figure><svg class=\"plot time timeline\" id=\"" << id << "\" viewBox=\"0 0 " << kW << ' ' << h
      << "\" role=\"img\" aria-label=\"" << esc(title) << "\" data-t-end=\"" << num(t_end, 9) << "\">\n";
    o << "<text class=\"title\" x=\"" << kL << "\" y=\"18\">" << esc(title) << "</text>\n";
    const int ph = lane_h * static_cast<int>(lanes.size());
    o << "<g class=\"xticks\">";
    for (double t : ticks(0, t_end, 8)) {
        const double x = kL + kPw * t / t_end;
        o << "<line class=\"grid\" x1=\"" << num(x) << "\" x2=\"" << num(x) << "\" y1=\"" << kT << "\" y2=\"" << kT + ph
          << "\"/><text class=\"tick x\" x=\"" << num(x) << "\" y=\"" << kT + ph + 16 << "\">" << num(t) << "</text>";
    }
    o << "</g>\n<text class=\"axis-label x\" x=\"" << kL + kPw / 2 << "\" y=\"" << h - 6 << "\">virtual time (s)</text>\n";
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        const int y = kT + lane_h * static_cast<int>(i);
        o << "<text class=\"lane-label\" x=\"" << kL - 6 << "\" y=\"" << y + 19 << "\">" << esc(lanes[i].name)
          << "</text><rect class=\"frame\" x=\"" << kL << "\" y=\"" << y << "\" width=\"" << kPw << "\" height=\""
          << lane_h << "\"/>\n<svg class=\"tdata lane\" data-name=\"" << esc(lanes[i].name) << "\" data-items=\""
          << lanes[i].items << "\" x=\"" << kL << "\" y=\"" << y + 4 << "\" width=\"" << kPw << "\" height=\""
          << lane_h - 8 << "\" viewBox=\"0 0 " << num(t_end, 9) << " 1\" preserveAspectRatio=\"none\">"
          << lanes[i].svg << "</svg>\n";
    }
    o << "</svg></figure>\n";
    return o.str();
}

// Bars per virtual second.
std::string bar_chart(const std::string& id, const std::string& title, const std::string& y_label,
                      const std::vector<double>& values, double y_max, const std::string& color) {
    // Without any height to show, a scale of 1 avoids dividing by zero and the bars come out flat.
    const double hi = y_max > 0 ? y_max : 1;
    std::ostringstream o;
    o << "<figure class=\"half\"><svg class=\"plot bars\" id=\"" << id << "\" viewBox=\"0 0 " << kW / 2 << ' ' << kH
      << "\" role=\"img\" aria-label=\"" << esc(title) << "\">\n";
    const int pw = kW / 2 - kL - kR;
    o << "<text class=\"title\" x=\"" << kL << "\" y=\"18\">" << esc(title) << "</text>\n";
    for (double v : ticks(0, hi, 4)) {
        const double y = kT + kPh * (1 - v / hi);
        o << "<line class=\"grid\" x1=\"" << kL << "\" x2=\"" << kL + pw << "\" y1=\"" << num(y) << "\" y2=\"" << num(y)
          << "\"/><text class=\"tick y\" x=\"" << kL - 6 << "\" y=\"" << num(y + 4) << "\">" << num(v) << "</text>\n";
    }
    o << "<text class=\"axis-label y\" transform=\"translate(16," << kT + kPh / 2 << ") rotate(-90)\">" << esc(y_label)
      << "</text>\n";
    // Each value gets an equal slot of the 392 units, and its bar takes the middle 80 %. The bar
    // is cut at the top of the axis, while its title still gives the real value.
    const double bw = values.empty() ? pw : static_cast<double>(pw) / static_cast<double>(values.size());
    o << "<g class=\"bars\" data-points=\"" << values.size() << "\">";
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double h = kPh * std::min(values[i], hi) / hi;
        o << "<rect fill=\"" << color << "\" x=\"" << num(kL + bw * static_cast<double>(i) + bw * 0.1) << "\" y=\""
          << num(kT + kPh - h) << "\" width=\"" << num(bw * 0.8) << "\" height=\"" << num(h) << "\"><title>second "
          << i << ": " << num(values[i]) << "</title></rect>";
    }
    o << "</g>\n";
    // Labels only some bars when there are many: 25 values give a label on every second bar, 60 on
    // every sixth. The lower bound of 1 keeps the loop below moving when there are fewer than 10
    // values.
    const std::size_t every = std::max<std::size_t>(1, values.size() / 10);
    for (std::size_t i = 0; i < values.size(); i += every) {
        o << "<text class=\"tick x\" x=\"" << num(kL + bw * (static_cast<double>(i) + 0.5)) << "\" y=\"" << kT + kPh + 16
          << "\">" << i << "</text>";
    }
    o << "<text class=\"axis-label x\" x=\"" << kL + pw / 2 << "\" y=\"" << kH - 6 << "\">virtual second</text>\n";
    o << "<rect class=\"frame\" x=\"" << kL << "\" y=\"" << kT << "\" width=\"" << pw << "\" height=\"" << kPh << "\"/>\n";
    o << "</svg></figure>\n";
    return o.str();
}

// Min and max of each pixel column of the time axis, in time order: what a
// screen can show of a long series, its extremes kept.
std::vector<std::pair<double, double>> thin(const std::vector<std::pair<double, double>>& pts, double t_end) {
    // Up to two points per pixel column, 1744 in all, there is nothing to gain, so the series is
    // returned as it is. The caller notices thinning by the smaller size. The grouping below needs
    // the points in time order and t_end above zero.
    if (pts.size() <= 2 * static_cast<std::size_t>(kPw)) return pts;
    std::vector<std::pair<double, double>> out;
    std::size_t i = 0;
    while (i < pts.size()) {
        const auto col = static_cast<long>(pts[i].first / t_end * kPw);
        std::size_t lo = i, hi = i, j = i;
        for (; j < pts.size() && static_cast<long>(pts[j].first / t_end * kPw) == col; ++j) {
            if (pts[j].second < pts[lo].second) lo = j;
            if (pts[j].second > pts[hi].second) hi = j;
        }
        // The two extremes go out in their order in time, so the line does not run backwards. A
        // column with the values 5, 9, 2, 7 yields 9 and then 2. If all its values are equal, both
        // indices stay on the first point and one point is enough.
        out.push_back(pts[std::min(lo, hi)]);
        if (lo != hi) out.push_back(pts[std::max(lo, hi)]);
        i = j;
    }
    return out;
}

// "TIMER1A_Handler (37)": the handler the vector table names, else the
// exception's own name.
std::string handler_name(Board& board, unsigned n) {
    // The vector table holds one 4-byte address per exception from the VTOR address on, so number
    // 37 is read at offset 148. Bit 0 of an entry marks Thumb code and is not part of the address,
    // hence the mask before the symbol lookup. If the read fails or no symbol is found, fn stays
    // empty and the processor's name for the exception is used.
    std::uint32_t vector = 0;
    std::string fn;
    if (board.memory().peek(board.scs().vtor() + 4 * n, &vector, 4)) fn = board.symbols().function_at(vector & ~1u);
    return (fn.empty() ? board.cpu().name_of_exception(n) : fn) + " (" + std::to_string(n) + ")";
}

// Turns one JSON value into table text, unescaped, so callers pass it through esc. Strings lose
// their quotes. What is left, such as integers, booleans and nested structures, is printed as
// compact JSON. The replace handler matters there: by default dump throws on invalid UTF-8, which
// would cost the whole page.
std::string cell(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "none";
    if (v.is_number_float()) return num(v.get<double>(), 7);
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The summary as a person reads it: the run's own fields in one table, each
// group of fields in its own, a list of records as rows (the recent ones).
std::string summary_tables(Board& board, const nlohmann::json& summary) {
    std::ostringstream o;
    std::ostringstream top;
    for (auto it = summary.begin(); it != summary.end(); ++it) {
        // Objects and filled arrays get sections of their own in the second loop. An empty array
        // would have no rows there, so it appears in this table as [].
        if (it.value().is_object() || (it.value().is_array() && !it.value().empty())) continue;
        top << "<tr><td class=\"l\">" << esc(it.key()) << "</td><td class=\"l\">" << esc(cell(it.value())) << "</td></tr>\n";
    }
    o << "<h3>Run</h3>\n<table class=\"summary\" id=\"summary\">\n" << top.str() << "</table>\n";
    for (auto it = summary.begin(); it != summary.end(); ++it) {
        const std::string& key = it.key();
        const nlohmann::json& v = it.value();
        // The page has its own function and interrupt tables, filled from insight in write_report,
        // so these two groups are left out here.
        if (key == "profile" || key == "interrupts") continue;
        if (v.is_object()) {
            o << "<h3>" << esc(key) << "</h3>\n<table class=\"summary\" data-group=\"" << esc(key) << "\">\n";
            std::vector<std::pair<std::string, std::string>> fields;
            for (auto f = v.begin(); f != v.end(); ++f) {
                if (key == "exceptions" && f.key() == "by_number" && f.value().is_object()) {
                    // The keys under by_number must begin with a decimal exception number, since
                    // stoul throws on anything else.
                    for (auto n = f.value().begin(); n != f.value().end(); ++n)
                        fields.emplace_back(handler_name(board, static_cast<unsigned>(std::stoul(n.key()))), cell(n.value()));
                    continue;
                }
                if (f.key() == "text" && f.value().is_string()) continue;  // shown as text below
                // One level of nesting is flattened into a joined label: a field "a" holding {"b":
                // 1} becomes the row "a b" with the value 1. Anything deeper stays as JSON text in
                // its cell.
                if (f.value().is_object()) {
                    for (auto g = f.value().begin(); g != f.value().end(); ++g)
                        fields.emplace_back(f.key() + " " + g.key(), cell(g.value()));
                } else {
                    fields.emplace_back(f.key(), cell(f.value()));
                }
            }
            for (const auto& [k, val] : fields)
                o << "<tr><td class=\"l\">" << esc(k) << "</td><td class=\"l\">" << esc(val) << "</td></tr>\n";
            o << "</table>\n";
            if (v.contains("text") && v.at("text").is_string()) o << "<pre>" << esc(v.at("text").get<std::string>()) << "</pre>\n";
        } else if (v.is_array() && !v.empty()) {
            constexpr std::size_t kRows = 20;
            o << "<h3>" << esc(key) << "</h3>\n";
            // The first record decides the columns. A later record that lacks one of those fields
            // gets an empty cell, and fields found only in later records are not shown.
            if (v.front().is_object()) {
                o << "<table class=\"summary\" data-group=\"" << esc(key) << "\"><tr>";
                for (auto f = v.front().begin(); f != v.front().end(); ++f) o << "<th>" << esc(f.key()) << "</th>";
                o << "</tr>\n";
                // Records are cut to the latest 20, so with 50 of them the rows start at index 30.
                // The plain lists further down keep their first 20 instead.
                const std::size_t from = v.size() > kRows ? v.size() - kRows : 0;
                for (std::size_t i = from; i < v.size(); ++i) {
                    o << "<tr>";
                    for (auto f = v.front().begin(); f != v.front().end(); ++f)
                        o << "<td>" << esc(v[i].contains(f.key()) ? cell(v[i].at(f.key())) : "") << "</td>";
                    o << "</tr>\n";
                }
                o << "</table>\n";
                if (from > 0) o << "<p class=\"note\">The last " << kRows << " of " << v.size() << " entries.</p>\n";
            } else {
                o << "<ul>";
                const std::size_t shown = std::min<std::size_t>(v.size(), kRows);
                for (std::size_t i = 0; i < shown; ++i) o << "<li>" << esc(cell(v[i])) << "</li>";
                o << "</ul>\n";
                if (shown < v.size()) o << "<p class=\"note\">The first " << shown << " of " << v.size() << " entries.</p>\n";
            }
        }
    }
    return o.str();
}

// The class names match the markup written above. The non-scaling stroke on the series is needed
// because the inner view box is stretched differently in the two directions, which would otherwise
// distort the line width, and more so after a zoom.
const char* kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:0 auto;max-width:1000px;padding:12px 20px;color:#222;background:#fff}
h1{font-size:20px;margin:8px 0}h2{font-size:16px;margin:22px 0 6px;border-bottom:1px solid #ddd}
figure{margin:6px 0}figure.half{display:inline-block;width:49%;vertical-align:top}
svg.plot{width:100%;height:auto;background:#fcfcfc}
.title{font-weight:600;font-size:14px}.tick{font-size:11px;fill:#444}.tick.y,.lane-label{text-anchor:end}
.lane-label{font-size:12px}.tick.x,.axis-label{text-anchor:middle}.axis-label{font-size:12px;fill:#333}
.grid{stroke:#e4e4e4;stroke-width:1}.frame{fill:none;stroke:#999}
polyline.series{fill:none;stroke-width:1.6;vector-effect:non-scaling-stroke}
.legend text{font-size:12px}.legend line{stroke-width:2.5}
table{border-collapse:collapse;font-size:13px;margin:4px 0}td,th{border:1px solid #ddd;padding:2px 8px;text-align:right}
th{background:#f3f3f3}td.l,th.l{text-align:left}td.name{text-align:left;font-family:monospace;max-width:520px;overflow-wrap:anywhere}
#status{font-size:12px;color:#666}#zoom{font-size:12px;color:#666}
.sel{fill:rgba(30,110,220,.15);stroke:none}
h3{font-size:14px;margin:12px 0 4px}.note,figcaption{font-size:12px;color:#555}
#banner{padding:8px 12px;border-radius:4px;margin:8px 0;background:#eef6ee;border:1px solid #9c9}
#banner.bad{background:#fbeeee;border-color:#d99}#banner .where{font-family:monospace;font-size:13px}
pre.screen{background:#111;color:#ddd;padding:6px 10px;font-size:12px;overflow-x:auto;margin:2px 0 8px}
)";

// Drag across a time chart to zoom every time chart to that range; double-click
// to see the whole run again. Then checks the page and says so in #status.
const char* kScript = R"(
(function(){
var status=document.getElementById('status');
window.addEventListener('error',function(e){status.textContent='error: '+e.message;status.dataset.state='error';});
var charts=[].slice.call(document.querySelectorAll('svg.plot.time'));
var tEnd=charts.length?parseFloat(charts[0].dataset.tEnd):1;
var L=72,PW=960-72-16;
function fmt(v){return Math.abs(v)<1e-12?'0':(+v.toPrecision(6)).toString();}
function ticks(lo,hi){var raw=(hi-lo)/8,mag=Math.pow(10,Math.floor(Math.log10(raw))),step=mag;
 [1,2,5,10].some(function(m){step=m*mag;return step>=raw;});var out=[];
 for(var t=Math.ceil(lo/step)*step;t<=hi+step*1e-9;t+=step)out.push(t);return out;}
function zoom(t0,t1){
 charts.forEach(function(svg){
  [].forEach.call(svg.querySelectorAll('svg.tdata'),function(d){var vb=d.getAttribute('viewBox').split(' ');
   vb[0]=t0;vb[2]=t1-t0;d.setAttribute('viewBox',vb.join(' '));});
  var g=svg.querySelector('g.xticks'),lines=g.querySelectorAll('line'),y1=lines.length?lines[0].getAttribute('y1'):30,
   y2=lines.length?lines[0].getAttribute('y2'):200,ty=g.querySelector('text')?g.querySelector('text').getAttribute('y'):220;
  var s='';ticks(t0,t1).forEach(function(t){var x=L+PW*(t-t0)/(t1-t0);
   s+='<line class="grid" x1="'+x+'" x2="'+x+'" y1="'+y1+'" y2="'+y2+'"/><text class="tick x" x="'+x+'" y="'+ty+'">'+fmt(t)+'</text>';});
  g.innerHTML=s;});
 document.getElementById('zoom').textContent=(t0>0||t1<tEnd)?'time axis: '+fmt(t0)+' s to '+fmt(t1)+' s (double-click to reset)':'drag across a time chart to zoom its time axis';}
function tAt(svg,ev){var r=svg.getBoundingClientRect(),x=(ev.clientX-r.left)*960/r.width;
 var vb=svg.querySelector('svg.tdata').getAttribute('viewBox').split(' ').map(parseFloat);
 return vb[0]+Math.min(Math.max((x-L)/PW,0),1)*vb[2];}
charts.forEach(function(svg){var start=null;
 svg.addEventListener('mousedown',function(ev){start=tAt(svg,ev);ev.preventDefault();});
 svg.addEventListener('mouseup',function(ev){if(start===null)return;var t=tAt(svg,ev);
  if(Math.abs(t-start)>tEnd*1e-6)zoom(Math.min(t,start),Math.max(t,start));start=null;});
 svg.addEventListener('dblclick',function(){zoom(0,tEnd);});});
zoom(0,tEnd);
window.norvaleZoom=zoom;
var bad=[],points=0,lines=document.querySelectorAll('polyline.series');
[].forEach.call(lines,function(p){var want=+p.dataset.points,n=p.points.numberOfItems;points+=want;
 if(n<want)bad.push(p.dataset.name+': '+n+' of '+want);});
var plots=document.querySelectorAll('svg.plot').length;
status.dataset.plots=plots;status.dataset.points=points;
if(bad.length){status.textContent='error: '+bad.join(', ');status.dataset.state='error';}
else if(status.dataset.state!=='error'){status.textContent='ok: '+plots+' charts, '+points+' points';status.dataset.state='ok';}
})();
)";

}  // namespace

// Lists the pins first and then subscribes to them, the bus and the processor. The listeners
// capture this, so the recorder must stay at its address and alive for as long as the board may
// call them.
ReportRecorder::ReportRecorder(Board& board) : board_(board) {
    const BoardWiring& wiring = board_.wiring();
    for (const Led& led : wiring.leds) {
        pins_.push_back(PinTrack{std::string(led.colour) + " LED", led.pin.port, led.pin.pin, false, false, {}});
    }
    for (const Button& b : wiring.buttons) {
        pins_.push_back(PinTrack{std::string(b.name), b.pin.port, b.pin.pin, true, false, {}});
    }
    for (std::size_t i = 0; i < pins_.size(); ++i) {
        GpioPort& port = board_.gpio(pins_[i].port);
        // The starting level is read before the listener is added, so the first change is judged
        // against the true state. The listener captures the index and looks the track up on each
        // call, so it does not depend on a reference into the vector.
        pins_[i].level = port.pin_level(pins_[i].pin);
        port.add_pin_listener([this, i](unsigned pin, bool level, Picos when) {
            PinTrack& t = pins_[i];
            // A port reports all its pins to each listener, so other pins are filtered out.
            // Repeated levels are dropped too, so the recorded changes strictly alternate, and
            // write_report depends on that to work out the level at the start.
            if (pin != t.pin || level == t.level) return;
            t.level = level;
            t.changes.emplace_back(seconds_of(when), level);
        });
    }
    board_.i2c_bus().add_listener([this](const BusEvent& ev) {
        const double t = seconds_of(ev.when);
        switch (ev.kind) {
        case BusEvent::Start: transactions_.push_back(t); break;
        case BusEvent::Address:
            if (!ev.ack) bus_faults_.push_back({t, "address not acknowledged"});
            break;
        case BusEvent::Data:
            // Only written bytes count here. In a read the bus master itself leaves the last byte
            // unacknowledged to end the transfer, which is normal.
            if (!ev.ack && !ev.read) bus_faults_.push_back({t, "data byte not acknowledged"});
            break;
        case BusEvent::ArbitrationLost: bus_faults_.push_back({t, "arbitration lost"}); break;
        case BusEvent::SdaStuck: bus_faults_.push_back({t, "SDA stuck low"}); break;
        default: break;
        }
        // Stretching is checked apart from the switch, so one event may leave two entries, such as
        // an unacknowledged address that was also stretched. The stretch is in picoseconds, and
        // dividing by a million gives microseconds.
        if (ev.stretch > 0 && (ev.kind == BusEvent::Address || ev.kind == BusEvent::Data)) {
            bus_faults_.push_back({t, "clock stretched " + num(static_cast<double>(ev.stretch) / 1e6, 4) + " us"});
        }
    });
    board_.cpu().set_exception_listener(
        [this](const ExceptionRecord& e) { on_exception(seconds_of(e.when), e.number, e.cause); });
}

// Counts exceptions in time slices of equal width, so memory stays bounded however long the run
// is. When a time falls beyond the last permitted slice, neighbours are merged and the width
// doubles. Counts stay exact and only the time resolution drops. An empty cause means an ordinary
// exception, any other text a fault.
void ReportRecorder::on_exception(double t, unsigned number, const std::string& cause) {
    ++exceptions_seen_;
    // Twice the page's columns at most: merge neighbours, double the width.
    constexpr std::size_t kMaxSlices = 2048;
    auto i = static_cast<std::size_t>(t / slice_s_);
    // Repeats until the index fits: index 5000 becomes 2500 and then 1250. After a merge the index
    // is still at least 1024, more than the 872 pixel columns of the page, so detail there is
    // finer than what can be drawn.
    while (i >= kMaxSlices) {
        // Rounded up so that an odd last slice keeps a place of its own.
        std::vector<ExceptionSlice> merged((slices_.size() + 1) / 2);
        for (std::size_t k = 0; k < slices_.size(); ++k) {
            ExceptionSlice& m = merged[k / 2];
            const ExceptionSlice& from = slices_[k];
            // Slices are visited in time order, so the earlier of a pair supplies the first number
            // and the first fault. The test must come before the count is added, or the number
            // would never be taken over.
            if (m.count == 0) m.first_number = from.first_number;
            if (m.first_fault.empty()) m.first_fault = from.first_fault;
            m.count += from.count;
            m.faults += from.faults;
        }
        slices_ = std::move(merged);
        slice_s_ *= 2;
        i = static_cast<std::size_t>(t / slice_s_);
    }
    if (slices_.size() <= i) slices_.resize(i + 1);
    ExceptionSlice& sl = slices_[i];
    if (sl.count == 0) sl.first_number = number;
    ++sl.count;
    if (!cause.empty()) {
        ++sl.faults;
        if (sl.first_fault.empty()) sl.first_fault = cause;
    }
}

std::vector<std::string> ReportRecorder::screen_now() const {
    // Works on a copy, so the trimming of blank rows at the bottom and of spaces at line ends does
    // not disturb the live screen or its cursor.
    std::vector<std::string> out = rows_;
    while (!out.empty() && out.back().find_first_not_of(' ') == std::string::npos) out.pop_back();
    for (auto& l : out) {
        const auto e = l.find_last_not_of(' ');
        l.erase(e == std::string::npos ? 0 : e + 1);
    }
    return out;
}

// A small terminal model of 40 rows by 160 columns. It keeps the screen as a person would see it,
// with text overwritten in place, and not as a log of the bytes. A sequence may be spread over
// many calls, so the parser's state lives in in_esc_ and esc_.
void ReportRecorder::screen_byte(std::uint8_t byte, double t) {
    // Snapshots are taken before the byte is applied, so they show the screen as it stood at that
    // time. If the next one is due at 1 s and a byte arrives at 5 s, the same screen is kept for
    // 1, 2 and 4 s and the next is due at 8 s. Doubling and the limit of 40 keep the list short.
    while (t >= next_screen_ && screens_.size() < 40) {
        screens_.push_back({next_screen_, screen_now()});
        next_screen_ *= 2;
    }
    constexpr std::size_t kRows = 40, kCols = 160;
    if (in_esc_) {
        esc_.push_back(static_cast<char>(byte));
        // Only sequences that open with a bracket are followed. For others, the escape and the
        // byte after it are dropped.
        if (esc_.size() == 1 && byte != '[') {
            in_esc_ = false;
            return;
        }
        // A byte from 0x40 to 0x7E ends the sequence. The opening bracket is in that range itself,
        // so the size test is needed to keep it from ending the sequence at once. Final bytes not
        // handled below, such as the m of a colour change, are swallowed without effect.
        if (esc_.size() > 1 && byte >= 0x40 && byte <= 0x7E) {
            in_esc_ = false;
            const std::string params = esc_.substr(1, esc_.size() - 2);
            if (byte == 'H' || byte == 'f') {
                // "ROW;COLUMN", either or both left out for 1 ("%u;%u").
                unsigned r = 1, c = 1;
                const char* p = params.c_str();
                char* next = nullptr;
                const unsigned long row = std::strtoul(p, &next, 10);
                if (next != p) {
                    r = static_cast<unsigned>(row);
                    if (*next == ';') {
                        p = next + 1;
                        const unsigned long column = std::strtoul(p, &next, 10);
                        if (next != p) c = static_cast<unsigned>(column);
                    }
                }
                // Positions count from 1 on the wire and from 0 here, and a 0 is taken as 1.
                // "5;10" sets row_ to 4 and col_ to 9. Large numbers are held at the last row and
                // column, so a stray position cannot make the stored screen grow without limit.
                row_ = std::min<std::size_t>(r ? r - 1 : 0, kRows - 1);
                col_ = std::min<std::size_t>(c ? c - 1 : 0, kCols - 1);
            } else if (byte == 'J') {
                rows_.clear();
            } else if (byte == 'K' && row_ < rows_.size() && col_ < rows_[row_].size()) {
                rows_[row_].erase(col_);
            }
        } else if (esc_.size() > 16) {
            // A sequence this long without a final byte is given up, so garbage after an escape
            // cannot swallow the rest of the output.
            in_esc_ = false;
        }
        return;
    }
    switch (byte) {
    case 0x1B:
        in_esc_ = true;
        esc_.clear();
        return;
    // Carriage return changes only the column and line feed only the row, so text starts at the
    // left edge of a new line only if the firmware sends both.
    case '\r': col_ = 0; return;
    case '\n':
        if (++row_ >= kRows) {
            rows_.erase(rows_.begin());
            row_ = kRows - 1;
        }
        return;
    case '\b':
        if (col_ > 0) --col_;
        return;
    default: break;
    }
    // Other control codes and bytes from 0x7F up are ignored, so the stored screen is plain ASCII.
    // Text past column 160 is dropped and does not wrap.
    if (byte < 0x20 || byte >= 0x7F || col_ >= kCols) return;
    // Rows and columns are created only when something is printed there. The cursor may therefore
    // stand beyond the stored text, and the gap is filled with empty rows and spaces.
    if (rows_.size() <= row_) rows_.resize(row_ + 1);
    std::string& line = rows_[row_];
    if (line.size() <= col_) line.resize(col_ + 1, ' ');
    line[col_++] = static_cast<char>(byte);
}

void ReportRecorder::console_byte(std::uint8_t byte) { screen_byte(byte, seconds_of(board_.clock().now())); }

void write_report(const std::string& path, Board& board, const Scenario& scenario, const ReportRecorder& rec,
                  const MeasurementFigures& figures, const Insight& insight, const nlohmann::json& summary) {
    const Picos end = board.clock().now();
    // The charts divide by t_end, so a run that stopped at time zero is given a length of one
    // microsecond.
    const double t_end = std::max(seconds_of(end), 1e-6);

    // The scenario as the sensor samples it.
    Series alt{"scenario (sensor sample)", "#1f6fd1", "scenario altitude", {}};
    Series temp{"scenario (sensor sample)", "#1f6fd1", "scenario temperature", {}};
    // The scenario is drawn in steps because a sampled reading holds until the next one is taken.
    alt.step = temp.step = true;
    // Limits the curve to 4000 points. A run of 100 s with a sample period of 1 ms is read about
    // every 25 ms instead. Adding 1 rounds the quotient up and also keeps the period above zero,
    // without which the loop would not end.
    const Picos period = std::max<Picos>(scenario.sample_period, end / kMaxMarks + 1);
    for (Picos t = 0; t <= end; t += period) {
        const auto reading = scenario.reading_at(t);
        // Readings go through the sensor's own byte format, so the curve has the sensor's
        // resolution and not the scenario's exact numbers. A reading with raw bytes is used as
        // given, without encoding.
        const auto b = reading.raw ? *reading.raw : Altimeter::encode(reading.metres, reading.celsius);
        // Altitude is a 20-bit two's complement number in sixteenths of a metre, spread over three
        // bytes. The bytes 00 19 80 give 0x198 = 408, or 25.5 m. FF FF 00 give 0xFFFF0, which
        // becomes -16 after the sign correction, or -1 m.
        std::int32_t raw = (b[0] << 12) | (b[1] << 4) | (b[2] >> 4);
        if (raw & 0x80000) raw -= 0x100000;
        alt.points.emplace_back(seconds_of(t), raw / 16.0);
        // Temperature is one byte of whole degrees and the upper four bits of the next as
        // sixteenths: 0x15 and 0x80 make 21.5.
        temp.points.emplace_back(seconds_of(t), b[3] + (b[4] >> 4) / 16.0);
    }
    Series palt{"printed by the firmware", "#e07020", "printed altitude", {}};
    Series ptemp{"printed by the firmware", "#e07020", "printed temperature", {}};
    palt.dashed = ptemp.dashed = true;
    // Printed minus what the scenario gave the sensor at its latest sample.
    Series dalt{"altitude (m)", "#1f6fd1", "difference altitude", {}};
    Series dtemp{"temperature (\u00b0C)", "#c03030", "difference temperature", {}};
    const Picos sample = std::max<Picos>(scenario.sample_period, 1);
    for (const auto& p : figures.printed()) {
        palt.points.emplace_back(p.t, p.altitude);
        ptemp.points.emplace_back(p.t, p.temperature);
        // Rounds the print time down to a multiple of the sample period: with a period of 0.5 s, a
        // value printed at 1.7 s is compared with the reading at 1.5 s. The period was raised to
        // at least 1 above so that this division is valid.
        const Picos at = static_cast<Picos>(p.t * static_cast<double>(kPicosPerSecond)) / sample * sample;
        const auto reading = scenario.reading_at(at);
        const auto b = reading.raw ? *reading.raw : Altimeter::encode(reading.metres, reading.celsius);
        std::int32_t raw = (b[0] << 12) | (b[1] << 4) | (b[2] >> 4);
        if (raw & 0x80000) raw -= 0x100000;
        dalt.points.emplace_back(p.t, p.altitude - raw / 16.0);
        dtemp.points.emplace_back(p.t, p.temperature - (b[3] + (b[4] >> 4) / 16.0));
    }
    // A long run: what a screen can show, each pixel column's min and max.
    std::vector<std::string> notes;
    const std::size_t printed = figures.printed().size();
    // The differences are worked out from the full list first and thinned afterwards. The other
    // way round, only the points that survived would be compared.
    for (Series* ser : {&palt, &ptemp, &dalt, &dtemp}) ser->points = thin(ser->points, t_end);
    if (palt.points.size() < printed) {
        palt.name = ptemp.name = "printed by the firmware (min/max per pixel column)";
        notes.push_back(std::to_string(printed) + " printed values, drawn as the min and max of each pixel column (" +
                        std::to_string(palt.points.size()) + " points).");
    }

    std::vector<Lane> lanes;
    for (const auto& track : rec.pins()) {
        // A button shows only when its pin moved: an unused input just floats.
        if (track.button && track.changes.empty()) continue;
        Lane lane{track.name + (track.button ? " pressed" : ""), {}, 0};
        const bool on_level = !track.button;  // LEDs are lit high, buttons pull their pin low
        std::ostringstream s;
        double on_at = -1;
        // After a change, track.level is the level at the end of the run. The level at the start
        // is the opposite of the first change, since only real changes are recorded.
        bool level = track.changes.empty() ? track.level : !track.changes.front().second;
        // An on_at below zero means the pin is off. A pin that is on from the start opens its span
        // at time 0.
        if (level == on_level) on_at = 0;
        const std::string colour = track.button ? "#c80" : track.name.rfind("red", 0) == 0 ? "#d33"
                                                    : track.name.rfind("blue", 0) == 0 ? "#36d" : "#2a2";
        auto span = [&](double from, double to) {
            // Spans are at least 1/2000 of the axis wide, so a short blink in a long run remains
            // visible: 0.05 s in a run of 100 s. The title gives the true times.
            s << "<rect fill=\"" << colour << "\" x=\"" << num(from, 9) << "\" y=\"0\" width=\""
              << num(std::max(to - from, t_end / 2000), 9) << "\" height=\"1\"><title>" << esc(lane.name) << ' '
              << num(from, 9) << " s to " << num(to, 9) << " s</title></rect>";
            ++lane.items;
        };
        for (const auto& [t, l] : track.changes) {
            if (l == on_level) {
                on_at = t;
            } else if (on_at >= 0) {
                span(on_at, t);
                on_at = -1;
            }
        }
        // A pin still on when the run stops has no closing change, so its span is closed at the
        // end of the axis.
        if (on_at >= 0) span(on_at, t_end);
        lane.svg = s.str();
        lanes.push_back(std::move(lane));
    }
    {
        Lane bus{"I2C bus", {}, 0};
        std::ostringstream d;
        const auto& starts = rec.transactions();
        if (starts.size() <= kMaxMarks) {
            for (double t : starts) d << 'M' << num(t, 9) << " 0v1";
        } else {
            // Too many to draw one by one: a mark per occupied slice of the axis.
            std::vector<bool> used(kMaxMarks);
            // An event exactly at t_end would get index 4000, one past the last slice, hence the
            // limit. In a run of 40 s a slice is 10 ms, so a start at 1.234 s falls in slice 123
            // and is drawn at its middle, 1.235 s.
            for (double t : starts) used[std::min(kMaxMarks - 1, static_cast<std::size_t>(t / t_end * kMaxMarks))] = true;
            for (std::size_t i = 0; i < kMaxMarks; ++i) {
                if (used[i]) d << 'M' << num(t_end * (static_cast<double>(i) + 0.5) / kMaxMarks, 9) << " 0v1";
            }
        }
        bus.items = rec.transactions().size();
        if (starts.size() > kMaxMarks)
            notes.push_back(std::to_string(starts.size()) + " bus transactions, drawn as one mark per slice of " +
                            num(t_end / kMaxMarks, 3) + " s that holds any.");
        // Drawn as strokes of constant width, so the marks stay one pixel wide at any zoom instead
        // of widening with the time axis.
        bus.svg = "<path stroke=\"#557\" stroke-width=\"1\" vector-effect=\"non-scaling-stroke\" d=\"" + d.str() + "\"/>";
        lanes.push_back(std::move(bus));
    }
    {
        Lane faults{"bus faults", {}, 0};
        std::ostringstream s;
        for (const auto& m : rec.bus_faults()) {
            s << "<rect fill=\"#d22\" x=\"" << num(m.t, 9) << "\" y=\"0\" width=\"" << num(t_end / 600, 9)
              << "\" height=\"1\"><title>" << num(m.t, 9) << " s: " << esc(m.what) << "</title></rect>";
        }
        faults.items = rec.bus_faults().size();
        faults.svg = s.str();
        lanes.push_back(std::move(faults));
    }
    {
        // Every exception of the run, one mark per pixel column that holds
        // any (faults in the upper half), its counts in the mark's title.
        Lane exc{"exceptions", {}, 0};
        std::ostringstream s;
        struct Column {
            std::uint64_t count = 0, faults = 0;
            unsigned first = 0;
            std::string fault;
        };
        std::vector<Column> cols(static_cast<std::size_t>(kPw));
        const auto& slices = rec.exception_slices();
        for (std::size_t i = 0; i < slices.size(); ++i) {
            if (slices[i].count == 0) continue;
            // A slice is placed by its middle, which may lie past the end of the run for the last
            // one, so the column index is limited. Slices come in time order, and the first to
            // fall in a column supplies its handler number.
            const double t = (static_cast<double>(i) + 0.5) * rec.slice_seconds();
            Column& c = cols[std::min<std::size_t>(cols.size() - 1, static_cast<std::size_t>(t / t_end * kPw))];
            if (c.count == 0) c.first = slices[i].first_number;
            if (c.fault.empty()) c.fault = slices[i].first_fault;
            c.count += slices[i].count;
            c.faults += slices[i].faults;
        }
        std::size_t drawn = 0;
        for (std::size_t i = 0; i < cols.size(); ++i) {
            const Column& c = cols[i];
            if (c.count == 0) continue;
            const double t0 = t_end * static_cast<double>(i) / kPw, w = t_end / kPw;
            const std::string when = num(t0, 6) + " to " + num(t0 + w, 6) + " s: ";
            // Faults are part of count, so the lower mark stands for the difference and is left
            // out if a column holds nothing but faults.
            if (c.count > c.faults) {
                s << "<rect fill=\"#a6a\" x=\"" << num(t0, 9) << "\" y=\"0.5\" width=\"" << num(w, 9)
                  << "\" height=\"0.5\"><title>" << when << (c.count - c.faults) << " exceptions, the first "
                  << esc(handler_name(board, c.first)) << "</title></rect>";
            }
            if (c.faults > 0) {
                s << "<rect fill=\"#d22\" x=\"" << num(t0, 9) << "\" y=\"0\" width=\"" << num(w, 9)
                  << "\" height=\"0.5\"><title>" << when << c.faults << " faults: " << esc(c.fault) << "</title></rect>";
            }
            ++drawn;
        }
        exc.items = rec.exceptions_seen();
        exc.svg = s.str();
        lanes.push_back(std::move(exc));
        // The note is needed only when some mark stands for more than one exception. Its split by
        // handler comes from the processor's own counters, not from the slices.
        if (rec.exceptions_seen() > drawn) {
            std::string by;
            const auto& counts = board.cpu().exception_counts();
            for (std::size_t n = 0; n < counts.size(); ++n)
                if (counts[n] != 0) by += (by.empty() ? "" : ", ") + handler_name(board, static_cast<unsigned>(n)) + " " + std::to_string(counts[n]);
            notes.push_back(std::to_string(rec.exceptions_seen()) + " exceptions in all (" + by + "), drawn as " +
                            std::to_string(drawn) + " marks, one per pixel column that holds any; each mark's title gives its count.");
        }
    }

    std::vector<double> passes, busy;
    double max_passes = 0;
    for (std::size_t i = 0; i < board.per_second().size(); ++i) {
        // The board's per-second records may begin later than second zero, so first_second is
        // added to get the number passes_in expects.
        passes.push_back(static_cast<double>(figures.passes_in(board.first_second() + i)));
        max_passes = std::max(max_passes, passes.back());
    }
    if (insight.timing()) {
        for (double b : insight.timing()->busy_per_second()) busy.push_back(100.0 * b);
    }

    double busy_max = 0;
    for (double b : busy) busy_max = std::max(busy_max, b);
    // A fitting axis: the largest share with room above, at least 1 %.
    if (busy.empty()) {
        busy_max = 100.0;
    } else {
        // Leaves a quarter of headroom and rounds up to a tidy limit. A peak of 37 % wants 46.25
        // and gets 50. A peak of 90 % wants 112.5, gets 150 and is held to 100, as a share cannot
        // exceed that.
        const double want = std::max(1.0, busy_max * 1.25);
        const double mag = std::pow(10.0, std::floor(std::log10(want)));
        for (double m : {1.0, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0}) {
            busy_max = m * mag;
            if (busy_max >= want) break;
        }
        busy_max = std::min(busy_max, 100.0);
    }

    // How the run ended, as a person would say it, and where the core was.
    const std::string end_kind = summary.value("end", std::string("?"));
    const std::string end_message = summary.value("end_message", std::string());
    std::string headline;
    bool bad = false;
    const bool faulted = summary.contains("fault") && summary.at("fault").is_string();
    std::size_t last_pass = 0, seconds_seen = 0;
    bool any_pass = false;
    for (std::size_t i = 0; i < board.per_second().size(); ++i) {
        ++seconds_seen;
        if (figures.passes_in(board.first_second() + i) > 0) {
            any_pass = true;
            // Holds the end of the last second with a pass, counted from the start of the
            // per-second records, and stays 0 if no second has one.
            last_pass = seconds_seen;
        }
    }
    // Time from the end of that second to the end of the run. With records from 0, a run of 10 s
    // and the last pass in the second starting at 6, last_pass is 7 and since is 3, which counts
    // as hung below.
    const double since = t_end - (summary.contains("per_second_from") ? summary.at("per_second_from").get<double>() : 0.0) - static_cast<double>(last_pass);
    // The order of these tests sets the priority: a fault outranks the way the run ended, and the
    // hang test applies only to runs that used up their time. Firmware that never made a pass is
    // not called hung, as it may not measure at all.
    if (faulted) {
        headline = "Firmware fault: " + summary.at("fault").get<std::string>();
        bad = true;
    } else if (end_kind != "end of time") {
        headline = "Ended by " + end_kind + (end_message.empty() ? "" : ": " + end_message);
        bad = end_kind != "exit";
    } else if ((any_pass || summary.value("passes", 0ull) > 0) && since >= 2.0) {
        headline = "Hung: no measurement pass in the last " + num(since, 3) + " s of the run (it ran to its end time)";
        bad = true;
    } else {
        headline = "Ran to its end time, " + num(t_end, 9) + " s";
    }
    std::string where;
    // Each part is added only if the summary has it in the expected type, so the line shortens
    // when symbols or source locations are absent.
    if (summary.contains("final") && summary.at("final").is_object()) {
        const auto& f = summary.at("final");
        where = "core at " + f.value("pc", std::string("?"));
        if (f.contains("function") && f.at("function").is_string() && !f.at("function").get<std::string>().empty())
            where += " in " + f.at("function").get<std::string>();
        if (f.contains("location") && f.at("location").is_string() && !f.at("location").get<std::string>().empty())
            where += " (" + f.at("location").get<std::string>() + ")";
        if (f.contains("polling") && f.at("polling").is_object())
            where += ", polling " + f.at("polling").value("register", std::string("?")) + " " +
                     f.at("polling").value("bits", std::string()) + " (reads " + f.at("polling").value("value", std::string("?")) + ")";
    }

    std::ostringstream o;
    o << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>norvale run: "
      << esc(board.image().path()) << "</title>\n<style>" << kStyle << "</style></head><body>\n";
    // The status text is a placeholder that the script replaces with ok or error. If it is still
    // there, the script did not run, and data-state lets a program tell these cases apart.
    o << "<h1>norvale run report</h1>\n<p>" << esc(board.image().path()) << ", " << num(t_end, 9)
      << " s of virtual time. <span id=\"zoom\"></span></p>\n<p id=\"status\" data-state=\"no-script\">the page's script has not run</p>\n";
    o << "<div id=\"banner\" class=\"" << (bad ? "bad" : "good") << "\" data-end=\"" << esc(end_kind) << "\"><b>"
      << esc(headline) << "</b>" << (where.empty() ? "" : "<br><span class=\"where\">" + esc(where) + "</span>") << "</div>\n";
    o << "<h2>Sensor signal and printed values</h2>\n";
    o << time_chart("altitude", "Altitude", "altitude (m)", t_end, {alt, palt});
    o << time_chart("temperature", "Temperature", "temperature (\u00b0C)", t_end, {temp, ptemp});
    o << time_chart("difference", "Printed minus scenario (at its latest sample)", "printed \u2212 scenario", t_end,
                    {dalt, dtemp});
    o << "<h2>Timelines</h2>\n" << timeline("timeline", "LED, bus and exceptions", t_end, lanes);
    for (const auto& n : notes) o << "<p class=\"note omitted\">" << esc(n) << "</p>\n";
    o << "<h2>Per second</h2>\n";
    o << bar_chart("passes", "Measurement passes per second", "passes", passes, max_passes * 1.1, "#1f6fd1");
    o << bar_chart("busy", "CPU busy share (not in skipped polling)", "busy (%)", busy, busy_max, "#e07020");

    o << "<h2>Interrupt timing</h2>\n<table id=\"interrupts\"><tr><th>exception</th><th>count</th>"
         "<th>latency min/mean/max (cycles)</th><th>latency min/mean/max (ns)</th><th>run min/mean/max (cycles)</th>"
         "<th>run min/mean/max (ns)</th></tr>\n";
    if (insight.timing()) {
        for (const auto& [n, t] : insight.timing()->by_number()) {
            // Formats a spread as min / mean / max. Cycle counts are used as they are, while times
            // are divided by 1000 to turn picoseconds into nanoseconds.
            auto three = [](const Spread& s, double scale) {
                return num(static_cast<double>(s.min) / scale) + " / " + num(s.mean() / scale, 4) + " / " +
                       num(static_cast<double>(s.max) / scale);
            };
            o << "<tr><td class=\"l\">" << esc(handler_name(board, n)) << "</td><td>" << t.count << "</td><td>" << three(t.latency_cycles, 1) << "</td><td>"
              << three(t.latency, 1000) << "</td><td>" << three(t.run_cycles, 1) << "</td><td>" << three(t.run, 1000)
              << "</td></tr>\n";
        }
        o << "</table>\n<p>Interrupts masked for " << num(seconds_of(insight.timing()->masked_time()), 6) << " s in "
          << insight.timing()->masked_spans() << " spans.</p>\n";
    } else {
        o << "</table>\n";
    }

    o << "<h2>Top functions (cycles)</h2>\n<table id=\"functions\"><tr><th class=\"l\">function</th><th>exclusive</th>"
         "<th>%</th><th>inclusive</th><th>%</th><th>calls</th></tr>\n";
    if (const Profile* p = insight.profile()) {
        const auto fns = p->functions();
        // At least 1, so a profile without any cycles gives shares of 0 instead of a division by
        // zero.
        const double total = static_cast<double>(std::max<std::uint64_t>(p->total(), 1));
        // Takes the first 15 in the order functions() returns them. Nothing is sorted here.
        for (std::size_t i = 0; i < fns.size() && i < 15; ++i) {
            const auto& f = fns[i];
            o << "<tr><td class=\"name\">" << esc(f.name) << "</td><td>" << f.exclusive << "</td><td>"
              << num(100.0 * static_cast<double>(f.exclusive) / total, 3) << "</td><td>" << f.inclusive << "</td><td>"
              << num(100.0 * static_cast<double>(f.inclusive) / total, 3) << "</td><td>" << f.calls << "</td></tr>\n";
        }
    }
    o << "</table>\n<h2>Console</h2>\n<div id=\"console\">\n";
    // The screen at chosen times (the last few of them) and at the end.
    const auto& screens = rec.screens();
    // Keeps the last five snapshots, which lie furthest apart because their times double. The
    // final screen is always added after them, even when empty.
    const std::size_t from = screens.size() > 5 ? screens.size() - 5 : 0;
    auto screen = [&](double t, const std::vector<std::string>& lines) {
        o << "<h3>at " << num(t, 6) << " s</h3>\n<pre class=\"screen\">";
        for (const auto& l : lines) o << esc(l) << '\n';
        if (lines.empty()) o << "(nothing shown)";
        o << "</pre>\n";
    };
    for (std::size_t i = from; i < screens.size(); ++i) screen(screens[i].t, screens[i].lines);
    screen(t_end, rec.screen_now());
    o << "</div>\n<h2>Summary</h2>\n" << summary_tables(board, summary);
    // The script comes last in the body because it looks up the charts and the status line at
    // once, and they must already exist.
    o << "<script>" << kScript << "</script>\n</body></html>\n";

    // The output file is made only after the whole page has been built in memory, so an exception
    // thrown while building it happens before the file is touched here.
    OutputFile f(path, "report");
    f.write(o.str());
    f.close();
}

}  // namespace board::insight
