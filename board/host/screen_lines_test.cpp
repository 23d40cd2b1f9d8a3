// The screen lines a terminal would show for a stream of console bytes.
#include "host/screen_lines.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace board {
namespace {

// Checks the line cutter by feeding it whole byte strings and comparing the finished lines, their
// times and the text left pending. The first test runs a table of cases through lines_of(), which
// collects each reported line as one of these records. The second steps through a single sequence
// by hand to watch the cursor queries change.
struct Line {
    std::string text;
    Picos when;
    bool operator==(const Line&) const = default;
    // GoogleTest finds this by its name and uses it to show a mismatch as "text"@time.
    friend void PrintTo(const Line& l, std::ostream* os) { *os << '"' << l.text << "\"@" << l.when; }
};

// Feeds the bytes one per picosecond, from time 0.
std::vector<Line> lines_of(std::string_view bytes, std::string* pending = nullptr) {
    std::vector<Line> out;
    // The text is copied into a string because the view is only good during the call.
    ScreenLines s([&](std::string_view text, Picos when) { out.push_back({std::string(text), when}); });
    Picos t = 0;
    // A byte's time is its index in the string, so an expected time can be counted off: in "a\n"
    // the newline is byte 1.
    for (const char c : bytes) s.put(static_cast<std::uint8_t>(c), t++);
    if (pending != nullptr) *pending = s.pending();
    return out;
}

TEST(ScreenLines, CutsAtNewlinesAndCursorHomes) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<Line> lines;
        std::string pending;
    };
    // Where a digit or letter follows a hex escape, the literal is split in two, or the escape
    // would swallow it. The case with a NUL gives its length, 7, since a plain literal would stop
    // at the NUL.
    const Case cases[] = {
        {"the firmware's start", "testtest\r\n\x1b[H0;0 value=1 2 \x1b[H0;0 value=3 4 ",
         {{"testtest", 9}, {"0;0 value=1 2 ", 27}}, "0;0 value=3 4 "},
        {"a home right after a newline ends no empty line", "a\n\x1b[Hb\x1b[H", {{"a", 1}, {"b", 6}}, ""},
        {"an empty line by newline counts", "\n\r\n", {{"", 0}, {"", 2}}, ""},
        {"home spelled with parameters", "x\x1b[1;1Hy\x1b[;Hz\x1b[0;0fw", {{"x", 1}, {"y", 8}, {"z", 13}}, "w"},
        {"a move elsewhere is not a home", "x\x1b[5;1Hy\n", {{"xy", 8}}, ""},
        {"colours and other sequences show nothing", "\x1b[1;31mred\x1b[0m\x1b" "7!\n", {{"red!", 17}}, ""},
        {"carriage return overwrites", "12345\rab\n", {{"ab345", 8}}, ""},
        {"erase to the end of the line", "12345\rab\x1b[K\n", {{"ab", 11}}, ""},
        {"backspace and tab", "abc\b\bX\tY\n", {{"aXc     Y", 8}}, ""},
        {"other control bytes are dropped", std::string("a\0b\x07" "c\x7f\n", 7), {{"abc", 6}}, ""},
        {"a cancelled sequence", "a\x1b[1\x18" "b\n", {{"ab", 6}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string pending;
        EXPECT_EQ(lines_of(c.bytes, &pending), c.lines);
        EXPECT_EQ(pending, c.pending);
    }
}

TEST(ScreenLines, KnowsWhereTheCursorIs) {
    ScreenLines s([](std::string_view, Picos) {});
    EXPECT_TRUE(s.at_line_start());
    for (const char c : std::string("ab\x1b[")) s.put(static_cast<std::uint8_t>(c), 0);
    EXPECT_TRUE(s.in_escape());
    EXPECT_FALSE(s.at_line_start());
    // The final byte both closes the sequence and, as "ab" was written, ends the line.
    s.put('H', 0);
    EXPECT_FALSE(s.in_escape());
    EXPECT_TRUE(s.at_line_start());
}

}  // namespace
}  // namespace board
