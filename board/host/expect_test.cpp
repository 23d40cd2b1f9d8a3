// Texts found in order in a stream of console bytes, line patterns, fail texts.
#include "host/expect.hpp"

#include <gtest/gtest.h>

namespace board {
namespace {

void feed(Expectations& e, std::string_view bytes, Picos& t) {
    for (const char c : bytes) e.on_byte(static_cast<std::uint8_t>(c), t++);
}

TEST(Expectations, TextsAreFoundInOrderAcrossAnyBytes) {
    struct Case {
        std::vector<std::string> texts;
        std::string bytes;
        std::size_t met;  // how many are met
    };
    const Case cases[] = {
        {{"aab"}, "aaab", 1},              // a partial match that must fall back
        {{"abab"}, "abaabab", 1},
        {{"abcabd"}, "abcabcabd", 1},
        {{"ab", "ab"}, "abab", 2},
        {{"ab", "ab"}, "ab", 1},           // one appearance meets one
        {{"bc", "ab"}, "abc", 1},          // in order: "ab" came before "bc"
        {{"x"}, "", 0},
        {{"\x1b[H"}, "\x1b[\x1b[H", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        Expectations e;
        for (const auto& t : c.texts) e.expect_text(t);
        Picos t = 0;
        feed(e, c.bytes, t);
        EXPECT_EQ(e.next_index(), c.met);
        EXPECT_EQ(e.state(), c.met == c.texts.size() ? Expectations::State::Met : Expectations::State::Pending);
    }
}

TEST(Expectations, MetAtTheByteThatCompletesIt) {
    Expectations e;
    e.expect_text("lo");
    e.expect_line("^w.r");
    e.fail_on("!!");
    Picos t = 100;
    feed(e, "hello", t);
    ASSERT_TRUE(e.items()[0].met_at);
    EXPECT_EQ(*e.items()[0].met_at, 104u);
    e.on_line("a word", 200);  // the pattern is anchored at the line's start
    EXPECT_FALSE(e.items()[1].met_at);
    e.on_line("world", 201);
    EXPECT_EQ(e.items()[1].met_at, std::optional<Picos>(201));
    EXPECT_EQ(e.state(), Expectations::State::Met);
    feed(e, "oh!!", t);
    EXPECT_EQ(e.state(), Expectations::State::Failed);
    ASSERT_TRUE(e.failure());
    EXPECT_EQ(e.failure()->second, 108u);
}

TEST(Expectations, BadPatternsAreRefused) {
    Expectations e;
    EXPECT_THROW(e.expect_line("a(b"), ExpectError);
    EXPECT_THROW(e.expect_line(""), ExpectError);
    EXPECT_THROW(e.expect_text(""), ExpectError);
    EXPECT_THROW(e.fail_on(""), ExpectError);
    EXPECT_TRUE(e.empty());
    EXPECT_EQ(Expectations::printable("a\x1b\"b"), "a\\x1B\\\"b");
}

}  // namespace
}  // namespace board
