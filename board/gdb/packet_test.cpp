// The protocol's framing: whatever way a stream is cut into reads, the
// decoder finds the same packets; framing and unescaping are inverse for
// every byte value; numbers and ranges reject what is not hex.
#include "gdb/packet.hpp"

#include <gtest/gtest.h>

namespace board::gdb {
namespace {

struct StreamCase {
    const char* what;
    std::string stream;
    std::vector<Input> want;
};

// googletest prints a parameter through this operator, so a failure shows the short label and not
// the raw stream.
std::ostream& operator<<(std::ostream& os, const StreamCase& c) { return os << c.what; }

class DecoderStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(DecoderStream, FindsTheSameInputsHoweverTheStreamIsCut) {
    const StreamCase& c = GetParam();
    // The oversized stream is over 16000 bytes and is decoded in full for each cut, so it is
    // sampled at every 97th position; the short ones are cut at every position, both ends
    // included, where one of the two reads is empty.
    const std::size_t stride = c.stream.size() > 1000 ? 97 : 1;
    for (std::size_t cut = 0; cut <= c.stream.size(); cut += stride) {
        Decoder d;
        std::vector<Input> got;
        d.feed(std::string_view(c.stream).substr(0, cut), got);
        d.feed(std::string_view(c.stream).substr(cut), got);
        EXPECT_EQ(got, c.want) << "cut at " << cut;
        EXPECT_FALSE(d.mid_packet());
    }
    // One byte at a time.
    Decoder d;
    std::vector<Input> got;
    // Here every state has to survive from one call to the next, not just the one at a single cut.
    for (const char ch : c.stream) d.feed(std::string_view(&ch, 1), got);
    EXPECT_EQ(got, c.want);
}

// One byte over the limit, the shortest payload that is refused.
const std::string kLong(kMaxPayload + 1, 'A');

// The sums are real unless the case is about a bad one: "m0,4" is 0x6d + 0x30 + 0x2c + 0x34 =
// 0xfd, and the binary case adds up to 0x122, which wraps to 22. The oversized payload sums to
// 0x41 but is sent with 00, so that case also pins that Oversized wins over BadChecksum. An empty
// payload sums to zero.
INSTANTIATE_TEST_SUITE_P(
    Streams, DecoderStream,
    ::testing::Values(
        StreamCase{"one_packet", "$g#67", {{Input::Packet, "g"}}},
        StreamCase{"acks_and_interrupt_around", "+$m0,4#fd-\x03", {{Input::Ack, {}}, {Input::Packet, "m0,4"},
                                                                 {Input::Nack, {}}, {Input::Interrupt, {}}}},
        StreamCase{"upper_case_checksum", "$qC#B4", {{Input::Packet, "qC"}}},
        StreamCase{"wrong_checksum", "$g#66$g#67", {{Input::BadChecksum, {}}, {Input::Packet, "g"}}},
        StreamCase{"checksum_not_hex", "$g#zz", {{Input::BadChecksum, {}}}},
        StreamCase{"garbage_between_packets", "xyz\x01$?#3f\xff", {{Input::Packet, "?"}}},
        StreamCase{"restarted_before_its_end", "$m0,$?#3f", {{Input::BadChecksum, {}}, {Input::Packet, "?"}}},
        // Binary data may hold 0x03 and '+' inside a packet: they are data there.
        StreamCase{"interrupt_byte_inside_binary_data", std::string("$X0,1:\x03#") + "22",
                   {{Input::Packet, std::string("X0,1:\x03")}}},
        StreamCase{"oversized", "$" + kLong + "#00$?#3f", {{Input::Oversized, {}}, {Input::Packet, "?"}}},
        StreamCase{"empty_packet", "$#00", {{Input::Packet, ""}}}));

TEST(Decoder, KnowsWhenAPacketIsUnfinished) {
    Decoder d;
    std::vector<Input> got;
    // Cut between the two checksum digits, so the decoder must hold the f until the d arrives.
    d.feed("$m0,4#f", got);
    EXPECT_TRUE(d.mid_packet());
    EXPECT_TRUE(got.empty());
    d.feed("d", got);
    EXPECT_FALSE(d.mid_packet());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Input{Input::Packet, "m0,4"}));
}

// Going through all 256 values covers the four escaped characters, the NUL byte and those that are
// negative where char is signed.
TEST(Framing, EscapesAndUnescapesEveryByteValue) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    const std::string framed = frame(all);
    // What the stub sends decodes to its own escaped payload, which
    // unescapes to the bytes.
    Decoder d;
    std::vector<Input> got;
    d.feed(framed, got);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].kind, Input::Packet);
    // A raw '$' or '#' in the payload would restart or end the packet early; '}' may remain, as
    // the escape byte itself.
    EXPECT_EQ(got[0].payload.find_first_of("$#"), std::string::npos);
    EXPECT_EQ(unescape(got[0].payload), all);
    // The lone escape byte at the end has nothing to stand for.
    EXPECT_EQ(unescape("abc}"), std::nullopt);
    EXPECT_EQ(frame("OK"), "$OK#9a");
}

TEST(Framing, HexTextBothWays) {
    // The length is given because the leading NUL would otherwise end the string at once.
    EXPECT_EQ(to_hex(std::string("\x00\x7f\xff", 3)), "007fff");
    EXPECT_EQ(from_hex("007FfF"), std::string("\x00\x7f\xff", 3));
    // Covers odd lengths and a bad digit in either half of a pair.
    for (const char* bad : {"0", "0g", "zz", "123"}) EXPECT_EQ(from_hex(bad), std::nullopt) << bad;
}

TEST(Framing, NumbersAndRanges) {
    EXPECT_EQ(parse_number("20000200"), 0x20000200u);
    EXPECT_EQ(parse_number("ffffffffffffffff"), ~0ull);
    // The last one has seventeen digits, one more than fits in 64 bits.
    for (const char* bad : {"", "x1", "-1", "1 ", "11111111111111111"}) {
        EXPECT_EQ(parse_number(bad), std::nullopt) << bad;
    }
    const auto r = parse_range("20000000,40");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->address, 0x20000000u);
    EXPECT_EQ(r->length, 0x40u);
    // 100000000 is 2^32: parse_number accepts it, so it is the 32-bit check in parse_range that
    // refuses it, on either side of the comma.
    for (const char* bad : {"", "1", "1,", ",1", "100000000,1", "1,100000000", "1;2"}) {
        EXPECT_FALSE(parse_range(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace board::gdb
