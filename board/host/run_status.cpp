/*
 * Draws a live progress line on standard error while a simulation runs, and builds the one-line
 * account printed from the run's summary JSON at its end. Each update passes a time throttle, has
 * its text composed from virtual and wall time, and is then drawn in one of two ways: over the
 * current line, or on the bottom row when the console shares the terminal. Both ways set the shown
 * flag, which tells clearing whether there is anything to erase.
 */
#include "host/run_status.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace board {
namespace {

// Two descriptors count as the same terminal only if both are terminals with equal device numbers;
// a failed fstat counts as different.
bool same_terminal(int a, int b) {
    struct stat sa {}, sb {};
    return ::isatty(a) == 1 && ::isatty(b) == 1 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
           sa.st_rdev == sb.st_rdev;
}

// Seconds as a person reads them: "12.3 s", "4 min 05 s", "1 h 02 min".
std::string duration(double s) {
    char buf[48];
    // The casts drop fractions, so 245.9 gives "4 min 05 s".
    if (s < 60) std::snprintf(buf, sizeof buf, "%.1f s", s);
    else if (s < 3600) std::snprintf(buf, sizeof buf, "%d min %02d s", int(s) / 60, int(s) % 60);
    else std::snprintf(buf, sizeof buf, "%d h %02d min", int(s) / 3600, (int(s) % 3600) / 60);
    return buf;
}

std::string seconds(double s) {
    char buf[48];
    std::snprintf(buf, sizeof buf, s < 10 ? "%.3f" : "%.1f", s);
    return buf;
}

std::string speed(double v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, v < 10 ? "%.2fx" : "%.0fx", v);
    return buf;
}

constexpr auto kEvery = std::chrono::milliseconds(250);
constexpr auto kFirstAfter = std::chrono::milliseconds(500);

}  // namespace

StatusLine::StatusLine(bool enabled, Picos end, const Console& console)
    : enabled_(enabled && ::isatty(STDERR_FILENO) == 1), end_(end), console_(console),
      start_(std::chrono::steady_clock::now()), last_(start_) {
    // Sharing needs a console that reports a cursor, since the drawing must then work around the
    // console's own text.
    shared_ = enabled_ && console.terminal_cursor().has_value() && same_terminal(STDOUT_FILENO, STDERR_FILENO);
}

// Asked anew at each call, so a resized window is followed; 80 stands in when the ioctl fails or
// reports zero.
int StatusLine::columns() const {
    winsize ws{};
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
}
int StatusLine::rows() const {
    winsize ws{};
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 ? ws.ws_row : 24;
}

void StatusLine::write(const std::string& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A short write goes on from where it stopped; an error drops the rest of the line.
        const ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;  // a status line is not worth waiting for
        done += static_cast<std::size_t>(n);
    }
}

// With 3 s of 12 s done in 1.5 s of wall time, the rate is 2, giving "25%", "2.00x" and (12 - 3) /
// 2 = "4.5 s left".
std::string StatusLine::text(Picos now, Picos end, double wall) {
    const double v = static_cast<double>(now) / 1e12;
    const double rate = wall > 0 ? v / wall : 0;
    std::string t = "norvale-sim: " + seconds(v) + " s";
    if (end != kNever) {
        const double total = static_cast<double>(end) / 1e12;
        t += " of " + seconds(total) + " s virtual (" + std::to_string(int(std::floor(100 * v / total))) + "%), " +
             speed(rate) + " real time";
        // A zero rate gives no estimate, which also avoids dividing by it.
        if (rate > 0) t += ", " + duration((total - v) / rate) + " left";
    } else {
        t += " virtual, " + speed(rate) + " real time, Ctrl-C ends the run";
    }
    return t;
}

