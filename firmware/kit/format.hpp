// The console's formatter: turns a format text and its values into bytes handed,
// one by one and in order, to a byte sink. Every line feed is preceded by a
// carriage return. Compiles for the target and for host tests alike.
//
// Conversions: %d (signed 32-bit decimal), %u (unsigned 32-bit decimal),
// %x (unsigned 32-bit lower-case hexadecimal), %c (one byte), %s (NUL-terminated
// text; a null pointer writes nothing), %% (a percent sign). Any other character
// after a percent sign is written as it stands, percent sign included; a percent
// sign at the very end of the text is written as well. No widths, fills or signs.
#pragma once

#include <stdarg.h>
#include <stdint.h>

namespace kit::format {

// Formats pcString with the values in vaArgP into sink, a callable taking char.
template <typename Sink>
void vformat(Sink&& sink, const char* pcString, va_list vaArgP) {
    // Every byte leaves through here: a line feed as carriage return + line feed.
    auto put = [&sink](char byte) {
        if (byte == '\n') {
            sink('\r');
        }
        sink(byte);
    };

    for (char c = *pcString; c != '\0'; c = *pcString) {
        ++pcString;
        if (c != '%') {
            put(c);
            continue;
        }
        c = *pcString;
        if (c != '\0') {
            ++pcString;
        }
        uint32_t value;
        uint32_t base = 10u;
        switch (c) {
            case 'd': {
                const int32_t number = va_arg(vaArgP, int32_t);
                value = static_cast<uint32_t>(number);
                if (number < 0) {
                    put('-');
                    value = 0u - value;
                }
                break;
            }
            case 'x':
                base = 16u;
                [[fallthrough]];
            case 'u':
                value = va_arg(vaArgP, uint32_t);
                break;
            case 'c':
                put(static_cast<char>(va_arg(vaArgP, int)));
                continue;
            case 's': {
                const char* text = va_arg(vaArgP, const char*);
                if (text != nullptr) {
                    while (*text != '\0') {
                        put(*text++);
                    }
                }
                continue;
            }
            default:
                // %% and an unknown conversion (or a lone % at the end): as it stands.
                put('%');
                if (c != '%' && c != '\0') {
                    put(c);
                }
                continue;
        }
        // Digits, most significant first, no leading zeros.
        char digits[10];
        unsigned count = 0u;
        do {
            const uint32_t digit = value % base;
            digits[count++] = static_cast<char>(digit < 10u ? '0' + digit : 'a' - 10u + digit);
            value /= base;
        } while (value != 0u);
        while (count != 0u) {
            put(digits[--count]);
        }
    }
}

}  // namespace kit::format
