// Console assertions for unattended runs: texts that must appear on the
// console in a given order, patterns that a screen line must match, and
// texts that end the run as a failure as soon as they appear.
//
// Expectations are met one after the other, in the order given: a text
// (matched against the console's bytes as they are sent, escape sequences
// included) must appear after the place where the one before it was met; a
// line pattern (an ECMAScript regular expression, found anywhere in the line)
// is tried on each screen line (ScreenLines) completed after that. A fail
// text is looked for in all the bytes, from the start of the run.
#pragma once

#include <cstdint>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace board {

// A pattern that is not a regular expression, or an empty text.
class ExpectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Expectations {
public:
    enum class Kind { Text, Line };
    enum class State { Pending, Met, Failed };

    struct Item {
        Kind kind;
        std::string pattern;
        std::optional<Picos> met_at;
    };

    // Each throws ExpectError for an empty text or a bad pattern.
    void expect_text(std::string text);
    void expect_line(std::string regex);
    void fail_on(std::string text);

    // The console's bytes as they are sent, and the screen lines as they end.
    void on_byte(std::uint8_t byte, Picos when);
    void on_line(std::string_view line, Picos when);

    [[nodiscard]] bool empty() const { return items_.empty() && fails_.empty(); }
    [[nodiscard]] bool has_expectations() const { return !items_.empty(); }
    // Met: every expectation is met (and no fail text seen); Failed: a fail
    // text was seen; Pending otherwise.
    [[nodiscard]] State state() const;
    [[nodiscard]] const std::vector<Item>& items() const { return items_; }
    // The fail texts, in the order given.
    [[nodiscard]] std::vector<std::string> fail_texts() const {
        std::vector<std::string> v;
        for (const auto& f : fails_) v.push_back(f.text);
        return v;
    }
    // The first expectation not met yet, if any.
    [[nodiscard]] const Item* next() const { return next_ < items_.size() ? &items_[next_] : nullptr; }
    [[nodiscard]] std::size_t next_index() const { return next_; }
    // The fail text seen and when, once one has been.
    [[nodiscard]] const std::optional<std::pair<std::string, Picos>>& failure() const { return failure_; }

    // How an item is written on the command line, e.g. --expect-text "value=".
    [[nodiscard]] static std::string describe(const Item& item);
    // A text for a message: control bytes as \xHH, quotes and backslashes
    // escaped.
    [[nodiscard]] static std::string printable(std::string_view text);

private:
    // A text searched for in a stream of bytes (Knuth-Morris-Pratt).
    struct Matcher {
        explicit Matcher(std::string text);
        // True when the byte completes a match; the next match starts afresh.
        bool feed(char c);
        void reset() { state = 0; }
        std::string text;
        std::vector<std::size_t> fallback;
        std::size_t state = 0;
    };

    std::vector<Item> items_;
    std::vector<Matcher> text_matchers_;  // one per item (unused for lines)
    std::vector<std::regex> regexes_;     // one per item (unused for texts)
    std::vector<Matcher> fails_;
    std::size_t next_ = 0;
    std::optional<std::pair<std::string, Picos>> failure_;
};

}  // namespace board
