// The processor core of the board: a Cortex-M4 with its FPU on libunicorn,
// with the ARMv7-M exception model (entry and return with basic and extended
// frames, lazy floating-point state, fault escalation, lockup) done here,
// a cycle cost model that drives the board's virtual clock, and an exact
// fast-forward over polling loops.
//
// Fast-forward: when the core runs an iteration of a loop that is identical
// to the previous one (same registers at the same place, the same device
// value read, nothing written, no event in between) the loop is a fixed
// point until the next scheduled event, so the board skips whole iterations
// up to that event. Every device sees the same accesses at the same virtual
// times as without it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <unicorn/unicorn.h>

#include "core/clock.hpp"
#include "core/debug_holds.hpp"
#include "core/fast_forward.hpp"
#include "core/memory.hpp"
#include "core/scs.hpp"
#include "core/store_path.hpp"
#include "core/thumb.hpp"
#include "core/usage_checks.hpp"

namespace board {

enum class StopReason {
    EndOfTime,    // the requested virtual time was reached
    Interrupted,  // request_stop() (a signal, or an observer)
    Fault,        // the firmware took a fault (policy: stop)
    Lockup,       // a fault the core cannot take
    RomTrap,      // a call into a ROM slot that the board's ROM does not serve
    ResetRequest, // software asked for a system reset
    Breakpoint,   // a breakpoint callback asked to stop
    Halted,       // a debugger halt: breakpoint, watchpoint, step or caught fault (Cpu::halt())
    Exit,         // the firmware asked the board to end the run (semihosting), with its status
};

struct StopInfo {
    StopReason reason = StopReason::EndOfTime;
    std::string message;
    std::uint32_t pc = 0;
    int exit_status = 0;  // StopReason::Exit
};

// One exception taken by the core.
struct ExceptionRecord {
    Picos when;
    unsigned number;
    bool extended_frame;
    std::uint32_t return_address;
    std::string cause;  // fault description, empty for interrupts
};

// Something that watches the core run: a profiler, an execution trace. The
// core calls it only while one is set, at the cost of one predictable branch
// per block when none is. Every cycle the clock counts is reported in order:
// a callback's clock reading covers all that ran before it.
class CpuObserver {
public:
    virtual ~CpuObserver() = default;
    // The block at `address` is about to run (it may be reported again, at
    // the same cycle, if the core stopped before running it). Called first
    // at every boundary, before anything the boundary does (events, stops,
    // exceptions, skips), from the block hook's fast path: the core does not
    // leave it for an observer.
    virtual void block(std::uint32_t address, std::uint32_t size) = 0;
    // Fast-forward skipped `turns` more turns of the loop whose last turn
    // has just ended here, each `turn_cycles` long.
    virtual void skipped_turns(std::uint64_t turns, std::uint64_t turn_cycles) = 0;
    // Fast-forward skipped `turns` turns of the block just reported.
    virtual void skipped_block(std::uint64_t turns, std::uint64_t turn_cycles) = 0;
    // The core slept `cycles` in WFI after the block just reported.
    virtual void slept(std::uint64_t cycles) = 0;
    // Exception entry begins (what ran before it is charged).
    virtual void exception_entry(unsigned number, std::uint32_t return_address) = 0;
    // The handler of `number` has run its last instruction (an exception return).
    virtual void exception_return(unsigned number) = 0;
    // One instruction about to run (only with per-instruction observation).
    virtual void instruction(std::uint32_t address, std::uint32_t size) = 0;
    // An observer of every block that narrows what it hears of with
    // Cpu::watch_blocks() (from set_observer() on, until it does, it hears
    // of every block).
    [[nodiscard]] virtual bool watches_blocks() const { return false; }
    // An observer that only needs the core's events (entries, returns,
    // skips, sleep) and a boundary now and then returns false: block() is
    // then not called, and the core runs at a plain run's speed.
    [[nodiscard]] virtual bool every_block() const { return true; }
    // Without every_block(): the first block boundary after
    // Cpu::attend_observer() (the clock counts everything before it), or
    // after a block that may have changed the interrupt mask (`masks`; so
    // too with every_block() and watches_blocks()).
    virtual void attended(bool /*masks*/) {}
};

// Counts the blocks that run, for coverage: told of each block once it is
// certain to run, of turns fast-forward skipped and of exception entries,
// without making the core stop at every block as an observer does.
class BlockCounter {
public:
    virtual ~BlockCounter() = default;
    // The block at `address` runs now (the clock reads its first cycle).
    virtual void ran(std::uint32_t address, std::uint32_t size) = 0;
    // Fast-forward skipped `turns` repeats of the turn that ended at cycle
    // `turn_end`, each `turn_cycles` long.
    virtual void skipped_turns(std::uint64_t turns, std::uint64_t turn_cycles, std::uint64_t turn_end) = 0;
    // Fast-forward skipped `turns` runs of the block at `address`.
    virtual void skipped_block(std::uint32_t address, std::uint32_t size, std::uint64_t turns) = 0;
    // Exception `number` is entered; it returns to `return_address`.
    virtual void exception_entry(unsigned number, std::uint32_t return_address) = 0;
};

struct CpuConfig {
    bool fast_forward = true;
    bool stop_on_fault = true;
    // Exceptions the firmware expects to take; any other one is reported.
    std::vector<unsigned> expected_exceptions;
    // Exception entry and return reach r0-r12, sp, lr and pc in the engine's
    // register file where the library version allows it (see
    // RamStores::core_registers()); false: through the register calls only.
    // The run is the same either way.
    bool engine_register_file = true;
};

// The cost accounting of the block in flight, charged at the next boundary:
// its cycles and instructions, the penalty if it branches (to anywhere but
// its end), its end, its address and size. The core's own (a base of Cpu's,
// so that a block's whole record is one copy); each quick block keeps the
// one it leaves.
struct BlockInFlight {
    std::uint32_t pending_cycles_ = 0, pending_insns_ = 0, prev_penalty_ = 0, prev_end_ = 0;
    std::uint32_t prev_block_ = 0xFFFFFFFF, prev_size_ = 0;
};

class Cpu : private BlockInFlight {
public:
    Cpu(Clock& clock, MemoryMap& memory, Scs& scs, CpuConfig config);
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;
    ~Cpu();

