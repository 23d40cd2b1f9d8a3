// What a debugger holds the core to: its breakpoints' and watchpoints'
// engine hooks, a step in progress, a fault caught and not yet taken, the
// halt it stopped at, and a halt inside a block (what ran of the block is
// owed, and the block goes on from its split point as if it had never
// stopped). The core owns one (Cpu::dbg_); debug.cpp acts on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <unicorn/unicorn.h>

namespace board {

struct DebugHolds {
    enum class WatchKind { Write, Read, Access };
    enum class HaltKind { None, Breakpoint, Watchpoint, Step, Fault, BreakInstruction };
    struct Halt {
        HaltKind kind = HaltKind::None;
        std::uint32_t address = 0;  // breakpoint, watched data address, or faulting instruction
        WatchKind watch = WatchKind::Write;
        unsigned exception = 0;      // fault: the exception it raises
        std::uint32_t cfsr_bits = 0; // fault: the status bits it sets
    };
    struct Watch {
        std::uint32_t address, length;
        WatchKind kind;
        std::vector<uc_hook> hooks;
    };
    struct CaughtFault {
        unsigned kind;
        std::uint32_t return_address;
        std::string cause;
    };

    bool attached = false, stepping = false, step_executed = false, delivering = false;
    std::unordered_map<std::uint32_t, uc_hook> code_breaks;
    uc_hook code_all_hook = 0;
    std::vector<Watch> watches;
    std::optional<std::pair<std::uint32_t, WatchKind>> watch_hit;
    std::optional<CaughtFault> caught;
    Halt halt;
    bool split_active = false;
    bool block_check = false;         // split_active || stepping || watching: see update_check()
    bool halt_in_block_hook = false;  // the halt came before a block, at the core's block_stop_
    bool code_all = false;            // an instruction hook over all code is in place
    std::uint32_t last_code = 0xFFFFFFFF;
    std::uint32_t split_pc = 0, cont_block = 0xFFFFFFFF;
    std::uint32_t cont_carry_cycles = 0, cont_carry_insns = 0;
    std::uint64_t cont_epoch = 0;

    // Whether block boundaries have the debugger's business.
    void update_check() { block_check = split_active || stepping || !watches.empty(); }
};

}  // namespace board
