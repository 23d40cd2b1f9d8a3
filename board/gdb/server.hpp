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

// What the server runs.
class BoardHost {
public:
    virtual ~BoardHost() = default;
    virtual Board& board() = 0;
    // Replaces the board by one as at power-up, with the flash as it is now.
    virtual void reset_board() = 0;
    // After each slice of running: console and traces flushed.
    virtual void after_slice() = 0;
};

struct ServeOptions {
    Address address;
    Picos end = kNever;
    bool realtime = false;
    // Hardware breakpoints and watchpoints limited to the core's comparators
    // (see BoardTarget::set_comparator_limits).
    bool comparator_limits = true;
};

class ServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Listens (throws ServerError if it cannot), prints the address to connect
// to on stderr, and runs the board for debuggers until the run ends: its time
// is up, the debugger kills it, the firmware exits, or a signal stops it.
// Without a debugger attached (after a detach) faults end the run as usual.
StopInfo serve(const ServeOptions& options, BoardHost& host);

}  // namespace board::gdb
