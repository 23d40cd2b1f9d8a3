// Watches a board's core run and tells what it saw: the cycle profile, the
// interrupt timing, an execution trace. Attached to the core as its
// observer only while something is asked for.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board.hpp"
#include "insight/block_facts.hpp"
#include "insight/function_map.hpp"
#include "insight/irq_timing.hpp"
#include "insight/profile.hpp"

namespace board::insight {

class ExecTrace;

// "FROM:TO" in virtual seconds (FROM < TO), as picoseconds.
std::optional<std::pair<Picos, Picos>> parse_time_range(const std::string& text);

struct InsightOptions {
    bool profile = false;        // build the cycle profile
    bool profile_shortcuts = true;  // false: each step of its call tree worked out afresh (for checking)
    bool timing = false;         // interrupt timing and the busy share
    std::string trace_exec;      // execution trace file, empty = none
    Picos trace_from = 0, trace_to = kNever;
    std::size_t trace_last = 0;  // instructions kept for the end of the run, 0 = none
};

class Insight final : public CpuObserver {
public:
    // Throws std::runtime_error if the trace file cannot be written.
    Insight(Board& board, InsightOptions options);
    Insight(const Insight&) = delete;
    Insight& operator=(const Insight&) = delete;
    ~Insight() override;

    // The board's core was reset (Board::reset()): what was under way in it
    // (calls, exceptions) ends there.
    void core_reset();
    // Charges the last cycles and writes the trace out (call once the run is over).
    void finish();
    [[nodiscard]] const Profile* profile() const { return profile_.get(); }
    [[nodiscard]] const IrqTiming* timing() const { return timing_.get(); }
    [[nodiscard]] FunctionMap& functions() { return functions_; }
    // Instructions the execution trace has seen so far.
    [[nodiscard]] std::uint64_t traced_instructions() const;
    // Adds "profile" and "interrupts" to a run's summary.
    void add_to_summary(nlohmann::json& summary, std::size_t top = 10) const;
    // The top functions as a short table.
    void print_top(std::FILE* out, std::size_t top = 10) const;
    // The last instructions before the end of the run (--trace-exec-last).
    void print_last(std::FILE* out, const std::string& why) const;
    void write_folded(const std::string& path) const;
    // What it has counted so far, for a saved state of the board (the
    // interrupt timing; the profile and the execution trace start afresh
    // from a restore).
    void visit_state(StateVisitor& v);

    void block(std::uint32_t address, std::uint32_t size) override;
    void skipped_turns(std::uint64_t turns, std::uint64_t turn_cycles) override;
    void skipped_block(std::uint64_t turns, std::uint64_t turn_cycles) override;
    void slept(std::uint64_t cycles) override;
    void exception_entry(unsigned number, std::uint32_t return_address) override;
    void exception_return(unsigned number) override;
    void instruction(std::uint32_t address, std::uint32_t size) override;
    // The interrupt timing alone is taken from the core's events.
    [[nodiscard]] bool every_block() const override { return profile_ != nullptr || trace_ != nullptr; }
    // The profile alone hears only of the blocks where it may change
    // (Profile::quiet()); the execution trace needs every one.
    [[nodiscard]] bool watches_blocks() const override { return profile_ != nullptr && trace_ == nullptr; }
    void attended(bool masks) override;

private:
    // What is known of a block: its facts, and the function it starts in
    // (FunctionMap::find()).
    struct Known {
        std::uint32_t size = 0;
        int function = -1;
        BlockFacts facts;
    };
    const Known& known(std::uint32_t address, std::uint32_t size);
    const Known& learn(std::uint32_t address, std::uint32_t size);
    void timing_at_boundary(bool masks);
    // While the core leaves blocks out: the block that ran last, if it was
    // not reported.
    void catch_up(const Cpu& cpu, std::uint64_t run);
    // block() while the core leaves blocks out, and while it reports every one.
    void watched_block(std::uint32_t address, std::uint32_t size);
    void unwatched_block(std::uint32_t address, std::uint32_t size);
    // What ran since is known (an exception, a reset, a restore): the core
    // reports every block until the next.
    void reported_all();
    void skipped(std::uint64_t cycles, const char* why);

    Board& board_;
    InsightOptions options_;
    Symbolizer rom_symbols_;
    FunctionMap functions_;
    std::unique_ptr<Profile> profile_;
    std::unique_ptr<IrqTiming> timing_;
    std::unique_ptr<ExecTrace> trace_;
    // Code in flash and ROM does not change: its blocks are looked up by
    // their halfword address, others worked out every time.
    std::vector<Known> flash_known_, rom_known_;  // by halfword, size 0 = not seen
    Known scratch_;
    BlockFacts prev_{};
    std::uint32_t prev_end_ = 0;
    bool awaiting_handler_ = false;
    // While the core leaves blocks out (watches_blocks()): its count of
    // blocks run at the last report and the block, what it was told to
    // leave out, and whether prev_.last is yet to be looked up.
    bool watching_ = false;
    std::uint64_t reported_at_ = 0;
    std::uint32_t reported_ = 0xFFFFFFFF, reported_size_ = 0, watched_len_ = 0;
    bool prev_last_due_ = false;
    bool finished_ = false;
};

}  // namespace board::insight

namespace board {
// The board ROM's ELF image, with its symbols.
std::span<const std::uint8_t> rom_elf_bytes();
}  // namespace board
