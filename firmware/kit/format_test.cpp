// Host tests of the console formatter: the bytes it hands to the UART for each
// format and its values.
#include "kit/format.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace {

// The bytes UARTprintf would queue for this format and these values.
std::string wire(const char* format, ...) {
    std::string out;
    va_list args;
    // The values carry no type information, so each must match its conversion; this is why the
    // rows spell out int32_t{...} and uint32_t{...}.
    va_start(args, format);
    kit::format::vformat([&out](char byte) { out.push_back(byte); }, format, args);
    // vformat has consumed values from args, so nothing but va_end may be done with it here.
    va_end(args);
    return out;
}

struct Case {
    const char* name;
    // Held as a callable so that formatting runs inside the test of its row, not while the table
    // is being built.
    std::function<std::string()> output;
    std::string expected;
};

// Shows a failing row by its name; it has to share the namespace of Case for GoogleTest to pick it
// up.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Formatter : public ::testing::TestWithParam<Case> {};

TEST_P(Formatter, WritesExactlyTheseBytes) {
    const Case& c = GetParam();
    // The whole string is compared, so a missing carriage return or a surplus byte fails the row
    // as well.
    EXPECT_EQ(c.output(), c.expected);
}

// INT32_MIN is the edge of the sign handling: 0 - 0x80000000 wraps to 0x80000000, printed as
// 2147483648 after the minus sign. Its ten digits, like those of UINT32_MAX, exactly fill the
// formatter's digit buffer. In "%5d" the 5 is an unknown conversion, so "%5" is written, the d
// follows as plain text and the 7 is never read. In "50%" the formatter does not step past the
// terminator, so its loop ends there after writing the percent sign.
const Case kCases[] = {
    // Signed decimal.
    {"zero", [] { return wire("%d", int32_t{0}); }, "0"},
    {"minus_one", [] { return wire("%d", int32_t{-1}); }, "-1"},
    {"int32_max", [] { return wire("%d", INT32_MAX); }, "2147483647"},
    {"int32_min", [] { return wire("%d", INT32_MIN); }, "-2147483648"},
    {"no_leading_zeros", [] { return wire("%d", int32_t{1000}); }, "1000"},
    {"two_conversions_in_order", [] { return wire("%d,%d", int32_t{12}, int32_t{-34}); }, "12,-34"},
    // Literal text and line feeds.
    {"empty_format", [] { return wire(""); }, ""},
    {"literal_text", [] { return wire("test"); }, "test"},
    {"line_feed_becomes_cr_lf", [] { return wire("a\nb\n"); }, "a\r\nb\r\n"},
    {"startup_markers", [] { return wire("test") + wire("test\n"); }, "testtest\r\n"},
    {"other_bytes_untranslated", [] { return wire("\r\t\x7F\xFF"); }, "\r\t\x7F\xFF"},
    // The value line: escape byte, cursor home, visible "0;0 value=", two numbers.
    {"value_line",
     [] { return wire("\x1B[H0;0 value=%d %d ", int32_t{232500}, int32_t{-97500}); },
     "\x1B[H0;0 value=232500 -97500 "},
    {"value_line_widest",
     [] { return wire("\x1B[H0;0 value=%d %d ", int32_t{2559375}, int32_t{-327680000}); },
     "\x1B[H0;0 value=2559375 -327680000 "},
    {"value_line_zeros", [] { return wire("\x1B[H0;0 value=%d %d ", int32_t{0}, int32_t{0}); },
     std::string("\x1B[H0;0 value=0 0 ")},
    // Unsigned decimal and hexadecimal.
    {"unsigned_zero", [] { return wire("%u", uint32_t{0}); }, "0"},
    {"unsigned_max", [] { return wire("%u", UINT32_MAX); }, "4294967295"},
    {"hex_zero", [] { return wire("%x", uint32_t{0}); }, "0"},
    {"hex_lower_case", [] { return wire("%x", uint32_t{0xDEADBEEF}); }, "deadbeef"},
    {"hex_no_leading_zeros", [] { return wire("%x", uint32_t{0x0F0}); }, "f0"},
    // Characters and strings.
    {"char", [] { return wire("<%c>", 'A'); }, "<A>"},
    {"char_line_feed", [] { return wire("%c", '\n'); }, "\r\n"},
    {"string", [] { return wire("[%s]", "abc"); }, "[abc]"},
    {"string_line_feed", [] { return wire("%s", "a\nb"); }, "a\r\nb"},
    {"string_empty", [] { return wire("[%s]", ""); }, "[]"},
    {"string_null", [] { return wire("[%s]", static_cast<const char*>(nullptr)); }, "[]"},
    // Percent signs and conversions the formatter does not know.
    {"percent", [] { return wire("100%%"); }, "100%"},
    {"unknown_conversion_as_it_stands", [] { return wire("%q"); }, "%q"},
    {"unknown_conversion_takes_no_value", [] { return wire("%q %d", int32_t{7}); }, "%q 7"},
    {"width_is_not_supported", [] { return wire("%5d", int32_t{7}); }, "%5d"},
    {"percent_at_end", [] { return wire("50%"); }, "50%"},
    {"mixed", [] { return wire("%s=%u (0x%x) %c%%\n", "n", uint32_t{42}, uint32_t{42}, '!'); },
     "n=42 (0x2a) !%\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, Formatter, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // The row name becomes part of the test name, so a new row needs a
                             // unique one without spaces or punctuation other than underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