void StatusLine::update(Picos now) {
    if (!enabled_) return;
    const auto t = std::chrono::steady_clock::now();
    if (t - start_ < kFirstAfter || t - last_ < kEvery) return;
    last_ = t;
    std::string line = text(now, end_, std::chrono::duration<double>(t - start_).count());
    // One column stays free so that the line does not reach the right edge and wrap; a carriage
    // return could not go back over a wrapped line.
    const auto width = static_cast<std::size_t>(std::max(columns() - 1, 10));
    if (line.size() > width) line.resize(width);
    if (!shared_) {
        write("\r" + line + "\x1b[K");
        shown_ = true;
        return;
    }
    // On the console's terminal: on the bottom row, the cursor saved and
    // put back, only between the console's escape sequences and while the
    // console's text stays clear of the last two rows.
    const auto cursor = console_.terminal_cursor();
    const int h = rows();
    // Drawing inside an unfinished escape sequence would corrupt it, so this update is skipped and
    // a later one tries again.
    if (!cursor || cursor->in_sequence) return;
    // With 24 rows, a cursor or text row of 22 ends the status line for good; the old line is
    // erased first.
    if (std::max(cursor->row, cursor->lowest_text_row) >= h - 2) {
        clear();
        enabled_ = false;  // the console has the whole screen now
        return;
    }
    // ESC 7 saves the cursor and ESC 8 restores it. The literals are split because a hex escape
    // would otherwise take the digit after it as its own.
    write("\x1b" "7\x1b[" + std::to_string(h) + ";1H" + line + "\x1b[K\x1b" "8");
    shown_ = true;
}

void StatusLine::clear() {
    if (!shown_) return;
    shown_ = false;
    if (!shared_) {
        write("\r\x1b[K");
        return;
    }
    write("\x1b" "7\x1b[" + std::to_string(rows()) + ";1H\x1b[2K\x1b" "8");
}

std::string end_line(const nlohmann::json& j) {
    // A missing or non-numeric figure reads as 0, so the line can still be built from a partial
    // summary.
    const auto num = [&j](const char* key) -> double {
        const auto it = j.find(key);
        return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    const auto count = [](double n, const char* one, const char* many) {
        // The fraction is cut before the wording is chosen: 1.0 gives "1 pass", 0 gives "0
        // passes".
        const auto whole = static_cast<unsigned long long>(n);
        return std::to_string(whole) + " " + (whole == 1 ? one : many);
    };
    std::string end = j.value("end", std::string("end of time"));
    std::string line = "norvale-sim: end: " + end + " at " + seconds(num("virtual_seconds")) + " s virtual, " +
                       seconds(num("wall_seconds")) + " s wall (" + speed(num("speed")) + ")";
    const double lines = num("lines_by_cursor_home") + num("lines_by_newline");
    line += "; " + count(lines, "console line", "console lines");
    line += ", " + count(num("passes"), "pass", "passes");
    line += ", " + count(num("ticks"), "tick", "ticks");
    // The key is checked first because indexing a const JSON object with an absent key is
    // undefined.
    if (j.contains("exceptions") && j["exceptions"].is_object())
        line += ", " + count(j["exceptions"].value("total", 0.0), "exception", "exceptions");
    if (j.contains("violations") && j["violations"].is_array() && !j["violations"].empty())
        line += ", " + count(static_cast<double>(j["violations"].size()), "misuse report", "misuse reports");
    if (j.contains("expectations") && j["expectations"].is_array()) {
        std::size_t met = 0;
        // An expectation counts as met only when its "met_at" is present and not null.
        for (const auto& e : j["expectations"])
            if (!e.value("met_at", nlohmann::json()).is_null()) ++met;
        line += ", " + std::to_string(met) + " of " + std::to_string(j["expectations"].size()) + " expectations met";
    }
    if (j.contains("console") && j["console"].value("dropped_bytes", 0.0) > 0)
        line += ", " + count(j["console"].value("dropped_bytes", 0.0), "console byte dropped", "console bytes dropped");
    return line;
}

}  // namespace board
