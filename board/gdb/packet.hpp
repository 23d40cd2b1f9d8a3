// The gdb remote serial protocol's framing, as pure functions: packets
// "$payload#cs" with their two-digit checksum, acknowledgements, the
// interrupt byte, escaped binary data and hex text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace board::gdb {

// Largest payload accepted; a longer one is dropped whole and reported.
inline constexpr std::size_t kMaxPayload = 16384;

struct Input {
    enum Kind {
        Packet,       // a whole packet with a good checksum: payload as sent (still escaped)
        Interrupt,    // the interrupt byte 0x03 between packets (Ctrl-C)
        Ack,          // '+'
        Nack,         // '-': send the last reply again
        BadChecksum,  // a whole packet whose checksum does not match (or is not hex)
        Oversized,    // a whole packet longer than kMaxPayload, dropped
    };
    Kind kind;
    std::string payload;
    bool operator==(const Input&) const = default;
};

// Splits a byte stream into inputs; keeps what is left of an unfinished
// packet for the next call. Bytes between packets other than '+', '-' and
// 0x03 are ignored, as gdb does.
class Decoder {
public:
    void feed(std::string_view bytes, std::vector<Input>& out);
    // True while a packet has begun and not ended.
    [[nodiscard]] bool mid_packet() const { return state_ != State::Idle; }

private:
    enum class State { Idle, Body, Sum1, Sum2 };
    State state_ = State::Idle;
    std::string body_;
    bool oversized_ = false;
    std::uint8_t sum_ = 0;
    int sent_sum_ = 0;
    bool sum_ok_ = true;
};

[[nodiscard]] std::uint8_t checksum(std::string_view payload);
// "$payload#cs", with '$', '#', '}' and '*' escaped.
[[nodiscard]] std::string frame(std::string_view payload);
// Binary data of X and vFlashWrite packets: "}c" stands for c ^ 0x20.
// Nothing if it ends on a lone escape byte.
[[nodiscard]] std::optional<std::string> unescape(std::string_view data);

[[nodiscard]] std::string to_hex(std::string_view bytes);
[[nodiscard]] std::string to_hex(const std::uint8_t* bytes, std::size_t size);
// Two hex digits per byte, both cases; nothing for odd length or a non-hex digit.
[[nodiscard]] std::optional<std::string> from_hex(std::string_view text);
// A hex number of at most 16 digits (no prefix, no sign); nothing if empty or bad.
[[nodiscard]] std::optional<std::uint64_t> parse_number(std::string_view text);
// "ADDR,LENGTH" as two hex numbers, each at most 32 bits.
struct Range {
    std::uint32_t address, length;
};
[[nodiscard]] std::optional<Range> parse_range(std::string_view text);

}  // namespace board::gdb
