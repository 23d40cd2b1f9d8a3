// Coverage of the firmware from a run, with nothing added to the image: the
// blocks the core runs are counted (fast-forward's skipped turns as the
// blocks they stand for), and at the end mapped through the images' line
// tables (DWARF, read with libdw) to source lines, through their symbol
// tables to functions, and every conditional branch (B<cond>, CBZ, CBNZ) is
// counted taken or not taken by where the core went next. The result is an
// lcov tracefile (lcov -a merges runs, genhtml renders them).
//
// A line's count is the most times any of its instructions ran (an
// instruction skipped by a failed IT condition counts as run); a function's
// is how often its first instruction ran. In BRDA records branch 0 is
// "taken", branch 1 "not taken", one block per branch instruction of the line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "board.hpp"

namespace board::insight {

class LineTable;

struct CoverageFigures {
    std::uint64_t lines_found = 0, lines_hit = 0;
    std::uint64_t functions_found = 0, functions_hit = 0;
    std::uint64_t branches_found = 0, branches_hit = 0;  // lcov's counting: each outcome is one branch
};

class Coverage final : public BlockCounter {
public:
    // Counts from now on what the board's core runs, in the firmware image
    // and in the ROM (`rom_elf`: its ELF with line table, may be empty).
    Coverage(Board& board, std::span<const std::uint8_t> rom_elf);
    Coverage(const Coverage&) = delete;
    Coverage& operator=(const Coverage&) = delete;
    ~Coverage() override;

    // Goes on counting on another board with the same image (one built
    // anew for a reset); detaches from the one before.
    void move_to(Board& board);
    // The lcov tracefile text; `test_name` goes in its TN: line.
    [[nodiscard]] std::string lcov(const std::string& test_name = "") const;
    // Writes lcov() to `path`; throws OutputError naming the file.
    void write(const std::string& path, const std::string& test_name = "") const;
    [[nodiscard]] CoverageFigures figures() const;
    // Skips whose turn could not be found among the blocks that ran last
    // (their blocks are not counted): 0 for every loop this firmware has.
    [[nodiscard]] std::uint64_t unmatched_skips() const { return unmatched_; }
    // How often the instruction at `address` ran.
    [[nodiscard]] std::uint64_t executions(std::uint32_t address) const;

    void ran(std::uint32_t address, std::uint32_t size) override;
    void skipped_turns(std::uint64_t turns, std::uint64_t turn_cycles, std::uint64_t turn_end) override;
    void skipped_block(std::uint32_t address, std::uint32_t size, std::uint64_t turns) override;
    void exception_entry(unsigned number, std::uint32_t return_address) override;

private:
    struct Block {
        std::uint32_t start = 0, end = 0;
        std::vector<std::uint32_t> insns;  // instruction addresses
        std::uint64_t count = 0;
        bool conditional = false;          // ends in a conditional branch
        std::uint32_t target = 0, fall = 0;
        std::uint64_t taken = 0, not_taken = 0;
    };
    struct Turn {
        std::int32_t block;
        std::uint64_t cycle;
    };
    struct Result;

    std::int32_t lookup(std::uint32_t address, std::uint32_t size);
    std::int32_t make(std::uint32_t address, std::uint32_t size);
    void follow(Block& b, std::uint32_t next, std::uint64_t times);
    [[nodiscard]] Result result() const;

    Board* board_;
    std::vector<std::unique_ptr<LineTable>> tables_;
    std::vector<Block> blocks_;
    std::vector<std::int32_t> flash_index_, rom_index_;
    std::unordered_map<std::uint64_t, std::int32_t> other_;
    std::map<std::pair<std::int32_t, std::uint32_t>, std::uint64_t> partial_;  // (block, stop address) -> times
    std::vector<Turn> ring_;
    std::uint64_t ring_count_ = 0;
    std::int32_t open_ = -1;  // the block that ran last, until the next one shows where it went
    std::uint64_t unmatched_ = 0;
};

}  // namespace board::insight
