/*
 * Checks a console stream against an ordered list of expectations and a set of fail texts. Bytes
 * drive the text matchers through on_byte(), finished lines drive the patterns through on_line(),
 * and both advance the same index, next_, so only the current expectation can be met. The first
 * fail text seen freezes the outcome.
 */
#include "host/expect.hpp"

#include <cstdio>

namespace board {

// For "aab" the table is 0, 0, 1, 0: after "aa" has matched, one 'a' can still be kept.
Expectations::Matcher::Matcher(std::string t) : text(std::move(t)), fallback(text.size() + 1, 0) {
    // fallback[i]: the length of the longest proper border of text[0, i).
    for (std::size_t i = 1, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != text[k]) k = fallback[k];
        if (text[i] == text[k]) ++k;
        fallback[i + 1] = k;
    }
}

// Feeding "aaab" to "aab": the third 'a' does not fit at state 2, falls back to 1 and matches
// there, so 'b' completes the text. The text must not be empty, or each byte would count as a
// match.
bool Expectations::Matcher::feed(char c) {
    while (state > 0 && text[state] != c) state = fallback[state];
    if (text[state] == c) ++state;
    if (state < text.size()) return false;
    // Starting from zero keeps matches from overlapping: "aaa" holds "aa" once.
    state = 0;
    return true;
}

void Expectations::expect_text(std::string text) {
    if (text.empty()) throw ExpectError("--expect-text: the text is empty");
    items_.push_back(Item{Kind::Text, text, std::nullopt});
    text_matchers_.emplace_back(std::move(text));
    regexes_.emplace_back();
}

void Expectations::expect_line(std::string regex) {
    if (regex.empty()) throw ExpectError("--expect-line: the pattern is empty");
    // Compiled before anything is stored, so a bad pattern leaves the three parallel vectors
    // unchanged.
    std::regex re;
    try {
        re = std::regex(regex, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
        throw ExpectError("--expect-line \"" + regex + "\": not a regular expression (" + e.what() + ")");
    }
    items_.push_back(Item{Kind::Line, regex, std::nullopt});
    // A placeholder that keeps the indexes of the three vectors equal; on_byte() does not feed it
    // for a line item.
    text_matchers_.emplace_back(std::string(1, '\0'));
    regexes_.push_back(std::move(re));
}

void Expectations::fail_on(std::string text) {
    if (text.empty()) throw ExpectError("--fail-text: the text is empty");
    fails_.emplace_back(std::move(text));
}

void Expectations::on_byte(std::uint8_t byte, Picos when) {
    if (failure_) return;
    const char c = static_cast<char>(byte);
    // Fail texts go first: a byte that completes both a fail text and an expectation counts as the
    // failure.
    for (auto& f : fails_) {
        if (f.feed(c)) {
            failure_.emplace(f.text, when);
            return;
        }
    }
    // A matcher sees no bytes before its turn, so a text cannot begin inside the one before it.
    if (next_ < items_.size() && items_[next_].kind == Kind::Text && text_matchers_[next_].feed(c)) {
        items_[next_].met_at = when;
        ++next_;
    }
}

void Expectations::on_line(std::string_view line, Picos when) {
    if (failure_ || next_ >= items_.size() || items_[next_].kind != Kind::Line) return;
    if (std::regex_search(line.begin(), line.end(), regexes_[next_])) {
        items_[next_].met_at = when;
        ++next_;
    }
}

Expectations::State Expectations::state() const {
    if (failure_) return State::Failed;
    // With no expectations at all this is Met from the start.
    return next_ >= items_.size() ? State::Met : State::Pending;
}

std::string Expectations::printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

std::string Expectations::describe(const Item& item) {
    return std::string(item.kind == Kind::Text ? "--expect-text" : "--expect-line") + " \"" + printable(item.pattern) +
           "\"";
}

}  // namespace board
