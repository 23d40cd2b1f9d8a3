// Where the board's console (UART0's transmitted bytes) goes: standard
// output as it is, a pseudo-terminal for a terminal program, or a file; the
// other UARTs' bytes likewise, or to a TCP client on the loopback interface.
//
// Standard output and files are written in full (a slow reader is waited
// for). A pseudo-terminal behaves like the wire of a real UART: while no
// terminal program has it open the bytes are dropped, a reader that attaches
// later gets the bytes from then on, and what a slow reader cannot take is
// dropped; the run never waits. When standard output is a terminal, the end
// of the run (or Ctrl-C) leaves its cursor at the start of the line below
// the lowest one the firmware wrote (a repainted top line included).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace board {

class ConsoleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the console's terminal cursor is, as its bytes so far put it: in the
// middle of an escape sequence or not, its row and the lowest row text went
// to (rows from 0, the row the console began on).
struct TerminalCursor {
    bool in_sequence = false;
    int row = 0;
    int lowest_text_row = -1;
};

class Console {
public:
    virtual ~Console() = default;
    virtual void put(std::uint8_t byte) = 0;
    // Hands the bytes so far to their destination; a failure is kept in
    // error() (bytes are then dropped) rather than thrown.
    virtual void flush() = 0;
    // Empty while every write succeeded; otherwise one line naming the
    // console's destination and the reason.
    [[nodiscard]] virtual const std::string& error() const = 0;
    // Flushes and closes a console file (the end of a run); failures go to
    // error() like those of flush().
    virtual void close() = 0;
    // Bytes the host side did not take: a pseudo-terminal with no reader, or
    // one too slow to keep up (a real UART does not wait for its listener),
    // or standard output after its reader closed it.
    [[nodiscard]] virtual std::uint64_t dropped_bytes() const = 0;
    // True once the reader of standard output has closed it (`| head`): the
    // run can end, nothing more will be seen.
    [[nodiscard]] virtual bool closed() const = 0;
    // One line for the user: where the console is (the pty path, say).
    [[nodiscard]] virtual std::string where() const = 0;
    // What the user typed since the last call (never waits): the bytes a
    // terminal program sent through the pty, or the keys pressed on the
    // terminal that standard input is (put in raw mode while the console is
    // open). Empty for a file console or a standard input that is no terminal.
    [[nodiscard]] virtual std::string read_input() { return {}; }
    // Whether input may come in through read_input() at all.
    [[nodiscard]] virtual bool takes_input() const { return false; }
    // The cursor of the terminal the console is shown on; none when the
    // console is no terminal (a file, a pipe, a pty).
    [[nodiscard]] virtual std::optional<TerminalCursor> terminal_cursor() const { return std::nullopt; }

    // "stdio", "pty", "file:PATH" or "tcp:PORT" (a listener on 127.0.0.1,
    // port 0: any free one; where() names the port); throws ConsoleError.
    static std::unique_ptr<Console> open(const std::string& target);
    // Stops waiting for slow readers: what is not written yet is dropped.
    // Safe to call from a signal handler.
    static void abort_output();
    // True when target names a known kind of console (for option checking).
    static bool valid_target(const std::string& target);
    // The same, tcp:PORT included (the other UARTs' targets).
    static bool valid_port_target(const std::string& target);
};

}  // namespace board
