// ARM semihosting as firmware test runners use it (BKPT 0xAB on M-profile):
// output on the board's standard output and error (":tt"), a character from
// standard input, clocks in virtual time, and the end of the run with an
// exit status. Host files other than ":tt" are not opened.
//
// r0 holds the operation, r1 its argument (a value or the address of a
// parameter block); the result goes back in r0.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/clock.hpp"
#include "core/cpu.hpp"
#include "core/memory.hpp"

namespace board {

namespace semihost {
inline constexpr std::uint32_t kOpen = 0x01, kClose = 0x02, kWriteC = 0x03, kWrite0 = 0x04, kWrite = 0x05,
                               kReadC = 0x07, kIsTty = 0x09, kClock = 0x10, kTime = 0x11, kExit = 0x18,
                               kExitExtended = 0x20, kElapsed = 0x30, kTickFreq = 0x31;
inline constexpr std::uint32_t kApplicationExit = 0x20026;
// The handles of ":tt" opened for reading, writing and appending.
inline constexpr std::uint32_t kStdin = 1, kStdout = 2, kStderr = 3;
}  // namespace semihost

class Semihosting {
public:
    struct Io {
        std::function<void(int stream, std::string_view bytes)> write;  // stream 1 output, 2 errors
        std::function<int()> read_char;                                 // -1 at the end of the input
    };
    Semihosting(Cpu& cpu, MemoryMap& memory, Clock& clock, Io io)
        : cpu_(cpu), memory_(memory), clock_(clock), io_(std::move(io)) {}

    // One call; an exit status if the firmware ended the run.
    std::optional<int> call();

private:
    bool word(std::uint32_t address, std::uint32_t& out);
    void out(int stream, std::string_view bytes) {
        if (io_.write) io_.write(stream, bytes);
    }

    Cpu& cpu_;
    MemoryMap& memory_;
    Clock& clock_;
    Io io_;
};

}  // namespace board
