// What fast-forward has learnt of the run so far: the places it checked
// (turn starts) with the state it found there, the last blocks run, the
// reads and events it counts, how far it ran ahead of the core, and what it
// skipped. The core owns one (Cpu::ff_); the checks and skips that use it
// are in fast_forward.cpp, and the saved state lists every field.
#pragma once

#include <array>
#include <cstdint>

#include "core/clock.hpp"

namespace board {

struct FastForwardState {
    // The polling loop skipped last (for reports): the block it skipped at,
    // the block that made the device read, the register read and the value
    // it kept reading, and the instruction count after the skip.
    struct PollLoop {
        bool valid = false;
        std::uint32_t pc = 0, read_block = 0, read_block_size = 0, address = 0, value = 0;
        std::uint64_t instructions = 0;
    };
    // One of the last blocks run, with the state as it began: a pure polling
    // cycle is found among them (see Cpu::poll_visit()).
    struct Traced {
        std::uint32_t address = 0;
        bool poll_ok = false;
        std::uint32_t inputs = 0, writes = 0;
    };
    static constexpr unsigned kTraced = 4;
    // The state at the last check of a place (a turn start).
    struct Visit {
        static constexpr unsigned kKept = 3;
        std::uint32_t address = 0xFFFFFFFF;
        std::uint64_t count = 0, cycles = 0, instructions = 0, reads = 0, io_epoch = 0, exceptions = 0;
        std::uint64_t epoch = 0;  // device accesses, stores and exceptions
        Picos time = 0;
        std::uint32_t read_address = 0, read_value = 0;
        // The block's own inputs at the check (registers, bit 16 the flags), in bit order.
        std::uint32_t kept_mask = 0;
        std::array<std::uint32_t, kKept> kept{};
        bool has_regs = false;
        std::array<std::uint32_t, 16> regs{};  // kSnapshotRegs, once read
    };

    // Stable device reads when the core last looked at them, and the blocks
    // that may have stored (with floating-point blocks and exceptions, the
    // store side of a turn's epoch).
    std::uint64_t seen_stable_reads = 0, store_epoch = 0;
    // Virtual time skipped, and the time before which no skip by registers is tried.
    Picos skipped = 0, quiet_until = 0;
    PollLoop last_poll;
    // Stable device reads counted when the last event ran, and when the
    // block in flight began: a turn is a template for the next ones only if
    // every read in it came after every event.
    std::uint64_t event_mark = 0, block_reads = 0;
    std::array<Traced, kTraced> traced{};
    std::uint64_t traced_count = 0;
    std::array<Visit, 8> visits{};
    unsigned next_visit = 0;
    // While the core has not yet reached an event that fast-forward ran
    // ahead of it, what the event did stays hidden: pending exceptions,
    // clock gates, and (in the memory map) the registers the loop reads.
    Picos hold_until = 0;

    void trace(const Traced& t) { traced[traced_count++ % kTraced] = t; }
    // The record of the place at `address`, if it was checked lately.
    Visit* visit_of(std::uint32_t address) {
        for (auto& v : visits) {
            if (v.address == address) return &v;
        }
        return nullptr;
    }
    // A record for a new place (the oldest one goes).
    Visit& new_visit() {
        Visit& v = visits[next_visit];
        next_visit = (next_visit + 1) % visits.size();
        return v;
    }
};

}  // namespace board
