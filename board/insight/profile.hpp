// Cycle profile of a run: every cycle the core spends is charged to the
// function that spent it, in the context of the calls (and exceptions) that
// led there, as a call tree built from the stream of blocks the core runs.
//
// Calls are the blocks after a BL or BLX; a return is a block that starts at
// the address a frame on the stack returns to (bx lr, pop {pc}, ldm with pc
// all return there); a branch to the start of another function without a
// call is a tail call: the callee runs as a child of the caller and returns
// where the caller would have. Exception entry puts the handler on top of
// what it interrupted, and its return takes the handler's frames off again.
// The stacking and unstacking cycles are the handler's.
//
// Cycles that fast-forward skipped are charged as the turns they stand for
// would have been, so a profile is the same with and without it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "insight/block_facts.hpp"
#include "insight/function_map.hpp"

namespace board::insight {

struct FunctionCost {
    std::string name;
    std::uint64_t exclusive = 0;  // cycles in the function itself
    std::uint64_t inclusive = 0;  // with every call it made (counted once under recursion)
    std::uint64_t calls = 0;      // times it was entered: calls, tail calls, exception entries
    unsigned exception = 0;       // the exception number when it runs as a handler, else 0
};

class Profile {
public:
    explicit Profile(FunctionMap& functions) : functions_(functions), ring_(kRing) {}

    // The core is about to run the block at `address` at cycle `now`; `prev`
    // describes the block that ran before it.
    void block(std::uint32_t address, std::uint64_t now, const BlockFacts& prev, std::uint32_t prev_end) {
        block(address, now, prev, prev_end, functions_.find(address));
    }
    // The same, with functions().find(address) already looked up (`found`).
    void block(std::uint32_t address, std::uint64_t now, const BlockFacts& prev, std::uint32_t prev_end, int found) {
        if (!started_ || fresh_) [[unlikely]] {
            first_block(address, now, found);
            return;
        }
        // The same block reported again without having run (the core stopped before it).
        if (address == last_address_ && now == last_) return;
        last_address_ = address;
        charge_to(charge_node(), now);
        return_charge_ = -1;
        if (prev.ends_in_call && address != prev_end) {
            push(function_at(address, found), prev_end, false, 0);
            return;
        }
        if (returns_to(address)) {
            do stack_.pop_back();
            while (returns_to(address));
            return;
        }
        if (found != nodes_[static_cast<std::size_t>(stack_.back().node)].function) moved(address, found);
    }
    void exception_entry(unsigned number, std::uint32_t handler, std::uint64_t now);
    void exception_return(std::uint64_t now);
    // Fast-forward has skipped `turns` repeats of the turn that just ended
    // (`turn_cycles` long), or of the block about to run.
    void skipped_turns(std::uint64_t turns, std::uint64_t turn_cycles);
    void skipped_block(std::uint64_t turns, std::uint64_t turn_cycles);
    // Addresses where the blocks that run next would change nothing but
    // what is charged, after the block at `address` (in function `found`)
    // was reported: blocks in [lo, lo + len) need not be reported until one
    // outside them, a call or an exception. Cycles are charged to the
    // current function lazily, when something is reported. Empty while
    // every block is needed.
    struct Quiet {
        std::uint32_t lo = 0, len = 0;
    };
    [[nodiscard]] Quiet quiet(std::uint32_t address, int found) const {
        // What block() would do with the next block, when it is not the
        // first after a call (the core reports that one): after an exception
        // entry or return, nothing but the charge; else push a frame for one
        // outside the current function's code, pop the top frame for one at
        // its return address, and nothing more for one inside.
        if (!started_ || fresh_ || stack_.empty()) return {};
        const Frame& top = stack_.back();
        const Node& n = nodes_[static_cast<std::size_t>(top.node)];
        const Quiet q = n.quiet.len != 0 || functions_.is_symbol(n.function) ? n.quiet : unnamed_quiet(address, found);
        if (stack_.size() > 1 && !top.exception && top.ret - q.lo < q.len) return {};
        return q;
    }
    // Charges everything up to `now` (at the end of a run).
    void settle(std::uint64_t now);
    // The core was reset at cycle `now`: what ran is charged, the call stack
    // starts afresh with the next block.
    void core_reset(std::uint64_t now);