    // Core reset: SP and PC from the vector table at address 0.
    void reset();
    // A system reset: as reset(), but SRAM is kept as it is (no stack paint).
    void reboot();
    // Runs until virtual time `end` or until something stops the run. A
    // fast-forward skip may go on past `end` up to `skip_end` (when later)
    // and stop at the boundary it arrives at: the caller does nothing at
    // `end` that the run could see, so the skip is the one a run not
    // stopped there makes, and the run goes on the same wherever it stops.
    StopInfo run_until(Picos end, Picos skip_end = 0);
    // Asynchronous stop request (safe from a signal handler).
    // Stops the run with a reset request (a watchdog's reset), as
    // AIRCR.SYSRESETREQ does; `why` is the stop's message.
    void request_reset(std::string why);
    void request_stop() {
        stop_requested_.store(true, std::memory_order_relaxed);
        clock_.attend_now();
    }

    // Calls `fn` each time the core is about to run the instruction at
    // `address` (the start of a function, say). Returning false stops the run.
    void add_breakpoint(std::uint32_t address, std::function<bool()> fn);
    // Pends an exception as a debugger would (NMI, a device interrupt).
    void inject(unsigned exception) { scs_.set_pending(exception); }

    [[nodiscard]] std::uint32_t reg(int uc_reg) const;
    void set_reg(int uc_reg, std::uint32_t value);
    [[nodiscard]] uc_engine* engine() const { return uc_.get(); }
    // How stores to SRAM run in the engine (see store_path.hpp).
    [[nodiscard]] const RamStores& ram_stores() const { return *ram_stores_; }

