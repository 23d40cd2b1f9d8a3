// An output file of the board (a trace, a waveform, the summary): text is
// buffered and handed to the file in large writes; every write, every flush
// and the final close are checked, and a failure is reported naming the file.
//
// write() never throws (it is called from inside the board's run, where an
// exception must not pass): a failure is kept, and the next flush() or
// close() reports it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace board {

// An output that could not be opened or written; one line naming the file.
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A trace's output after the debugger took the run back: what the run
// writes up to the furthest time it had reached was written then, and is
// not written again (furthest 0: the run never went back).
struct ReplayGate {
    const Clock* clock = nullptr;
    const Picos* furthest = nullptr;
    [[nodiscard]] bool shut() const { return furthest != nullptr && *furthest != 0 && clock->now() <= *furthest; }
};

class OutputFile {
public:
    // Opens (creates or truncates) `path`; `kind` names it in messages
    // ("bus trace"). Throws OutputError.
    OutputFile(std::string path, std::string kind);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Closes the file if close() was not called; a failure then is lost, so
    // owners call close() at the end of a run.
    ~OutputFile();

    void write(std::string_view text);
    void put(char c) { write(std::string_view(&c, 1)); }
    // As write() and flush() together, without copying the text (never throws:
    // a failure is reported by the next flush() or close()).
    void write_through(std::string_view text);
    // Hands the buffered text to the file; throws OutputError if this or an
    // earlier write failed.
    void flush();
    // Flushes and closes; throws OutputError. Later writes are refused.
    void close();

    // For a large output: the file's blocks are reserved ahead of the writes
    // in large steps (a regular file only; where the file system cannot, the
    // file is written as without it), which makes each write cheaper; what
    // was reserved past the end is given back when the file is closed.
    void reserve_ahead() { reserve_ = regular_; }

    [[nodiscard]] bool good() const { return error_.empty(); }
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    void drain();  // writes the buffer out, keeping the first error
    void put_out(std::string_view text);  // writes text to the file, keeping the first error
    void reserve(std::size_t n);          // blocks for the next n bytes, if reserving ahead
    void give_back();                     // the blocks reserved past the end
    [[noreturn]] void fail() const;

    std::string path_, kind_;
    int fd_ = -1;
    bool regular_ = false, reserve_ = false;
    std::uint64_t written_ = 0, reserved_ = 0;  // bytes written, and reserved from the start
    std::string buffer_;
    std::string error_;  // the first failure, empty while all is well
};

}  // namespace board
