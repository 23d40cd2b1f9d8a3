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

#include <array>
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
    // With `remember_steps` false, every step of the call tree is worked
    // out afresh (the same profile, slower; for checking the shortcut).
    explicit Profile(FunctionMap& functions, bool remember_steps = true)
        : functions_(functions), remember_steps_(remember_steps) {}

    // Addresses where the blocks that run next would change nothing but
    // what is charged, after the block at `address` (in function `found`)
    // was reported: blocks in [lo, lo + len) need not be reported until one
    // outside them, a call or an exception. Cycles are charged to the
    // current function lazily, when something is reported. Empty while
    // every block is needed.
    struct Quiet {
        std::uint32_t lo = 0, len = 0;
    };
    // step()'s `call_ret` for a block that does not follow a call.
    static constexpr std::uint32_t kNoCall = 0xFFFFFFFF;

    // The core is about to run the block at `address` at cycle `now`; `prev`
    // describes the block that ran before it.
    void block(std::uint32_t address, std::uint64_t now, const BlockFacts& prev, std::uint32_t prev_end) {
        (void)step(address, now, prev, prev_end, functions_.find(address), false);
    }
    // The same, with functions().find(address) already looked up (`found`);
    // with `want_quiet`, returns quiet(address, found) of what follows.
    Quiet step(std::uint32_t address, std::uint64_t now, const BlockFacts& prev, std::uint32_t prev_end, int found,
               bool want_quiet) {
        return step(address, now, prev.ends_in_call && address != prev_end ? prev_end : kNoCall, found, want_quiet);
    }
    // The same, with what the block before it says: `call_ret` is where the
    // call it ended in returns to, kNoCall when it did not end in a call or
    // this block is where that call returns.
    [[gnu::always_inline]] Quiet step(std::uint32_t address, std::uint64_t now, std::uint32_t call_ret, int found,
                                      bool want_quiet) {
        // The first block of a run, a handler or where an exception returned
        // to, or the same block reported again without having run (the core
        // stopped before it).
        if (fresh_ || (address == last_address_ && now == last_)) [[unlikely]]
            return step_aside(address, now, found, want_quiet);
        last_address_ = address;
        // Not fresh: the charge is the top frame's (the stack is never empty then).
        const Frame& top = stack_.back();
        if (now > last_) [[likely]] {
            const std::uint64_t d = now - last_;
            skipped_since_charge_ = 0;
            nodes_[static_cast<std::size_t>(top.node)].self += d;
            total_ += d;
            last_ = now;
            log(top.node, d, false);
        }
        // Where the call tree goes from here depends on the top frame, the
        // block and whether it follows a call alone (see Step): a step taken
        // before is taken again from what it was found to be.
        const std::uint64_t where = std::uint64_t{address} << 32 | top.ret;
        const std::uint64_t from = std::uint64_t{call_ret} << 32 | top.tag;
        Step& s = steps_[step_slot(address, top.node, call_ret)];
        if (s.where == where && s.from == from) [[likely]] {
            if (s.to >= 0) {
                ++nodes_[static_cast<std::size_t>(s.to)].calls;
                log(s.to, 0, true);
                stack_.push_back(Frame{s.to, s.ret, false, static_cast<std::uint32_t>(s.to) << 2 | 1u});
            } else if (s.to == kPop) {
                stack_.pop_back();
                // The same frame left on top (bar where it returns) as when
                // the step was remembered, and not one that returns here too.
                const Frame& below = stack_.back();
                const bool below_returns = (below.tag & 3u) == 1u;  // not an exception's, frames below it
                if (below.tag != s.below_tag || (below_returns && below.ret == address)) [[unlikely]] {
                    // Two frames off (a tail call's and its caller's), as
                    // remembered: the frame left on top the same, and not
                    // one that returns here too.
                    if (below_returns && below.ret == address && s.twice_tag != kNoTag) {
                        const Frame& left = stack_[stack_.size() - 2];
                        const bool left_returns = (left.tag & 3u) == 1u;
                        if (left.tag == s.twice_tag && !(left_returns && left.ret == address)) {
                            stack_.pop_back();
                            if (!want_quiet || (left_returns && left.ret - s.twice_quiet.lo < s.twice_quiet.len))
                                return Quiet{};
                            return s.twice_quiet;
                        }
                    }
                    return popped(s, address, found, want_quiet);
                }
                if (!want_quiet || (below_returns && below.ret - s.quiet.lo < s.quiet.len)) return Quiet{};
                return s.quiet;
            }
            return want_quiet ? s.quiet : Quiet{};
        }
        return new_step(s, where, from, address, found, call_ret, want_quiet);
    }
    void exception_entry(unsigned number, std::uint32_t handler, std::uint64_t now);
    void exception_return(std::uint64_t now);
    // Fast-forward has skipped `turns` repeats of the turn that just ended
    // (`turn_cycles` long), or of the block about to run.
    void skipped_turns(std::uint64_t turns, std::uint64_t turn_cycles);
    void skipped_block(std::uint64_t turns, std::uint64_t turn_cycles);
    // The quiet addresses after the block at `address` (see Quiet).
    [[nodiscard]] Quiet quiet(std::uint32_t address, int found) const {
        // What block() would do with the next block, when it is not the
        // first after a call (the core reports that one): after an exception
        // entry or return, nothing but the charge; else push a frame for one
        // outside the current function's code, pop the top frame for one at
        // its return address, and nothing more for one inside.
        if (!started_ || fresh_ || stack_.empty()) return {};
        const Frame& top = stack_.back();
        const Quiet q = top_quiet(address, found);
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
        std::uint32_t tag;   // node << 2 | exception << 1 | whether frames lie below (for Step)
    };
    struct Charge {
        int node;
        std::uint64_t cycles;
        std::uint64_t at;    // the cycle count when charged
        bool entry;          // a call into the node rather than cycles
    };

    // A step of the call tree at a block, remembered: from the top frame
    // (its node, return address and kind, and whether frames lie below it)
    // at the block `address`, reached by a call returning to `call_ret` or
    // not (kNoCall), the tree pushes the node `to` returning to `ret` (a
    // call or a tail call), pops the top frame (kPop; those below it that
    // return there too are then seen to), or stays (kStay), then is quiet
    // over `quiet` (after a pop, that depends on the frame below: it holds
    // while the same one is left on top). Nothing else goes into these steps, and nodes are never
    // taken away: what is remembered holds for the profile's life, across
    // resets and restores. Other steps (back into a caller's middle) are
    // worked out every time.
    static constexpr int kPop = -1, kStay = -2, kForget = -3;
    static constexpr std::uint32_t kNoTag = 0xFFFFFFFF;
    struct Step {
        std::uint64_t where = ~std::uint64_t{0};  // address << 32 | top frame's return address
        std::uint64_t from = ~std::uint64_t{0};   // call_ret << 32 | node << 2 | exception << 1 | below
        int to = kForget;
        std::uint32_t ret = 0;
        Quiet quiet;
        // After a pop: the tag of the frame it left on top when `quiet` was
        // found (kNoTag: none yet, or it popped more), and the quiet
        // addresses of that frame's node (those it returns into aside).
        std::uint32_t below_tag = kNoTag;
        // A return that popped two frames (a tail call's and its caller's):
        // the tag of the frame then left on top (kNoTag: none yet) and the
        // quiet addresses of its node, as below_tag and quiet for one.
        std::uint32_t twice_tag = kNoTag;
        Quiet twice_quiet;
    };
    static constexpr std::size_t kSteps = 1024;  // a power of two
    [[nodiscard]] static std::size_t step_slot(std::uint32_t address, int node, std::uint32_t call_ret) {
        const std::uint32_t h = (address >> 1) ^ (call_ret >> 3) ^ (static_cast<std::uint32_t>(node) * 0x9E3779B1u >> 20);
        return h & (kSteps - 1);
    }
    Quiet new_step(Step& s, std::uint64_t where, std::uint64_t from, std::uint32_t address, int found,
                   std::uint32_t call_ret, bool want_quiet);
    // step() at the first block after a frame change, or a block reported again.
    Quiet step_aside(std::uint32_t address, std::uint64_t now, int found, bool want_quiet);
    // A return, its top frame off the stack: the frames below that return
    // to `address` too off, and what follows remembered in `s`.
    Quiet popped(Step& s, std::uint32_t address, int found, bool want_quiet);

    void first_block(std::uint32_t address, std::uint64_t now, int found);
    // Returns what became of the stack: a tail call pushed (kStay of the
    // caller otherwise) or kForget.
    int moved(std::uint32_t address, int found);
    [[nodiscard]] bool returns_to(std::uint32_t address) const {
        return stack_.size() > 1 && !stack_.back().exception && stack_.back().ret == address;
    }
    [[nodiscard]] Quiet unnamed_quiet(std::uint32_t address, int found) const;
    // quiet() but for the top frame's return address.
    [[nodiscard]] Quiet top_quiet(std::uint32_t address, int found) const {
        const Node& n = nodes_[static_cast<std::size_t>(stack_.back().node)];
        return n.quiet.len != 0 || functions_.is_symbol(n.function) ? n.quiet : unnamed_quiet(address, found);
    }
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
        if (now <= last_ || node < 0) [[unlikely]] return;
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
        enter(child(parent, function, number), ret, exception);
    }
    void enter(int node, std::uint32_t ret, bool exception) {
        ++nodes_[static_cast<std::size_t>(node)].calls;
        log(node, 0, true);
        const std::uint32_t tag = static_cast<std::uint32_t>(node) << 2 | (exception ? 2u : 0u) | (stack_.empty() ? 0u : 1u);
        stack_.push_back(Frame{node, ret, exception, tag});
    }
    // The record of recent charges: the last kRing of them.
    void log(int node, std::uint64_t cycles, bool entry) {
        ring_[logged_ & (kRing - 1)] = Charge{node, cycles, last_, entry};
        ++logged_;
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
    // Not started, or a frame change since the last block (no re-report then).
    bool fresh_ = true;
    int return_charge_ = -1;      // the handler that is charged its unstacking
    static constexpr std::size_t kRing = 4096;  // a power of two
    std::array<Charge, kRing> ring_{};
    std::uint64_t logged_ = 0;  // charges recorded so far (the newest kRing of them kept)
    // What skipped_turns() last found in the record: after `logged`
    // charges, the turn ending at `end`, `cycles` long, is the newest
    // `count` of them (`whole`: they add up to it).
    struct Turn {
        std::uint64_t logged = ~std::uint64_t{0}, end = 0, cycles = 0;
        std::size_t count = 0;
        bool whole = false;
    };
    Turn last_turn_;
    std::array<Step, kSteps> steps_{};
    bool remember_steps_ = true;
};

}  // namespace board::insight