    // Statistics.
    [[nodiscard]] std::uint64_t instructions() const { return instructions_; }
    // Blocks the engine ran (skipped loop turns are not run) and the memory
    // writes their instructions made, for the benchmarks.
    [[nodiscard]] std::uint64_t blocks_run() const { return blocks_run_ + lanes_[kLaneBlocks]; }
    [[nodiscard]] std::uint64_t stores_run() const { return stores_run_ + lanes_[kLaneStores]; }
    [[nodiscard]] Picos fast_forwarded() const { return ff_.skipped; }
    // Lowest stack address the firmware has written (the stack is painted at
    // reset and its frames pushed by exception entry are tracked): the lowest
    // word between the stack's floor and the initial stack pointer that no
    // longer holds the paint.
    [[nodiscard]] std::uint32_t stack_low_water() const;
    // Where the stack ends below (the top of the statics under it; the
    // bottom of SRAM unless set); takes effect at the next reset.
    void set_stack_floor(std::uint32_t address) { stack_floor_ = address; }
    [[nodiscard]] const std::vector<ExceptionRecord>& exceptions() const { return exceptions_; }
    [[nodiscard]] std::uint64_t exception_count() const { return exception_count_; }
    // Exceptions taken per exception number, over the whole run (exact,
    // whatever the log limit).
    [[nodiscard]] const std::array<std::uint64_t, Scs::kExceptions>& exception_counts() const { return exception_counts_; }
    [[nodiscard]] const std::optional<std::string>& first_fault() const { return first_fault_; }
    void set_exception_listener(std::function<void(const ExceptionRecord&)> f) { on_exception_ = std::move(f); }
    // How many exception records to keep (the count is always exact).
    void set_exception_log_limit(std::size_t n) { exception_log_limit_ = n; }
    // Sets (or clears, with null) the observer; `per_instruction` also
    // reports every instruction, at a cost.
    void set_observer(CpuObserver* observer, bool per_instruction = false);
    void set_block_counter(BlockCounter* counter) {
        counter_ = counter;
        update_quick();
    }
    [[nodiscard]] Clock& clock() const { return clock_; }
    // Asks for an observer's attended() at the next block boundary; `masks`
    // as if a block that may change the interrupt mask had just run.
    void attend_observer(bool masks) {
        observe_next_ = true;
        observe_masks_ = observe_masks_ || masks;
        clock_.attend_now();
    }
    // For an observer that watches_blocks(): the blocks of flash in
    // [lo, lo + len) are not reported (block() is not called for them) until
    // the next call, and one that ends in a call (BL, BLX) makes the core
    // report every block from the next one on. Every other block is
    // reported. A block left out that may change the interrupt mask is
    // told of by attended(), as to an observer that is not told of every
    // block.
    void watch_blocks(std::uint32_t lo, std::uint32_t len) {
        if (!watching_) return;
        watch_.lo = lo;
        watch_.len = lo < map::kFlashSize ? std::min(len, map::kFlashSize - lo) : 0;
    }
    // A block that may have changed the interrupt mask has run since the
    // observer's last attended() (for a saved state).
    [[nodiscard]] bool observer_masks_due() const { return observe_masks_; }
    // The polling loop fast-forward skipped last (for reports): the block it
    // skipped at, the block that made the device read, the register read and
    // the value it kept reading, and the instruction count after the skip.
    using PollLoop = FastForwardState::PollLoop;
    [[nodiscard]] const PollLoop& last_poll() const { return ff_.last_poll; }
    // Maps an address to a name for reports (the image's symbols).
    void set_symbolizer(std::function<std::string(std::uint32_t)> f) { symbolize_ = std::move(f); }

    // The first unexpected exception as the core took it: the frame it
    // stacked and the fault status registers at that moment.
    struct FaultRecord {
        unsigned exception = 0;
        std::string cause;
        std::array<std::uint32_t, 8> stacked{};  // r0, r1, r2, r3, r12, lr, pc, xpsr
        std::array<std::uint32_t, 8> callee{};   // r4-r11 as the exception found them
        std::uint32_t frame = 0;                 // where the frame was stacked
        std::uint32_t exc_return = 0;            // the handler's lr
        std::uint32_t cfsr = 0, hfsr = 0, mmfar = 0, bfar = 0;
    };
    [[nodiscard]] const std::optional<FaultRecord>& fault_record() const { return fault_record_; }
    [[nodiscard]] std::string name_of_exception(unsigned n) const { return exception_name(n); }

    // Every field of the core's state: its registers (FP and system ones
    // too), the cost accounting and fast-forward bookkeeping between blocks,
    // the exception log and counts. Breakpoints and listeners are not state.
    void visit_state(StateVisitor& v);