    [[nodiscard]] std::uint64_t total() const { return total_; }
    // One line per call path: "main;UARTprintf;UARTCharPut 123456", sorted.
    void write_folded(std::ostream& out) const;
    // Every function that ran, by exclusive cycles (most first).
    [[nodiscard]] std::vector<FunctionCost> functions() const;
    // Cycles charged by estimate: fast-forward skipped turns longer than the
    // record of recent charges (0 for every loop this firmware has).
    [[nodiscard]] std::uint64_t estimated() const { return estimated_; }

private:
    struct Node {
        int parent;
        int function;
        unsigned exception;
        std::uint64_t self = 0, calls = 0;
        int first_child = -1, next_sibling = -1;  // the children, the last found first
        Quiet quiet;  // where its function's own code is, for a function with a symbol
    };
    struct Frame {
        int node;
        std::uint32_t ret;   // where it returns
        bool exception;      // an exception frame: left by an exception return
    };
    struct Charge {
        int node;
        std::uint64_t cycles;
        std::uint64_t at;    // the cycle count when charged
        bool entry;          // a call into the node rather than cycles
    };

    void first_block(std::uint32_t address, std::uint64_t now, int found);
    void moved(std::uint32_t address, int found);
    [[nodiscard]] bool returns_to(std::uint32_t address) const {
        return stack_.size() > 1 && !stack_.back().exception && stack_.back().ret == address;
    }
    [[nodiscard]] Quiet unnamed_quiet(std::uint32_t address, int found) const;
    int child(int parent, int function, unsigned exception) {
        // Calls from one place go to few places: the last found first.
        const int head = parent < 0 ? first_root_ : nodes_[static_cast<std::size_t>(parent)].first_child;
        if (head >= 0) {
            const Node& n = nodes_[static_cast<std::size_t>(head)];
            if (n.function == function && n.exception == exception) return head;
        }
        return find_child(parent, function, exception);
    }
    int find_child(int parent, int function, unsigned exception);
    [[nodiscard]] Quiet quiet_span(int function) const;
    [[nodiscard]] static Quiet clipped(std::pair<std::uint64_t, std::uint64_t> span);
    void charge_to(int node, std::uint64_t now) {
        if (now <= last_ || node < 0) return;
        const std::uint64_t d = now - last_;
        skipped_since_charge_ = 0;
        nodes_[static_cast<std::size_t>(node)].self += d;
        total_ += d;
        last_ = now;
        log(node, d, false);
    }
    [[nodiscard]] int charge_node() const {
        if (return_charge_ >= 0) return return_charge_;
        return stack_.empty() ? -1 : stack_.back().node;
    }
    [[nodiscard]] std::string label(const Node& n) const;
    void push(int function, std::uint32_t ret, bool exception, unsigned number) {
        const int parent = stack_.empty() ? -1 : stack_.back().node;
        const int node = child(parent, function, number);
        ++nodes_[static_cast<std::size_t>(node)].calls;
        log(node, 0, true);
        stack_.push_back(Frame{node, ret, exception});
    }
    // The record of recent charges: the last kRing of them.
    void log(int node, std::uint64_t cycles, bool entry) {
        ring_[ring_next_] = Charge{node, cycles, last_, entry};
        ring_next_ = (ring_next_ + 1) & (kRing - 1);
        if (ring_count_ < kRing) ++ring_count_;
    }
    [[nodiscard]] std::string path(int node) const;
    int function_at(std::uint32_t address, int found) { return found >= 0 ? found : functions_.entry(address); }

    FunctionMap& functions_;
    std::vector<Node> nodes_;
    int first_root_ = -1;  // the nodes without a parent, as first_child
    std::vector<Frame> stack_;
    std::uint64_t last_ = 0, total_ = 0, estimated_ = 0, skipped_since_charge_ = 0;
    std::uint32_t last_address_ = 0xFFFFFFFF;
    bool started_ = false;
    bool fresh_ = false;          // a frame change since the last block: no re-report then
    int return_charge_ = -1;      // the handler that is charged its unstacking
    static constexpr std::size_t kRing = 4096;  // a power of two
    std::vector<Charge> ring_;
    std::size_t ring_next_ = 0, ring_count_ = 0;
};

}  // namespace board::insight
