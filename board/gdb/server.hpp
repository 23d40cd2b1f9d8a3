// The board's gdb server: one debugger at a time over TCP, the board run in
// slices between looks at the connection, held while the debugger has it
// halted (virtual time stands still), from power-up until the first resume.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "board.hpp"

namespace board::gdb {

struct Address {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port (the line printed at start names it)
};
// "[HOST:]PORT", HOST a name, an IPv4 address or a bracketed IPv6 address.
[[nodiscard]] std::optional<Address> parse_address(std::string_view text);

// What the server runs: the run's own slices (input, --at, --stall,
// expectations, outputs flushed), so that a debugged run is the plain run.
class BoardHost {
public:
    virtual ~BoardHost() = default;
    virtual Board& board() = 0;
    // A reset of the microcontroller as at power-up, with the flash as it is
    // now; the run and its outputs go on.
    virtual void reset_board() = 0;
    // One slice of the run.
    virtual StopInfo run_slice() = 0;
    // The run has reached its end (its time, a stall, the expectations
    // decided, the console's reader gone, a signal).
    [[nodiscard]] virtual bool over() = 0;
    // The status the run ends with after this stop (told to the debugger).
    [[nodiscard]] virtual int exit_status(const StopInfo& stop) = 0;
    // The core resumes after a halt.
    virtual void resumed() {}
};

struct ServeOptions {
    Address address;
    // Hardware breakpoints and watchpoints limited to the core's comparators
    // (see BoardTarget::set_comparator_limits).
    bool comparator_limits = true;
};

class ServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Listens (throws ServerError if it cannot), prints the address to connect
// to on stderr, and runs the board for debuggers until the run ends: the
// host says it is over, the debugger kills it, the firmware exits, or a
// signal stops it. Without a debugger attached (after a detach) faults end
// the run as usual; a detach from a locked-up core ends it as a lockup.
// Returns the stop the run ended with.
StopInfo serve(const ServeOptions& options, BoardHost& host);

}  // namespace board::gdb