    // ---- Debugger control -------------------------------------------------
    // Breakpoints and watchpoints are engine hooks over their own addresses,
    // present only while set; a halted core leaves virtual time where it is,
    // and a run with halts is the same run, cycle for cycle, as one without.
    using WatchKind = DebugHolds::WatchKind;
    using HaltKind = DebugHolds::HaltKind;
    using Halt = DebugHolds::Halt;
    // Halts before the instruction at address runs. False if already set.
    bool insert_breakpoint(std::uint32_t address);
    bool remove_breakpoint(std::uint32_t address);
    [[nodiscard]] bool has_breakpoint(std::uint32_t address) const;
    // Halts after an access by the firmware overlapping [address, address+length).
    bool insert_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
    bool remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
    void clear_debug_points();
    // Runs exactly one instruction and halts (StopReason::Halted, kind Step);
    // an exception the core takes at that point is entered first, and the
    // core halts at its handler's first instruction.
    StopInfo step();
    // With a debugger attached a fault halts the core at the faulting
    // instruction (kind Fault) and is taken when the core resumes; a BKPT
    // instruction halts it (kind BreakInstruction).
    void set_debugger_attached(bool on) { dbg_.attached = on; }
    [[nodiscard]] bool debugger_attached() const { return dbg_.attached; }
    // The engine is running the firmware (a device access comes from it),
    // and the core sleeps in WFI.
    [[nodiscard]] bool executing() const { return executing_; }
    [[nodiscard]] bool sleeping() const { return asleep_; }
    // The address of the block the engine runs (or ran last).
    [[nodiscard]] std::uint32_t block_in_flight() const { return prev_block_; }
    [[nodiscard]] std::uint32_t block_in_flight_size() const { return prev_size_; }
    // What watch_blocks() left unreported now: 0 after a call.
    [[nodiscard]] std::uint32_t watched_length() const { return watch_.len; }
    [[nodiscard]] const Halt& halt() const { return dbg_.halt; }
    [[nodiscard]] std::uint32_t pc() const { return pc_; }
    void set_pc(std::uint32_t pc) { pc_ = pc & ~1u; }
    // Cycles the core has executed, counting those of the block it is halted in.
    [[nodiscard]] std::uint64_t executed_cycles() const;
    [[nodiscard]] std::uint64_t executed_instructions() const { return instructions_ + pending_insns_; }
    // The debugger changed registers or memory while the core was halted:
    // the state is no longer the run's own, and the core resumes at a block
    // boundary (where events and pending exceptions are taken) even if it
    // was halted inside a block.
    void state_changed() {
        dbg_.split_active = false;
        update_debug_check();
        clock_.attend_now();
    }
    // Flash was reprogrammed: forget what was learnt about its code.
    void code_changed();
    // Halted by the debugger in the middle of a block.
    [[nodiscard]] bool halted_in_block() const { return dbg_.split_active; }
    [[nodiscard]] bool stop_pending() const { return stop_requested_.load(std::memory_order_relaxed); }
    // BKPT 0xAB calls: `call` serves one (the registers as the core holds
    // them) and returns an exit status if the firmware asked to end the run.
    void set_semihosting(std::function<std::optional<int>()> call) { semihost_ = std::move(call); }

