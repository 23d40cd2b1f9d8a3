// Going back in a run: snapshots of the whole board taken every so often of
// virtual time while a debugger is attached (a ring of a fixed number, the
// oldest dropped), and the way back to any instruction since the oldest one:
// restore the last snapshot at or before it and run forward to it. The board
// is deterministic, so the forward run is the run that was.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board.hpp"

namespace board {

class History {
public:
    // Snapshots kept, and virtual time between two taken on their own. A
    // board's state is about 370 KB (flash, SRAM, the models); a snapshot
    // keeps it in pages, and shares every page that is as it was in the
    // snapshot taken before it, so a snapshot costs the pages written since.
    static constexpr std::size_t kCapacity = 64;
    static constexpr Picos kInterval = kPicosPerSecond / 20;

    struct Entry {
        unsigned id;
        bool manual;  // taken by hand (monitor snapshot)
        std::uint64_t position;  // see position()
        std::uint64_t instructions;
        Picos time;
        // The saved state (a StateSaver's bytes) in pages, in order.
        std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> pages;
        // The saved state as one piece.
        [[nodiscard]] std::vector<std::uint8_t> state() const;
        // Bytes of pages this snapshot holds that the one before it did not.
        std::size_t own_bytes = 0;
    };

    // Where the core is in its run, in steps: every instruction executed
    // and every exception entered (a debugger's step does one of the two).
    [[nodiscard]] static std::uint64_t position(Board& board);

    // Takes a snapshot if the last one is kInterval or more behind.
    void tick(Board& board);
    // The debugger changed the board (a register, memory, flash): the
    // snapshots from now on are of a run that will not happen. settle()
    // drops them and takes one of the board as it is now, before the core
    // runs again (tick() and the reverse commands settle first).
    void changed() { changed_ = true; }
    void settle(Board& board);
    // Takes one now (at a block boundary or halted inside a block, as the
    // debugger left the core); its id.
    unsigned take(Board& board, bool manual);
    [[nodiscard]] const Entry* find(unsigned id) const;
    // The last snapshot at or before a position.
    [[nodiscard]] const Entry* last_at_or_before(std::uint64_t position) const;
    [[nodiscard]] const std::deque<Entry>& entries() const { return entries_; }
    void clear() {
        entries_.clear();
        last_pages_.clear();
    }

    // Brings the board to the state of an entry; output already written
    // is not written again until the run passes the furthest point reached.
    void restore(Board& board, const Entry& e);
    // Runs forward to exactly `position`. False if the run stopped on its
    // own before (the end of time), or the position is not one a step ends
    // at (a faulting instruction is charged with the block it ends): then
    // *last_below, if given, is the last position reached before it.
    static bool run_to(Board& board, std::uint64_t position, std::uint64_t* last_below = nullptr);

    // Lines for monitor history.
    [[nodiscard]] std::string describe(const Board& board) const;

private:
    std::deque<Entry> entries_;
    // The pages of the snapshot taken last: a new one shares those it did not change.
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> last_pages_;
    unsigned next_id_ = 1;
    bool changed_ = false;
};

}  // namespace board
