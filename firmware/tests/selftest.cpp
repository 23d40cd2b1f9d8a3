// A firmware-side test run on the board: cases of the decode and of the
// console formatter, computed by this core with its FPU, each reported on the
// board's standard output through semihosting; the number of failed cases is
// the run's exit status (0: all passed).
//
//   norvale-sim --semihosting build/firmware/selftest.elf
#include <stdarg.h>
#include <stdint.h>

#include "app/decode.hpp"
#include "kit/format.hpp"

namespace {

// ---- semihosting ------------------------------------------------------------------

constexpr uint32_t kSysWrite0 = 0x04, kSysExitExtended = 0x20, kApplicationExit = 0x20026;

// Passes the operation in r0 and its argument in r1, then traps to the debug host with a
// breakpoint; the host's answer comes back in r0.
uint32_t semihost(uint32_t op, const void* arg) {
    register uint32_t r0 asm("r0") = op;
    register const void* r1 asm("r1") = arg;
    // The memory clobber makes the compiler store what arg points to, such as the exit block,
    // before the trap.
    asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

void print(const char* text) { semihost(kSysWrite0, text); }

[[noreturn]] void exit_with(uint32_t status) {
    const uint32_t block[2] = {kApplicationExit, status};
    semihost(kSysExitExtended, block);
    for (;;) {
    }
}

// ---- the formatter into a buffer -------------------------------------------------------

struct Buffer {
    char text[96];
    unsigned used = 0;
    void operator()(char c) {
        // Holds at most 95 characters: the last byte stays free for the terminator, and further
        // characters are dropped.
        if (used + 1 < sizeof text) text[used++] = c;
        text[used] = '\0';
    }
};

void format_into(Buffer& b, const char* format, ...) {
    va_list args;
    va_start(args, format);
    kit::format::vformat(b, format, args);
    va_end(args);
}

bool same(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    // True only if both strings ended together: "ab" against "abc" stops with the terminator
    // facing c.
    return *a == *b;
}

uint32_t failures = 0;

void report(bool ok, const char* name, const char* detail) {
    Buffer line;
    // The detail goes in as an argument, so percent signs in it are printed and not taken as
    // conversions.
    format_into(line, "%s %s%s%s\n", ok ? "ok  " : "FAIL", name, detail[0] != '\0' ? ": " : "", detail);
    print(line.text);
    if (!ok) ++failures;
}

// ---- cases ---------------------------------------------------------------------------

struct DecodeCase {
    const char* name;
    uint8_t bytes[5];
    int32_t temperature, altitude;  // display values, x 10000
};

constexpr DecodeCase kDecode[] = {
    {"decode ordinary", {0x00, 0x7B, 0x80, 0x17, 0x40}, 232500, 1235000},
    {"decode negative whole plus fraction", {0xFF, 0xF6, 0x40, 0, 0}, 0, -97500},
    {"decode sign extension", {0xFF, 0xFF, 0x00, 0, 0}, 0, -10000},
    {"decode first rounded product", {0x06, 0x8D, 0xD0, 0, 0}, 0, 16778124},
    {"decode tie rounded down to even", {0x07, 0xD0, 0x10, 0, 0}, 0, 20000624},
};

void decode_cases() {
    for (const DecodeCase& c : kDecode) {
        // Bytes are widened without sign, so 0xFF arrives as 255 and the sign must come from
        // decode.
        volatile int16_t data[6] = {c.bytes[0], c.bytes[1], c.bytes[2], c.bytes[3], c.bytes[4], 0};
        float convert[3] = {};
        int32_t disp[2] = {};
        norvale::decode(data, convert, disp);
        Buffer detail;
        format_into(detail, "%d %d", disp[0], disp[1]);
        report(disp[0] == c.temperature && disp[1] == c.altitude, c.name, detail.text);
    }
}

void check_format(const char* name, const char* want, const char* format, ...) {
    Buffer got;
    va_list args;
    va_start(args, format);
    kit::format::vformat(got, format, args);
    va_end(args);
    const bool ok = same(got.text, want);
    report(ok, name, ok ? "" : got.text);
}

void format_cases() {
    check_format("format signed values", "value=232500 -97500 ", "value=%d %d ", 232500, -97500);
    check_format("format unsigned and hex", "4294967295 beef", "%u %x", 4294967295u, 0xBEEFu);
    // The expected text is a plain string: %% in the format gives one percent sign and the unknown
    // %q comes out unchanged, hence two in a row.
    check_format("format char, text, percent, unknown", "Abc%%q", "%c%s%%%q", 'A', "bc");
    // The formatter is expected to put a carriage return before a line feed.
    check_format("format line feed", "a\r\nb", "a\nb");
}

}  // namespace

int main() {
    decode_cases();
    format_cases();
    exit_with(failures);
}
