/*
 * Keeps a short tail of finished console lines and turns a run's expectations into JUnit XML.
 * ConsoleTail is fed line by line during the run and read at its end, for the failure text and for
 * the one-line note. junit_xml first gathers all its cases in a list, because the XML header needs
 * the totals before the first case is written. Free text passes through xml() on its way out.
 */
#include "host/junit.hpp"

#include <cstdio>

namespace board {

// The line is added before the trim, so the newest keep_ lines remain and the oldest go first;
// with keep_ at 0 nothing is held.
void ConsoleTail::line(std::string_view text, Picos when) {
    lines_.emplace_back(std::string(text), when);
    while (lines_.size() > keep_) lines_.pop_front();
}

std::string ConsoleTail::text() const {
    std::string s;
    for (const auto& [text, when] : lines_) s += format_time(when) + " " + text + "\n";
    return s;
}

// The note starts with "; " so that a caller can append it directly to a message. The line goes
// through printable() because it is quoted inside that message.
std::string ConsoleTail::last_line_note() const {
    if (lines_.empty()) return "; no screen line yet";
    return "; last screen line \"" + Expectations::printable(lines_.back().first) + "\" at " +
           format_time(lines_.back().second) + " s";
}

namespace {

// Text as XML character data or an attribute value: markup escaped, bytes
// XML cannot hold (control bytes, invalid UTF-8 is left to the reader) as \xHH.
std::string xml(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    for (const char ch : text) {
        // As a signed char, a UTF-8 byte such as 0xC3 would be negative and pass the c < 0x20
        // test; unsigned, it is copied unchanged. An escape byte 0x1B comes out as the four
        // characters \x1B.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '&': s += "&amp;"; break;
        case '<': s += "&lt;"; break;
        case '>': s += "&gt;"; break;
        case '"': s += "&quot;"; break;
        case '\n':
        case '\t': s += ch; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02X", c);
                s += buf;
            } else {
                s += ch;
            }
        }
    }
    return s;
}

std::string seconds(Picos t) { return format_time(t); }

}  // namespace

std::string junit_xml(const JunitRun& run, const Expectations& expect, const ConsoleTail& tail) {
    struct Case {
        std::string name;
        Picos time;
        std::optional<std::string> failure;
    };
    std::vector<Case> cases;
    const auto& items = expect.items();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        // A met expectation carries the time it was met, an unmet one the end of the run.
        Case c{Expectations::describe(item), item.met_at.value_or(run.end), std::nullopt};
        if (!item.met_at) {
            std::string why = "not met by " + seconds(run.end) + " s";
            // Expectations are tried in order, so those after the next one never had a turn. With
            // next_index() at 1, item 0 is met, item 1 is "not met by", and item 2 reads "not
            // tried: expectation 2 was not met".
            if (i > expect.next_index()) why = "not tried: expectation " + std::to_string(expect.next_index() + 1) + " was not met";
            if (!run.end_reason.empty()) why += " (the run ended: " + run.end_reason + ")";
            c.failure = why;
        }
        cases.push_back(std::move(c));
    }
    for (const auto& text : expect.fail_texts()) {
        Case c{"--fail-text \"" + Expectations::printable(text) + "\"", run.end, std::nullopt};
        // Only the text that was seen fails; the other fail texts pass, timed at the end of the
        // run.
        if (expect.failure() && expect.failure()->first == text) {
            c.time = expect.failure()->second;
            c.failure = "seen at " + seconds(expect.failure()->second) + " s";
        }
        cases.push_back(std::move(c));
    }
    // A run that ended badly with nothing asserted is a failure of its own.
    if (cases.empty() || (!run.end_reason.empty() && expect.state() == Expectations::State::Met)) {
        // With no other case, this one keeps the suite from being empty, and it passes if
        // end_reason is empty. With all expectations met, it is what carries the bad end.
        Case c{"run", run.end, std::nullopt};
        if (!run.end_reason.empty()) c.failure = run.end_reason;
        cases.push_back(std::move(c));
    }
    std::size_t failures = 0;
    for (const auto& c : cases) failures += c.failure ? 1 : 0;
    char wall[32];
    std::snprintf(wall, sizeof wall, "%.3f", run.wall_seconds);
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += "<testsuites tests=\"" + std::to_string(cases.size()) + "\" failures=\"" + std::to_string(failures) + "\">\n";
    s += "  <testsuite name=\"" + xml(run.suite) + "\" tests=\"" + std::to_string(cases.size()) + "\" failures=\"" +
         std::to_string(failures) + "\" errors=\"0\" skipped=\"0\" time=\"" + seconds(run.end) + "\">\n";
    s += "    <properties>\n      <property name=\"image\" value=\"" + xml(run.image) +
         "\"/>\n      <property name=\"virtual_seconds\" value=\"" + seconds(run.end) +
         "\"/>\n      <property name=\"wall_seconds\" value=\"" + wall + "\"/>\n    </properties>\n";
    for (const auto& c : cases) {
        s += "    <testcase classname=\"" + xml(run.suite) + "\" name=\"" + xml(c.name) + "\" time=\"" + seconds(c.time) + "\"";
        if (!c.failure) {
            s += "/>\n";
            continue;
        }
        // The body is joined first and escaped once, so the console lines in it cannot break the
        // markup.
        s += ">\n      <failure message=\"" + xml(*c.failure) + "\" type=\"" + (run.end_reason.empty() ? "expectation" : "run") +
             "\">" + xml(*c.failure + " (virtual time " + seconds(run.end) + " s)\nlast screen lines:\n" + tail.text()) +
             "</failure>\n    </testcase>\n";
    }
    s += "    <system-out>" + xml(tail.text()) + "</system-out>\n";
    s += "  </testsuite>\n</testsuites>\n";
    return s;
}

}  // namespace board
