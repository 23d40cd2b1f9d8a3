// The report of a firmware fault or a lockup for a run without a debugger:
// the fault and its cause, CFSR, HFSR, MMFAR and BFAR with each set bit
// named, the registers the core stacked, where pc and lr were (function
// and offset, file and line), and the whole call stack unwound from the
// image's call frame information through exception frames (elf/unwind.hpp),
// as text for stderr and as fields for the summary.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cpu.hpp"
#include "core/fault_status.hpp"
#include "elf/symbolizer.hpp"

namespace board {

class Board;
class Symbolizer;

struct FaultReport {
    std::string exception;  // "hard fault", "bus fault", ...
    std::string cause;      // "escalated bus fault (load from 0x30000000)"
    std::string lockup;     // the lockup, if the core locked up
    FaultStatus status;
    bool stacked_valid = false;
    std::array<std::uint32_t, 8> stacked{};  // r0, r1, r2, r3, r12, lr, pc, xpsr
    std::uint32_t pc = 0, lr = 0;
    Symbolizer::Location pc_at, lr_at;
    // The call stack, innermost first: the faulting code, its callers, and
    // below an exception frame the code the exception interrupted.
    struct Frame {
        std::uint32_t pc = 0;
        Symbolizer::Location at;
        bool interrupted = false;  // an exception interrupted this frame
    };
    std::vector<Frame> backtrace;

    [[nodiscard]] std::string text() const;
    [[nodiscard]] nlohmann::json json() const;
};

// The report of the run's first fault (and its lockup), if it had one.
std::optional<FaultReport> fault_report(Board& board, const StopInfo& end, const Symbolizer& symbols);

}  // namespace board
