/*
 * Passes the events of a board's core on to up to three recorders: a cycle profile, interrupt
 * timing and an execution trace. The constructor makes those the options ask for and then
 * registers with the board as core observer; the destructor undoes that. Reported blocks take one
 * of two paths: with a profile and no trace the core leaves blocks out, and what ran in between is
 * worked out from its counters; otherwise the blocks are handled as they come. Both paths remember
 * the facts and end of the previous block, because a call or a mask change shows at the boundary
 * after it. Exceptions and resets clear that memory, and finish() has to come before the results
 * are read.
 */
#include "insight/insight.hpp"

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "insight/exec_trace.hpp"
#include "trace/output_file.hpp"

namespace board::insight {

std::optional<std::pair<Picos, Picos>> parse_time_range(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // The whole text has to be a number: strtod() stops at the first character it cannot use, so
    // "1x" fails, and so does the "2:3" left over from "1:2:3". Writing the test as !(d >= 0)
    // turns away NaN along with negative values. The limit of 1e6 seconds is 1e18 picoseconds,
    // which still fits the 64-bit result of llround().
    auto number = [](const std::string& s) -> std::optional<double> {
        char* end = nullptr;
        const double d = std::strtod(s.c_str(), &end);
        if (s.empty() || end != s.c_str() + s.size() || !(d >= 0) || d > 1e6) return std::nullopt;
        return d;
    };
    const auto from = number(text.substr(0, colon));
    const auto to = number(text.substr(colon + 1));
    if (!from || !to || *from >= *to) return std::nullopt;
    // "0.5:2" becomes 500000000000 and 2000000000000. Rounding matters because a decimal fraction
    // may be stored slightly below its value, and a plain cast would then lose a picosecond.
    return std::pair{static_cast<Picos>(std::llround(*from * 1e12)), static_cast<Picos>(std::llround(*to * 1e12))};
}

Insight::Insight(Board& board, InsightOptions options)
    : board_(board), options_(std::move(options)), rom_symbols_(rom_elf_bytes()) {
    // Both symbol sets go in before the profile gets the map, as add() is allowed only before the
    // first entry().
    functions_.add(board_.symbols());
    functions_.add(rom_symbols_);
    if (options_.profile) profile_ = std::make_unique<Profile>(functions_, options_.profile_shortcuts);
    if (options_.timing) {
        timing_ = std::make_unique<IrqTiming>();
        // The listener uses timing_ without a check. That holds because it is set after timing_
        // exists and taken out again in the destructor.
        board_.scs().set_pend_listener([this](unsigned n) { timing_->pended(n, board_.clock().now()); });
    }
    if (!options_.trace_exec.empty() || options_.trace_last > 0) {
        trace_ = std::make_unique<ExecTrace>(board_.cpu(), functions_,
                                             std::vector<const Symbolizer*>{&board_.symbols(), &rom_symbols_},
                                             options_.trace_exec, options_.trace_from, options_.trace_to,
                                             options_.trace_last);
    }
    // Blocks of flash are looked up by address.
    if (every_block()) flash_known_.resize(map::kFlashSize / 2);
    // Has to follow the creation of the recorders, since watches_blocks() looks at which of them
    // exist.
    watching_ = watches_blocks();
    board_.set_core_observer(this, trace_ != nullptr);
    board_.set_observer_state([this](StateVisitor& v) { visit_state(v); });
}

void Insight::visit_state(StateVisitor& v) {
    // What it knows of the block that ran last.
    if (watching_ && !v.loading()) {
        // On a save, prev_ may still describe the block reported last although others ran after
        // it, so it is brought up to date before it is written.
        catch_up(board_.cpu(), board_.cpu().blocks_run());
        // catch_up() leaves prev_.last at 0 and sets the due flag; a saved state needs the real
        // value, so the block is looked up here.
        if (prev_last_due_) prev_.last = known(reported_, reported_size_).facts.last;
        prev_last_due_ = false;
    }
    v("awaiting_handler", awaiting_handler_);
    v("prev_ends_in_call", prev_.ends_in_call);
    // Without a profile or a trace, prev_ is not updated block by block, so the core is asked
    // whether a mask check is still due.
    if (!every_block() && !v.loading()) prev_.masks = board_.cpu().observer_masks_due();
    v("prev_masks", prev_.masks);
    v("prev_last", prev_.last);
    v("prev_end", prev_end_);
    visit_optional_part(v, "interrupt_timing", timing_ != nullptr, [this](StateVisitor& inner) { timing_->visit_state(inner); });
    // The restored state may be waiting for a handler's first instruction or for a mask check.
    // Without block reports the core has to be told again that a call to attended() is wanted.
    if (v.loading() && !every_block() && (awaiting_handler_ || prev_.masks)) board_.cpu().attend_observer(prev_.masks);
    if (v.loading()) reported_all();
}

// Makes the core's present block count the new starting point, so that watched_block() takes prev_
// as it stands for the next block. The odd address 0xFFFFFFFF matches no Thumb block, which keeps
// a block in flight from passing for the one reported last. With watched_len_ at 0, no call is
// inferred from the core's watched length either.
void Insight::reported_all() {
    if (!watching_) return;
    Cpu& cpu = board_.cpu();
    reported_at_ = cpu.blocks_run();
    reported_ = 0xFFFFFFFF;
    cpu.watch_blocks(0, 0);
    watched_len_ = 0;
    prev_last_due_ = false;
}

void Insight::core_reset() {
    const Clock& clock = board_.clock();
    if (profile_) profile_->core_reset(clock.cycles());
    if (timing_) timing_->core_reset(clock.now());
    if (trace_) {
        trace_->core_replaced(board_.cpu());
        trace_->note("reset");
    }
    // The first block after a reset follows nothing. If the old facts stayed and ended in a call,
    // that block would be charged as the call's target.
    prev_ = BlockFacts{};
    prev_end_ = 0;
    awaiting_handler_ = false;
    reported_all();
}

// The board outlives this object and holds a pointer and closures that lead back to it, so they
// are removed before the members are destroyed.
Insight::~Insight() {
    board_.set_core_observer(nullptr);
    board_.set_observer_state({});
    if (timing_) board_.scs().set_pend_listener({});
}

// The size has to match as well as the address, since blocks of different length can start at the
// same place. The flash table is indexed without a bounds check, so call this only when
// every_block() held at construction, which is when the table gets its size.
inline const Insight::Known& Insight::known(std::uint32_t address, std::uint32_t size) {
    if (address < map::kFlashSize) {
        const Known& k = flash_known_[address / 2];
        if (k.size == size) return k;
    }
    return learn(address, size);
}

// Works out a block's facts and stores them by halfword: flash address 0x200 goes to slot 0x100.
// The result is a reference into a table or to scratch_.
[[gnu::noinline]] const Insight::Known& Insight::learn(std::uint32_t address, std::uint32_t size) {
    std::vector<Known>* slots = nullptr;
    std::size_t slot = 0;
    if (address < map::kFlashSize) {
        slots = &flash_known_;
        slot = address / 2;
    } else if (address >= map::kRomBase && address - map::kRomBase < map::kRomSize) {
        slots = &rom_known_;
        slot = (address - map::kRomBase) / 2;
    }
    if (slots != nullptr && slot < slots->size() && (*slots)[slot].size == size) return (*slots)[slot];
    std::vector<std::uint8_t> code(size);
    // If the code cannot be read, the facts are worked out from an empty buffer rather than from
    // zero bytes that look like instructions.
    if (uc_mem_read(board_.cpu().engine(), address, code.data(), size) != UC_ERR_OK) code.clear();
    const Known k{size, functions_.find(address), block_facts(address, code)};
    // Code outside flash and ROM may change, so its facts are not kept. The next such block
    // overwrites scratch_; copy what has to last longer.
    if (slots == nullptr) {
        scratch_ = k;
        return scratch_;
    }
    // The ROM table gets its full size at the first ROM block, so later calls do not move entries
    // that a caller may still refer to.
    if (slots->empty()) slots->resize(map::kRomSize / 2);
    return (*slots)[slot] = k;
}

// Runs before the new block does, so the registers show what the previous block left behind. They
// are read only when `masks` says that block may have changed them, which keeps ordinary
// boundaries cheap.
[[gnu::noinline]] void Insight::timing_at_boundary(bool masks) {
    const Clock& clock = board_.clock();
    if (awaiting_handler_) {
        awaiting_handler_ = false;
        timing_->first_instruction(clock.now(), clock.cycles(), clock.cycle_ps());
    }
    if (masks) {
        Cpu& cpu = board_.cpu();
        const bool masked = (cpu.reg(UC_ARM_REG_PRIMASK) & 1u) != 0 || (cpu.reg(UC_ARM_REG_FAULTMASK) & 1u) != 0 ||
                            (cpu.reg(UC_ARM_REG_BASEPRI) & 0xFFu) != 0;
        timing_->mask(masked, clock.now());
    }
}

void Insight::attended(bool masks) {
    if (timing_) timing_at_boundary(masks);
    if (!watching_) prev_.masks = false;
}

// Moves prev_ on to the block that ran last. With reported_at_ at 100, a count of 101 and the same
// block in flight mean that only the reported block ran, and prev_ already describes it. A count
// of 105 means more runs followed unreported.
inline void Insight::catch_up(const Cpu& cpu, std::uint64_t run) {
    const std::uint64_t ran = run - reported_at_;
    if (ran == 0) return;
    const std::uint32_t address = cpu.block_in_flight(), size = cpu.block_in_flight_size();
    // Just the block reported last.
    if (ran == 1 && address == reported_ && size == reported_size_) return;
    // Blocks ran unreported since, on the core's common path: none changes
    // the interrupt mask, and the last ends in a call when the core has
    // stopped leaving blocks out.
    prev_ = BlockFacts{watched_len_ != 0 && cpu.watched_length() == 0, false, 0};
    prev_last_due_ = true;
    prev_end_ = address + size;
    reported_at_ = run;
    reported_ = address;
    reported_size_ = size;
}

[[gnu::noinline]] void Insight::watched_block(std::uint32_t address, std::uint32_t size) {
    Cpu& cpu = board_.cpu();
    const std::uint64_t run = cpu.blocks_run();
    // What ran before it: the block reported last, or (on the core's common
    // path, see catch_up()) blocks that were not reported.
    bool after_call = prev_.ends_in_call;
    // This is where a call would return to. If the new block starts right there, the call was not
    // taken and step() gets kNoCall: after a block ending at 0x108, a block at 0x400 counts as
    // called, one at 0x108 does not.
    std::uint32_t prev_end = prev_end_;
    if (run != reported_at_) [[likely]] {
        const std::uint32_t in_flight = cpu.block_in_flight(), in_flight_size = cpu.block_in_flight_size();
        if (run - reported_at_ != 1 || in_flight != reported_ || in_flight_size != reported_size_) [[likely]] {
            after_call = watched_len_ != 0 && cpu.watched_length() == 0;
            prev_end = in_flight + in_flight_size;
            // Blocks that change the mask are not left out, so the flag of the earlier reported
            // block no longer applies.
            prev_.masks = false;
        }
    }
    if (timing_ && (awaiting_handler_ || prev_.masks)) [[unlikely]] timing_at_boundary(prev_.masks);
    const Known& k = known(address, size);
    // Blocks the core need not report: none after a call (the profile's
    // call) or a change of the interrupt mask (the timing's check).
    const Profile::Quiet q =
        profile_->step(address, board_.clock().cycles(), after_call && address != prev_end ? prev_end : Profile::kNoCall,
                       k.function, !k.facts.ends_in_call && !k.facts.masks);
    prev_ = k.facts;
    prev_last_due_ = false;
    prev_end_ = address + size;
    reported_at_ = run;
    reported_ = address;
    reported_size_ = size;
    cpu.watch_blocks(q.lo, q.len);
    // Read back from the core, because the later test for a call compares against the core's own
    // value falling to zero.
    watched_len_ = cpu.watched_length();
}

void Insight::block(std::uint32_t address, std::uint32_t size) {
    if (watching_) [[likely]] return watched_block(address, size);
    unwatched_block(address, size);
}

// Everything in line (this is most of what a profile with a trace costs).
[[gnu::noinline, gnu::flatten]] void Insight::unwatched_block(std::uint32_t address, std::uint32_t size) {
    const Clock& clock = board_.clock();
    if (timing_) timing_at_boundary(prev_.masks);
    const Known& k = known(address, size);
    // step() needs the previous block, so prev_ and prev_end_ move on after it. The false asks for
    // no blocks to be left out, and the result is dropped.
    if (profile_) (void)profile_->step(address, clock.cycles(), prev_, prev_end_, k.function, false);
    if (trace_) trace_->block(address, size);
    prev_ = k.facts;
    prev_end_ = address + size;
}

// The clock already stands at the end of the skip, so its start is found by counting back.
void Insight::skipped(std::uint64_t cycles, const char* why) {
    const Clock& clock = board_.clock();
    if (timing_) timing_->skipped(clock.now() - clock.cycles_to_ps(cycles), clock.now());
    if (trace_) trace_->skipped(cycles, why);
}

// With the clock at 10000 after 50 turns of 8 cycles, the profile is settled at 9600. The 400
// skipped cycles are then left for skipped_turns() to charge.
void Insight::skipped_turns(std::uint64_t turns, std::uint64_t turn_cycles) {
    // The block the skip is at may not have been reported: what ran up to it is charged first.
    if (watching_) profile_->settle(board_.clock().cycles() - turns * turn_cycles);
    if (profile_) profile_->skipped_turns(turns, turn_cycles);
    skipped(turns * turn_cycles, "skipped by fast-forward");
}

void Insight::skipped_block(std::uint64_t turns, std::uint64_t turn_cycles) {
    if (watching_) profile_->settle(board_.clock().cycles() - turns * turn_cycles);
    if (profile_) profile_->skipped_block(turns, turn_cycles);
    skipped(turns * turn_cycles, "skipped by fast-forward");
}

void Insight::slept(std::uint64_t cycles) {
    // Charged to the function that slept; a block reported again after the
    // sleep has not run yet.
    if (profile_) profile_->settle(board_.clock().cycles());
    // Sleep takes the same way as a fast-forward skip, so the timing counts it as time not busy.
    skipped(cycles, "slept in WFI");
}

// The handler's address comes from the vector table, four bytes per exception: number 15 is at
// offset 60. Bit 0 marks Thumb code and is cleared to get the function's address.
void Insight::exception_entry(unsigned number, std::uint32_t) {
    const Clock& clock = board_.clock();
    std::uint32_t vector = 0;
    (void)board_.memory().peek(board_.scs().vtor() + 4 * number, &vector, 4);
    if (profile_) profile_->exception_entry(number, vector & ~1u, clock.cycles());
    if (timing_) {
        timing_->entry(number, clock.now());
        // Latency ends at the handler's first instruction, which has not run yet, so the flag
        // waits for the next boundary.
        awaiting_handler_ = true;
        if (!every_block()) board_.cpu().attend_observer(false);
    }
    if (trace_) {
        trace_->interrupted();
        trace_->note("exception " + std::to_string(number) + " entry");
    }
    prev_ = BlockFacts{};
    reported_all();
}

void Insight::exception_return(unsigned number) {
    const Clock& clock = board_.clock();
    if (profile_) profile_->exception_return(clock.cycles());
    if (timing_) {
        // Otherwise the next block, back in the interrupted code, would be taken for the handler's
        // first instruction.
        awaiting_handler_ = false;
        timing_->exception_return(number, clock.now(), clock.cycles());
    }
    if (trace_) trace_->note("exception " + std::to_string(number) + " return");
    prev_ = BlockFacts{};
    reported_all();
}

void Insight::instruction(std::uint32_t address, std::uint32_t size) {
    if (trace_) trace_->instruction(address, size);
}

// The flag keeps a second call from moving the end time or finishing the trace again.
void Insight::finish() {
    if (finished_) return;
    finished_ = true;
    const Clock& clock = board_.clock();
    if (profile_) profile_->settle(clock.cycles());
    if (timing_) timing_->finish(clock.now());
    if (trace_) trace_->finish();
}

void Insight::write_folded(const std::string& path) const {
    if (!profile_) return;
    std::ostringstream text;
    profile_->write_folded(text);
    OutputFile out(path, "profile");
    out.write(text.str());
    out.close();
}

// Takes the first `top` entries in the order functions() gives them; nothing is sorted here.
// Shares are fractions, so 250 of 1000 cycles is 0.25, and an empty profile gives 0 instead of
// dividing by zero.
void Insight::add_to_summary(nlohmann::json& summary, std::size_t top) const {
    using nlohmann::json;
    if (profile_) {
        json list = json::array();
        const auto fns = profile_->functions();
        const double total = static_cast<double>(profile_->total());
        for (std::size_t i = 0; i < fns.size() && i < top; ++i) {
            const auto& f = fns[i];
            list.push_back({{"function", f.name},
                            {"exclusive_cycles", f.exclusive},
                            {"inclusive_cycles", f.inclusive},
                            {"calls", f.calls},
                            {"exclusive_share", total > 0 ? static_cast<double>(f.exclusive) / total : 0.0}});
        }
        summary["profile"] = {{"total_cycles", profile_->total()},
                              {"estimated_cycles", profile_->estimated()},
                              {"top", list}};
    }
    if (timing_) summary["interrupts"] = timing_->to_json();
}

// Inclusive percentages may add up to more than 100, since a caller's cycles contain those of the
// functions it calls.
void Insight::print_top(std::FILE* out, std::size_t top) const {
    if (!profile_) return;
    const auto fns = profile_->functions();
    const double total = static_cast<double>(profile_->total());
    std::fprintf(out, "norvale-sim: profile, %llu cycles; top functions by exclusive cycles:\n",
                 static_cast<unsigned long long>(profile_->total()));
    std::fprintf(out, "  %6s %14s %6s %14s %10s  %s\n", "excl%", "exclusive", "incl%", "inclusive", "calls", "function");
    for (std::size_t i = 0; i < fns.size() && i < top; ++i) {
        const auto& f = fns[i];
        std::fprintf(out, "  %5.1f%% %14llu %5.1f%% %14llu %10llu  %s\n",
                     total > 0 ? 100.0 * static_cast<double>(f.exclusive) / total : 0.0,
                     static_cast<unsigned long long>(f.exclusive),
                     total > 0 ? 100.0 * static_cast<double>(f.inclusive) / total : 0.0,
                     static_cast<unsigned long long>(f.inclusive), static_cast<unsigned long long>(f.calls),
                     f.name.c_str());
    }
}

std::uint64_t Insight::traced_instructions() const { return trace_ ? trace_->recorded() : 0; }

void Insight::print_last(std::FILE* out, const std::string& why) const {
    if (trace_) trace_->print_last(out, why);
}

}  // namespace board::insight
