/*
 * Splits the incoming byte stream into packets and single-byte events, frames outgoing payloads,
 * and converts hex text. Decoder::feed is a state machine whose progress lives in the object, so a
 * packet may be spread over several calls. The payload it hands out is still escaped; unescape is
 * a separate step for binary data. frame works the other way and escapes before it sums, because
 * the checksum covers the bytes as sent. The text parsers share hex_digit and give nullopt for bad
 * input, not a partial value.
 */
#include "gdb/packet.hpp"

namespace board::gdb {
namespace {

// The -1 for a non-hex character must be tested before the value is shifted or combined.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

// Results are appended to out in stream order; what it already holds is kept.
void Decoder::feed(std::string_view bytes, std::vector<Input>& out) {
    for (const char c : bytes) {
        switch (state_) {
        case State::Idle:
            if (c == '$') {
                state_ = State::Body;
                body_.clear();
                oversized_ = false;
                sum_ = 0;
            } else if (c == '\x03') {
                out.push_back({Input::Interrupt, {}});
            } else if (c == '+') {
                out.push_back({Input::Ack, {}});
            } else if (c == '-') {
                out.push_back({Input::Nack, {}});
            }
            break;
        case State::Body:
            if (c == '#') {
                state_ = State::Sum1;
                break;
            }
            if (c == '$') {
                // A new packet before the end of this one: the first was cut short.
                out.push_back({Input::BadChecksum, {}});
                // The state stays Body, since this '$' has already opened the next packet; only
                // the per-packet fields start over.
                body_.clear();
                oversized_ = false;
                sum_ = 0;
                break;
            }
            sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
            if (body_.size() < kMaxPayload) {
                body_.push_back(c);
            } else {
                // Excess bytes are dropped but still consumed, so the closing '#' and its digits
                // are found and the next packet is read in step.
                oversized_ = true;
            }
            break;
        case State::Sum1: {
            const int d = hex_digit(c);
            // A bad first digit is only remembered here, so that the second character is still
            // taken as part of this packet. For "#67" the first digit leaves 0x60 and the second
            // completes 0x67.
            sum_ok_ = d >= 0;
            sent_sum_ = d < 0 ? 0 : d << 4;
            state_ = State::Sum2;
            break;
        }
        case State::Sum2: {
            const int d = hex_digit(c);
            sum_ok_ = sum_ok_ && d >= 0 && (sent_sum_ | d) == sum_;
            state_ = State::Idle;
            // Size is tested first: an oversized packet is reported as such even if its checksum
            // is wrong too.
            if (oversized_) {
                out.push_back({Input::Oversized, {}});
            } else if (!sum_ok_) {
                out.push_back({Input::BadChecksum, {}});
            } else {
                out.push_back({Input::Packet, std::move(body_)});
            }
            // A moved-from string has unspecified contents, so it is emptied explicitly.
            body_.clear();
            break;
        }
        }
    }
}

std::uint8_t checksum(std::string_view payload) {
    std::uint8_t sum = 0;
    for (const char c : payload) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    return sum;
}

std::string frame(std::string_view payload) {
    std::string body;
    body.reserve(payload.size() + 8);
    for (const char c : payload) {
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            body.push_back('}');
            // The flipped bit turns '$' (0x24) into 0x04, which the decoder cannot take for the
            // start of a packet.
            body.push_back(static_cast<char>(c ^ 0x20));
        } else {
            body.push_back(c);
        }
    }
    // Summed after escaping, to match what Decoder adds up. "OK" gives 0x4f + 0x4b = 0x9a.
    const std::uint8_t sum = checksum(body);
    std::string out = "$" + body + "#";
    out.push_back(kDigits[sum >> 4]);
    out.push_back(kDigits[sum & 0xF]);
    return out;
}

std::optional<std::string> unescape(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '}') {
            // The index moves on to the escaped byte here; an escape with nothing after it fails
            // the whole conversion.
            if (++i == data.size()) return std::nullopt;
            out.push_back(static_cast<char>(data[i] ^ 0x20));
        } else {
            out.push_back(data[i]);
        }
    }
    return out;
}

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0xF]);
    }
    return out;
}

std::string to_hex(std::string_view bytes) {
    return to_hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::string> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    // Sixteen digits fill 64 bits exactly, so the shift below never pushes a set bit out. Leading
    // zeros count towards the limit.
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : text) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<std::uint64_t>(d);
    }
    return v;
}

std::optional<Range> parse_range(std::string_view text) {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const auto a = parse_number(text.substr(0, comma));
    // A second comma would fall into this part and be refused as a non-hex digit.
    const auto n = parse_number(text.substr(comma + 1));
    if (!a || !n || *a > 0xFFFFFFFFu || *n > 0xFFFFFFFFu) return std::nullopt;
    return Range{static_cast<std::uint32_t>(*a), static_cast<std::uint32_t>(*n)};
}

}  // namespace board::gdb