    // Engine callbacks (public for the C trampolines).
    void on_code(std::uint32_t address);
    void on_watch(bool write, std::uint32_t address, unsigned size);
    void on_block(std::uint32_t address, std::uint32_t size);
    // The common boundary: true when it charged the block before and took
    // the block at `address` on; false hands it to leave_common().
    template <bool kFastForward>
    [[nodiscard]] bool quick_block(std::uint64_t address, std::uint32_t size);
    // Every other boundary: to other_block() past quick_limit_, to
    // full_block() otherwise.
    template <bool kFastForward>
    void leave_common(std::uint32_t address, std::uint32_t size);
    // on_block() once the common boundary's counts are folded in (the
    // common boundary under a watching observer folds nothing).
    void full_block(std::uint32_t address, std::uint32_t size);
    template <bool kFastForward>
    void other_block(std::uint32_t address, std::uint32_t size);
    void on_interrupt(std::uint32_t intno);
    void on_instruction(std::uint32_t address, std::uint32_t size);
    bool on_invalid(uc_mem_type type, std::uint32_t address, bool write);
    void on_check(std::uint32_t address);

private:
    void start(bool paint_stack);
    enum class HookEvent { None, Stop, ExceptionReturn, Svc, Undefined, Breakpoint, InvalidState, Unaligned, NoCp,
                           MemoryFault, LateFault, RomTrap, Trap, Unknown, DebugHalt };
    // The facts of the block at address (cached for flash and ROM).
    BlockInfo& block_info(std::uint32_t address, std::uint32_t size) {
        if (address < map::kFlashSize) {
            const std::int32_t i = flash_index_[address / 2];
            if (i >= 0 && infos_[static_cast<std::size_t>(i)].size == size) return infos_[static_cast<std::size_t>(i)];
        }
        return new_block_info(address, size);
    }
    BlockInfo& new_block_info(std::uint32_t address, std::uint32_t size);
    // Installs the checks a block's instructions need now (see usage_check::*);
    // true if the block must be translated again before it runs.
    bool arm_checks(std::uint32_t address, std::uint32_t size, BlockInfo& bi);
    void stop_here(HookEvent ev);
    // Stops the engine before the block at address runs.
    void stop_before(HookEvent ev, std::uint32_t address);
    // What a block boundary needs once the clock has reached the attention
    // bound (see Clock::attention()); false if the engine stops before the block.
    bool boundary(std::uint32_t address, std::uint32_t size, std::uint32_t prev_end);
    // The same but for what is reported of the block (also after a skip).
    bool settle(std::uint32_t address);
    void update_attention();
    // A block with BlockInfo::special set; false if the engine stops before it.
    bool special_block(std::uint32_t address, BlockInfo& bi);
    // The fast-forward checks after a turn that made stable reads; false if
    // the engine stops before the block. `last_cycles` is what the block
    // before this one cost.
    bool poll_check(std::uint32_t address, const BlockInfo& bi, std::uint32_t last_cycles);
    // Exception entry at a block boundary and exception return without
    // leaving the engine: true if done (or handed to run_until()'s loop).
    [[nodiscard]] bool in_engine_ok() const;
    bool enter_in_engine(unsigned exception, std::uint32_t address);
    bool return_in_engine();
    bool resume_in_engine(bool from_interrupt);
    bool wakes_from_sleep();
    void sleep();
    enum class Skip { None, Skipped };
    // See fast_forward.cpp.
    Skip poll_visit(std::uint32_t address, const BlockInfo& bi, std::uint32_t last_cycles);
    void skip_countdown(std::uint32_t address, const BlockInfo& bi);
    std::uint32_t faulting_instruction(std::uint32_t fault_address);
    void skip_iterations(Picos period_ps, std::uint64_t period_cycles, std::uint64_t period_insns);
    // Skips whole turns of a loop (see fast_forward.cpp); `last_cycles` is
    // what the last block of a turn costs.
    bool skip_across(std::uint64_t turn_cycles, std::uint64_t turn_insns, std::uint64_t turn_reads,
                     std::uint64_t last_cycles);
    void take_exception(unsigned number, std::uint32_t return_address, const std::string& cause);
    void exception_return(std::uint32_t exc_return);
    void raise_fault(unsigned kind, std::uint32_t cfsr_bits, std::uint32_t return_address, std::string cause);
    void lockup(const std::string& why);
    void lazy_fp_save();
    bool push_frame(std::uint32_t& sp, bool extended, std::uint32_t return_address, std::uint32_t xpsr);
    // The engine's register file (see RamStores::core_registers()), null
    // while the register calls are the way to it; by index r0-r12, then:
    static constexpr std::size_t kSpIndex = 13, kLrIndex = 14, kPcIndex = 15;
    [[nodiscard]] std::uint32_t* core_registers();
    std::uint32_t* core_regs_ = nullptr;
    // The engine's words for IPSR, the masks and CONTROL (see
    // RamStores::system_words()), null while the register calls are the way.
    [[nodiscard]] const RamStores::SystemWords* system_words();
    const RamStores::SystemWords* system_words_ = nullptr;
    [[nodiscard]] std::uint32_t control_now();
    // The program status an exception return restored has the Thumb bit.
    bool thumb_after_return_ = false;
    // Writes a stack frame to SRAM (the caller checked the range).
    void write_sram(std::uint32_t address, const void* data, std::size_t size);
    [[nodiscard]] int current_priority();
    [[nodiscard]] std::string where(std::uint32_t pc) const;
    [[nodiscard]] std::string exception_name(unsigned n) const;
    [[nodiscard]] bool expected(unsigned n) const;
    // Debugger support (core/debug.cpp).
    bool debug_block(std::uint32_t address, std::uint32_t size);
    void update_debug_check() {
        dbg_.update_check();
        update_quick();
    }
    // Whether a boundary may take quick_block(): no debugger business at it,
    // no block counter and no observer of every block told of it (one that
    // watches hears of some from other_block()).
    void update_quick() {
        const bool none = dbg_.block_check || counter_ != nullptr;
        quick_limit_ = none || observe_blocks_ ? 0 : map::kFlashSize;
        watched_quick_ = !none && watching_;
    }
    // The cycle bound of the common boundary raised again at the end of a
    // boundary looked at (see Clock::cycle_bound()); it stays 0 while a
    // stable read is still to be checked.
    // At most kCommonWindow cycles on, so that the counts the common
    // boundary keeps in lanes_ are folded in well before a lane could wrap.
    void arm_quick() {
        if (!config_.fast_forward || mem_.stable_reads() == ff_.seen_stable_reads)
            clock_.arm_cycle_bound(kCommonWindow);
    }
    static constexpr std::uint64_t kCommonWindow = std::uint64_t{1} << 16;
    void continue_block(std::uint32_t address, std::uint32_t size);
    void settle_halt();
    void halt_now(HaltKind kind, std::uint32_t address);
    bool catch_fault(unsigned kind, std::uint32_t cfsr_bits, std::uint32_t return_address, const std::string& cause);
    bool deliver_caught_fault();
    bool break_instruction();
    void set_code_all(bool on);
    void forget_code_at(std::uint32_t address);
    // Every translated block of code in flash, ROM and SRAM dropped.
    void forget_all_code();
    void drop_watches_hook();
    StopInfo step_done();

