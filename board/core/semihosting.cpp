/*
 * Serves one semihosting request from the firmware per call. The operation and its argument come
 * from r0 and r1, parameter blocks and text are read from board memory through the debug
 * accessors, and bytes go out through the Io callbacks. A request that doesn't end the run puts
 * its result in r0 and returns nullopt; the exit operations return a status and leave r0 alone.
 */
#include "core/semihosting.hpp"

#include <string>
#include <vector>

namespace board {

// The host reads and writes memory here for the firmware, at its request:
// what a device reports about those accesses is the firmware's ({} as the
// accessor).
bool Semihosting::word(std::uint32_t address, std::uint32_t& out) {
    std::uint8_t b[4];
    if (!memory_.debug_read(address, b, 4, {})) return false;
    // Little-endian assembly; the top byte is widened to unsigned first, since shifting it by 24
    // as an int could reach the sign bit.
    out = static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24);
    return true;
}

std::optional<int> Semihosting::call() {
    using namespace semihost;
    const std::uint32_t op = cpu_.reg(UC_ARM_REG_R0);
    const std::uint32_t arg = cpu_.reg(UC_ARM_REG_R1);
    // Stays in place for each early break below and for unknown operations, so the firmware reads
    // failure in r0.
    std::uint32_t result = 0xFFFFFFFFu;  // -1: failed
    switch (op) {
    case kOpen: {
        std::uint32_t name = 0, mode = 0, length = 0;
        if (!word(arg, name) || !word(arg + 4, mode) || !word(arg + 8, length)) break;
        char text[4] = {};
        if (length != 3 || !memory_.debug_read(name, reinterpret_cast<std::uint8_t*>(text), 3, {})) break;
        if (std::string_view(text, 3) != ":tt" || mode > 11) break;
        // Modes group by fours: 0-3 give stdin, 4-7 stdout, 8-11 stderr, so mode 5 yields handle
        // 2.
        result = mode < 4 ? kStdin : mode < 8 ? kStdout : kStderr;
        break;
    }
    case kClose:
    case kIsTty:
        result = (arg >= kStdin && arg <= kStderr) ? (op == kClose ? 0u : 1u) : 0xFFFFFFFFu;
        break;
    case kWriteC: {
        std::uint8_t c = 0;
        if (memory_.debug_read(arg, &c, 1, {})) out(1, std::string_view(reinterpret_cast<char*>(&c), 1));
        result = 0;
        break;
    }
    case kWrite0: {
        // Up to the terminating zero, or as far as memory reads.
        std::string text;
        // The cap bounds a string with no terminator; what was gathered is still written.
        for (std::uint32_t a = arg; text.size() < 65536; ++a) {
            std::uint8_t c = 0;
            if (!memory_.debug_read(a, &c, 1, {}) || c == 0) break;
            text.push_back(static_cast<char>(c));
        }
        out(1, text);
        result = 0;
        break;
    }
    case kWrite: {
        std::uint32_t handle = 0, data = 0, length = 0;
        if (!word(arg, handle) || !word(arg + 4, data) || !word(arg + 8, length)) break;
        if (handle != kStdout && handle != kStderr) break;
        // At most 1 MiB is taken per call, which also bounds the host allocation.
        std::vector<std::uint8_t> bytes(std::min<std::uint32_t>(length, 1u << 20));
        if (!memory_.debug_read(data, bytes.data(), bytes.size(), {})) {
            result = length;  // nothing written
            break;
        }
        out(handle == kStdout ? 1 : 2, std::string_view(reinterpret_cast<char*>(bytes.data()), bytes.size()));
        // The result counts bytes left unwritten: a length of 0x180000 writes 0x100000 and returns
        // 0x80000.
        result = length - static_cast<std::uint32_t>(bytes.size());
        break;
    }
    case kReadC: result = static_cast<std::uint32_t>(io_.read_char ? io_.read_char() : -1); break;
    // Hundredths of a second, so 2.5 s of virtual time gives 250.
    case kClock: result = static_cast<std::uint32_t>(clock_.now() / (kPicosPerSecond / 100)); break;
    case kTime: result = static_cast<std::uint32_t>(clock_.now() / kPicosPerSecond); break;
    // Must match the divisor in kElapsed, which counts microseconds.
    case kTickFreq: result = 1000000; break;
    case kElapsed: {
        // Microseconds of virtual time, as a 64-bit count, low word first.
        const std::uint64_t ticks = clock_.now() / (kPicosPerSecond / 1000000);
        std::uint8_t b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(ticks >> (8 * i));
        result = memory_.debug_write(arg, b, 8, {}) ? 0u : 0xFFFFFFFFu;
        break;
    }
    case kExit: return arg == kApplicationExit ? 0 : 1;
    case kExitExtended: {
        std::uint32_t reason = 0, status = 0;
        // An unreadable block still ends the run, with status 1.
        if (!word(arg, reason) || !word(arg + 4, status)) return 1;
        return reason == kApplicationExit ? static_cast<int>(status) : 1;
    }
    default: break;
    }
    cpu_.set_reg(UC_ARM_REG_R0, result);
    return std::nullopt;
}

}  // namespace board
