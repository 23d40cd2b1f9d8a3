// Interrupt timing of a run: for each exception number how often it was
// taken, how long it waited from becoming pending to its handler's first
// instruction (the latency, stacking included), and how long its handler
// ran (first instruction to exception return, preemptions included); how
// long the firmware kept interrupts masked (PRIMASK, FAULTMASK or BASEPRI);
// and the core's busy share per virtual second: the time not spent in
// polling loop turns that fast-forward skipped.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/kit.hpp"

namespace board::insight {

struct Spread {
    std::uint64_t count = 0;
    Picos min = 0, max = 0, sum = 0;
    void add(Picos v) {
        if (count == 0 || v < min) min = v;
        if (v > max) max = v;
        sum += v;
        ++count;
    }
    [[nodiscard]] double mean() const { return count ? static_cast<double>(sum) / static_cast<double>(count) : 0.0; }
};

struct ExceptionTiming {
    std::uint64_t count = 0;
    Spread latency;          // picoseconds
    Spread latency_cycles;   // in system clock cycles
    Spread run;              // picoseconds
    Spread run_cycles;
};

class IrqTiming {
public:
    void pended(unsigned number, Picos when);
    void entry(unsigned number, Picos when);
    // The handler entered last runs its first instruction.
    void first_instruction(Picos when, std::uint64_t cycles, Picos cycle_ps);
    void exception_return(unsigned number, Picos when, std::uint64_t cycles);
    void mask(bool masked, Picos when);
    // Fast-forward skipped the span [from, to).
    void skipped(Picos from, Picos to);
    void finish(Picos end);
    // The core was reset: no exception is active or pending any more.
    void core_reset(Picos when);

    [[nodiscard]] const std::map<unsigned, ExceptionTiming>& by_number() const { return by_number_; }
    [[nodiscard]] Picos masked_time() const { return masked_total_; }
    [[nodiscard]] std::uint64_t masked_spans() const { return masked_spans_; }
    // Busy share of each kept virtual second (the last one as far as the
    // run went): the most recent kKeptSeconds, from busy_from().
    [[nodiscard]] std::vector<double> busy_per_second() const;
    [[nodiscard]] std::uint64_t busy_from() const;
    // Busy share of the whole run.
    [[nodiscard]] double busy_share() const;
    // As many seconds as the run summary keeps of its per-second counts.
    static constexpr std::size_t kKeptSeconds = 3600;
    [[nodiscard]] nlohmann::json to_json() const;
    // Everything counted so far, and what is under way (for a saved state).
    void visit_state(StateVisitor& v);

private:
    struct Active {
        unsigned number;
        Picos first = 0;
        std::uint64_t first_cycles = 0;
        bool started = false;
    };
    std::map<unsigned, ExceptionTiming> by_number_;
    std::map<unsigned, Picos> pending_since_;
    std::vector<Active> active_;
    int awaiting_first_ = -1;  // index in active_
    Picos awaiting_since_ = 0;
    bool masked_ = false;
    Picos masked_from_ = 0, masked_total_ = 0;
    std::uint64_t masked_spans_ = 0;
    std::vector<Picos> skipped_;  // per virtual second, from skipped_from_
    std::uint64_t skipped_from_ = 0;
    // The second a skip was counted in last: its start, skipped_from_ then, its slot.
    Picos last_second_ = 0;
    std::uint64_t last_from_ = 0;
    std::size_t last_slot_ = ~std::size_t{0};
    Picos skipped_total_ = 0;     // the whole run's
    Picos end_ = 0;
};

}  // namespace board::insight