    struct UcClose {
        void operator()(uc_engine* uc) const;
    };
    std::unique_ptr<uc_engine, UcClose> uc_;
    std::unique_ptr<RamStores> ram_stores_;  // before the engine closes
    Clock& clock_;
    MemoryMap& mem_;
    Scs& scs_;
    CpuConfig config_;

    std::uint32_t pc_ = 0;
    Picos end_ = 0;
    Picos skip_end_ = 0;  // how far a skip may go (at least end_)
    std::atomic<bool> stop_requested_{false};
    HookEvent hook_event_ = HookEvent::None;
    std::uint32_t hook_address_ = 0;
    bool hook_write_ = false;
    bool hook_fetch_ = false;
    std::uint32_t resume_at_ = 0xFFFFFFFF;
    std::uint32_t block_stop_ = 0;
    std::optional<StopInfo> stop_;

    // Cost accounting (of the block in flight: BlockInFlight).
    std::uint64_t instructions_ = 0, blocks_run_ = 0, stores_run_ = 0;

    // The in-block time of a register access (Clock::access_time()): the
    // cycles of the running block's instructions before the accessing one,
    // found among the block's loads and stores from the registers as they
    // stand (core/access_timing.cpp). `block`/`next_offset`: the block it
    // last looked in and the offset after the access it found there.
    struct AccessTiming final : Clock::AccessProbe {
        explicit AccessTiming(Cpu& c) : cpu(c) {}
        std::uint64_t cycles_before_access() override { return cpu.cycles_before_access(); }
        Cpu& cpu;
        std::uint64_t block = ~std::uint64_t{0};
        std::uint32_t next_offset = 0;
    };
    AccessTiming access_timing_{*this};
    [[nodiscard]] std::uint64_t cycles_before_access();

    // Block analysis caches for flash and ROM, indexed by halfword.
    std::vector<std::int32_t> flash_index_, rom_index_;
    std::vector<BlockInfo> infos_;
    BlockInfo scratch_;
    void note_quick(std::uint32_t address, const BlockInfo& bi);

