// Reverse execution for gdb on the board's history: a reverse step restores
// the last snapshot at or before the instruction before now and runs forward
// to it; a reverse continue runs each span between snapshots forward again,
// newest first, with the breakpoints and watchpoints in place, and goes to
// the last hit before now (for a watchpoint, the store that set it off).
#include <algorithm>
#include <cstdio>
#include <vector>

#include "gdb/board_target.hpp"

namespace board::gdb {

template <class F>
auto BoardTarget::without_points(F fn) {
    Cpu& cpu = b().cpu();
    cpu.clear_debug_points();
    auto result = fn();
    auto kind = [](Point type) {
        return type == Point::WriteWatch  ? Cpu::WatchKind::Write
               : type == Point::ReadWatch ? Cpu::WatchKind::Read
                                          : Cpu::WatchKind::Access;
    };
    for (const auto& [address, type] : breaks_) cpu.insert_breakpoint(address);
    for (const auto& [key, unused] : watches_) cpu.insert_watchpoint(key.address, key.length, kind(key.type));
    for (const std::uint32_t address : fw_breaks_) cpu.insert_breakpoint(address);
    for (const WatchKey& key : fw_watches_)
        if (!watches_.contains(key)) cpu.insert_watchpoint(key.address, key.length, kind(key.type));
    return result;
}

Stop BoardTarget::reverse_step() {
    Board& board = b();
    history_.settle(board);
    const std::uint64_t now = History::position(board);
    Stop st;
    Stop begin;
    begin.why = Stop::HistoryBegin;
    if (now == 0) return begin;
    const History::Entry* e = history_.last_at_or_before(now - 1);
    if (e == nullptr) return begin;  // at the oldest snapshot: no history before it
    // Halted at a fault, the core stands before the faulting instruction,
    // which is charged with the rest of its block: one back is the
    // instruction before it, where the step onto the fault began.
    const bool at_fault = board.cpu().halt().kind == Cpu::HaltKind::Fault;
    history_.restore(board, *e);
    std::uint64_t below = 0;
    const bool there = without_points([&] { return History::run_to(board, now - 1, &below); });
    if (!there && History::position(board) >= now && below >= e->position) {
        const std::uint64_t target = at_fault && below > e->position ? below - 1 : below;
        history_.restore(board, *e);
        without_points([&] { return History::run_to(board, target); });
    }
    return st;
}

Stop BoardTarget::reverse_continue() {
    Board& board = b();
    history_.settle(board);
    Cpu& cpu = board.cpu();
    const std::uint64_t now = History::position(board);
    const auto& entries = history_.entries();
    // Newest span first: [entry, next entry or now).
    for (std::size_t k = entries.size(); k-- > 0;) {
        const History::Entry& e = entries[k];
        if (e.position >= now) continue;
        const std::uint64_t end = k + 1 < entries.size() && entries[k + 1].position < now ? entries[k + 1].position : now;
        history_.restore(board, e);
        // Every hit in the span, the last one kept: where to go, what to say.
        std::optional<std::pair<std::uint64_t, Stop>> last;
        // gdb stops at a write watchpoint only where the value changes: a
        // store of the value already there is no hit, told here from the
        // watched bytes as the span runs (one run of the span, not a round
        // trip to gdb for each such store).
        std::vector<std::vector<std::uint8_t>> watched;
        auto watched_changed = [&] {
            bool changed = watched.empty();
            std::size_t i = 0;
            for (const auto& [key, unused] : watches_) {
                if (key.type != Point::WriteWatch) continue;
                std::vector<std::uint8_t> now(key.length);
                (void)read_memory(key.address, now.data(), now.size());
                if (i == watched.size()) watched.push_back(std::move(now));
                else if (watched[i] != now) {
                    watched[i] = std::move(now);
                    changed = true;
                }
                ++i;
            }
            return changed;
        };
        const bool only_writes = std::all_of(watches_.begin(), watches_.end(), [](const auto& w) {
            return w.first.type == Point::WriteWatch;
        });
        (void)watched_changed();
        auto break_stop = [&](std::uint32_t address) {
            Stop hit;
            hit.why = breaks_.count(address) && breaks_[address] == Point::Hardware ? Stop::HardwareBreak
                                                                                      : Stop::SoftwareBreak;
            return hit;
        };
        for (unsigned guard = 0; guard < 100000; ++guard) {
            const std::uint64_t c = History::position(board);
            if (c >= end) break;
            StopInfo s;
            if (cpu.has_breakpoint(cpu.pc())) {
                // Standing on a breakpoint (where a run ended, or the
                // snapshot was taken) is a hit too; then off it.
                if (!last || last->first != c) last = {c, break_stop(cpu.pc())};
                s = cpu.step();
            } else {
                s = board.run_until(board.clock().now() + (end - c) * 12'500);
            }
            if (s.reason != StopReason::Halted) {
                if (s.reason != StopReason::EndOfTime) break;
                continue;
            }
            const Cpu::Halt& h = cpu.halt();
            const std::uint64_t at = History::position(board);
            if (at > end || (at == end && h.kind != Cpu::HaltKind::Watchpoint)) break;
            if (h.kind == Cpu::HaltKind::Breakpoint) {
                last = {at, break_stop(h.address)};
            } else if (h.kind == Cpu::HaltKind::Watchpoint) {
                if (!watched_changed() && only_writes && !watched.empty()) continue;
                Stop hit;
                hit.why = h.watch == Cpu::WatchKind::Write  ? Stop::Watch
                          : h.watch == Cpu::WatchKind::Read ? Stop::ReadWatch
                                                            : Stop::AccessWatch;
                hit.data_address = h.address;
                // As going forward: the state just after the access. gdb
                // (its watchpoints on this architecture do not step over
                // the access themselves) steps back over it, to the
                // instruction that made it.
                last = {at, hit};
            }
        }
        if (last) {
            history_.restore(board, e);
            without_points([&] { return History::run_to(board, last->first); });
            return last->second;
        }
    }
    // No hit since the oldest snapshot: back at it, the start of history.
    Stop st;
    st.why = Stop::HistoryBegin;
    if (!entries.empty() && entries.front().position < now) {
        history_.restore(board, entries.front());
    }
    return st;
}

std::string BoardTarget::monitor_history(std::string_view command) {
    Board& board = b();
    if (command == "snapshot") {
        const unsigned id = history_.take(board, true);
        return "snapshot " + std::to_string(id) + " at " + format_time(board.clock().now()) + " s\n";
    }
    if (command == "history") return history_.describe(board);
    if (command.substr(0, 8) == "restore ") {
        unsigned id = 0;
        if (std::sscanf(std::string(command.substr(8)).c_str(), "%u", &id) != 1) return "usage: monitor restore N\n";
        const History::Entry* e = history_.find(id);
        if (e == nullptr) return "no snapshot " + std::to_string(id) + " (monitor history lists them)\n";
        history_.restore(board, *e);
        last_ = Stop{};
        return "restored snapshot " + std::to_string(id) + ": " + format_time(board.clock().now()) + " s, pc " +
               std::to_string(board.cpu().pc()) + "\n";
    }
    return {};
}

}  // namespace board::gdb