    // Fast-forward's learnt state (see fast_forward.hpp).
    FastForwardState ff_;
    using Traced = FastForwardState::Traced;
    using Visit = FastForwardState::Visit;
    static constexpr unsigned kTraced = FastForwardState::kTraced;
    void note_poll(std::uint32_t pc) {
        ff_.last_poll = {true, pc, prev_block_, prev_size_, mem_.last_read_address(), mem_.last_read_value(), instructions_};
    }
    // What quick_block() needs of each analysed block of flash, by halfword
    // (a flight size 0 for a block that always takes on_block()): what it
    // leaves in flight (its figures, end, address and size), its trace
    // entry, what it adds to the counts (blocks, stores, the store epoch),
    // and the checks to make (`unarmed`: usage checks not armed; `kFp`:
    // the floating-point unit; `kCall`: the block ends in a call). 64
    // bytes, so that finding an entry is a shift.
    // With fast-forward the common boundary adds its counts (blocks run,
    // stores, what it adds to the store epoch) to 32-bit lanes in one vector
    // add, and keeps the entries of the blocks it took in a ring of its own;
    // fold_common() adds both to the core's counts and fast-forward's trace
    // (before an entry can change: code_changed() folds first). Everything
    // that reads them runs after a fold or reads them through it.
    using Lanes = std::uint32_t __attribute__((vector_size(16)));
    static constexpr unsigned kLaneBlocks = 0, kLaneStores = 1, kLaneEpoch = 2;
    struct alignas(64) Quick {
        static constexpr std::uint8_t kFp = 1, kCall = 2;
        BlockInFlight flight{};
        // The block's size, and the checks to make above it (the usage
        // checks not armed, the floating-point unit): one comparison finds
        // a block analysed with no check to make.
        std::uint32_t key = 0;
        std::uint8_t unarmed = 0, flags = 0;
        Traced traced{};
        // What the block adds to lanes_: 1 block, its stores, its epoch.
        Lanes counts{};
    };
    static_assert(sizeof(Quick) == 64);
    std::vector<Quick> quick_;
    Lanes lanes_{};
    std::array<const Quick*, kTraced> common_traced_{};
    // Folds what the common boundary has counted since the last fold into
    // the core's counts and fast-forward's trace.
    void fold_common() {
        if (lanes_[kLaneBlocks] != 0) fold_lanes();
    }
    void fold_lanes();
    // The common bookkeeping of quick_block() once the block is charged.
    template <bool kFastForward>
    void quick_done(const Quick& q);
    // The checks of a block whose key is not its bare size: true if it may
    // still take the common boundary.
    [[nodiscard]] bool quick_checks(const Quick& q, std::uint32_t size) const;
    // The common boundary's charge of a block found in `q`, once its checks pass.
    template <bool kFastForward>
    void common_block(const Quick& q, std::uint32_t address, std::uint32_t size);
    // A block the watching observer hears of, charged as the common boundary charges.
    void watched_block(std::uint32_t address, std::uint32_t size);
    // WFI: the block in flight ends with it; the core sleeps until woken.
    bool prev_wfi_ = false, asleep_ = false;

    std::unordered_map<std::uint32_t, std::function<bool()>> breakpoints_;
    std::uint32_t stack_low_ = 0xFFFFFFFF, stack_top_ = 0, stack_floor_ = map::kSramBase;
    std::vector<ExceptionRecord> exceptions_;
    std::size_t exception_log_limit_ = 100000;
    std::uint64_t exception_count_ = 0;
    std::optional<std::string> first_fault_;
    std::function<void(const ExceptionRecord&)> on_exception_;
    std::function<std::string(std::uint32_t)> symbolize_;
    std::vector<uc_hook> hooks_;
    CpuObserver* observer_ = nullptr;
    BlockCounter* counter_ = nullptr;
    bool observe_blocks_ = false;  // the observer wants every block
    bool observe_next_ = false, observe_masks_ = false;  // see attend_observer()
    // What the observer of every block does not hear of (see watch_blocks()).
    struct BlockWatch {
        std::uint32_t lo = 0, len = 0;
    } watch_;
    bool watching_ = false;
    std::optional<uc_hook> code_hook_;

    bool executing_ = false;
    // Blocks below this address may take quick_block(): the end of flash,
    // 0 while every boundary takes other_block() (see update_quick()).
    std::uint64_t quick_limit_ = map::kFlashSize;
    // The common boundary with a watching observer (see other_block()).
    bool watched_quick_ = false;
    // The debugger's holds on the core (see debug_holds.hpp).
    DebugHolds dbg_;
    using Watch = DebugHolds::Watch;
    using CaughtFault = DebugHolds::CaughtFault;
    std::function<std::optional<int>()> semihost_;
    std::array<std::uint64_t, Scs::kExceptions> exception_counts_{};
    // The usage checks the engine does not make (see usage_checks.hpp), and the fault a check found.
    UsageChecks usage_checks_;
    std::uint32_t hook_cfsr_ = 0;
    std::string hook_cause_;
    std::optional<FaultRecord> fault_record_;
    void record_fault(unsigned n, const std::string& cause, std::uint32_t frame);
};

}  // namespace board
