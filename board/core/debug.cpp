// The core under a debugger: breakpoints, watchpoints, single steps, faults
// caught at their instruction, BKPT instructions and semihosting calls.
//
// A halt never perturbs the run. The board charges cycles and runs device
// events at block boundaries; a halt inside a block leaves what ran of it
// owed (virtual time does not move), and when the core resumes, the rest of
// the block is charged with it as one block, with no boundary in between: no
// event, interrupt or fast-forward decision lands where the run without a
// debugger would not have had one.
#include <algorithm>
#include <vector>

#include "core/cpu.hpp"
#include "core/cpu_detail.hpp"

namespace board {

using namespace cpu_detail;

namespace {

void code_cb(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
    static_cast<Cpu*>(user)->on_code(static_cast<std::uint32_t>(address));
}

void watch_cb(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
    static_cast<Cpu*>(user)->on_watch(type == UC_MEM_WRITE, static_cast<std::uint32_t>(address),
                                      static_cast<unsigned>(size));
}

bool overlaps(std::uint32_t a, std::uint32_t alen, std::uint32_t b, std::uint32_t blen) {
    return a < b + blen && b < a + alen;
}

}  // namespace

// ---- Breakpoints and watchpoints --------------------------------------------------
//
// A breakpoint is an instruction hook over its own address; the engine's
// translated code around it is dropped so that it is translated again with
// the hook. While watchpoints are set, one hook on every instruction reports
// a watched access at the instruction after it (once it has completed); a
// step puts that hook in the block it runs only, and the block hook halts
// the step at the next block.

void Cpu::set_code_all(bool on) {
    if (on == dbg_.code_all) return;
    if (on) {
        if (uc_hook_add(uc_.get(), &dbg_.code_all_hook, UC_HOOK_CODE, reinterpret_cast<void*>(code_cb), this, 1, 0) !=
            UC_ERR_OK) {
            return;
        }
    } else {
        uc_hook_del(uc_.get(), dbg_.code_all_hook);
    }
    dbg_.code_all = on;
}

void Cpu::forget_code_at(std::uint32_t address) { uc_ctl_remove_cache(uc_.get(), address & ~1u, (address & ~1u) + 4); }

void Cpu::forget_all_code() {
    // The blocks translated from where code runs, dropped range by range: a
    // flush of the whole cache would clear the engine's whole code buffer,
    // seconds for a debugger's first watchpoint or a load.
    for (const auto& [base, size] : {std::pair{map::kFlashBase, map::kFlashSize}, std::pair{map::kRomBase, map::kRomSize},
                                     std::pair{map::kSramBase, map::kSramSize}}) {
        uc_ctl_remove_cache(uc_.get(), base, std::uint64_t{base} + size);
    }
}

bool Cpu::insert_breakpoint(std::uint32_t address) {
    address &= ~1u;
    if (dbg_.code_breaks.count(address) != 0) return false;
    uc_hook h{};
    if (uc_hook_add(uc_.get(), &h, UC_HOOK_CODE, reinterpret_cast<void*>(code_cb), this, address, address) !=
        UC_ERR_OK) {
        return false;
    }
    dbg_.code_breaks[address] = h;
    forget_code_at(address);
    return true;
}

bool Cpu::remove_breakpoint(std::uint32_t address) {
    address &= ~1u;
    const auto it = dbg_.code_breaks.find(address);
    if (it == dbg_.code_breaks.end()) return false;
    uc_hook_del(uc_.get(), it->second);
    dbg_.code_breaks.erase(it);
    forget_code_at(address);
    return true;
}

bool Cpu::has_breakpoint(std::uint32_t address) const { return dbg_.code_breaks.count(address & ~1u) != 0; }

bool Cpu::insert_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
    if (length == 0 || address + length < address) return false;
    for (const auto& w : dbg_.watches) {
        if (w.address == address && w.length == length && w.kind == kind) return false;
    }
    Watch w{address, length, kind, {}};
    const std::uint64_t last = std::uint64_t{address} + length - 1;
    auto add = [&](int type) {
        uc_hook h{};
        if (uc_hook_add(uc_.get(), &h, type, reinterpret_cast<void*>(watch_cb), this, address, last) == UC_ERR_OK) {
            w.hooks.push_back(h);
        }
    };
    if (kind != WatchKind::Read) add(UC_HOOK_MEM_WRITE);
    if (kind != WatchKind::Write) add(UC_HOOK_MEM_READ);
    dbg_.watches.push_back(std::move(w));
    ram_stores_->set_memory_hooks(true);
    if (!dbg_.code_all) {
        set_code_all(true);
        forget_all_code();  // every block translated again, with the hook
    }
    update_debug_check();
    return true;
}

void Cpu::drop_watches_hook() {
    ram_stores_->set_memory_hooks(!dbg_.watches.empty());
    if (dbg_.watches.empty() && !dbg_.stepping && dbg_.code_all) {
        set_code_all(false);
        forget_all_code();
    }
    update_debug_check();
}

bool Cpu::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
    auto it = std::find_if(dbg_.watches.begin(), dbg_.watches.end(), [&](const Watch& w) {
        return w.address == address && w.length == length && w.kind == kind;
    });
    if (it == dbg_.watches.end()) return false;
    for (uc_hook h : it->hooks) uc_hook_del(uc_.get(), h);
    dbg_.watches.erase(it);
    dbg_.watch_hit.reset();
    drop_watches_hook();
    return true;
}

void Cpu::clear_debug_points() {
    for (auto& w : dbg_.watches) {
        for (uc_hook h : w.hooks) uc_hook_del(uc_.get(), h);
    }
    dbg_.watches.clear();
    dbg_.watch_hit.reset();
    while (!dbg_.code_breaks.empty()) remove_breakpoint(dbg_.code_breaks.begin()->first);
    drop_watches_hook();
}

void Cpu::on_watch(bool write, std::uint32_t address, unsigned size) {
    if (dbg_.watch_hit) return;
    for (const auto& w : dbg_.watches) {
        const bool kind_matches = w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == write;
        if (kind_matches && overlaps(address, size, w.address, w.length)) {
            dbg_.watch_hit = std::make_pair(std::max(address, w.address), w.kind);
            return;
        }
    }
}

void Cpu::halt_now(HaltKind kind, std::uint32_t address) {
    dbg_.halt = Halt{kind, address};
    if (kind == HaltKind::Watchpoint && dbg_.watch_hit) {
        dbg_.halt.address = dbg_.watch_hit->first;
        dbg_.halt.watch = dbg_.watch_hit->second;
    }
    dbg_.watch_hit.reset();
    hook_event_ = HookEvent::DebugHalt;
    uc_emu_stop(uc_.get());
}

void Cpu::on_code(std::uint32_t address) {
    if (hook_event_ == HookEvent::DebugHalt) return;
    if (dbg_.code_all) {
        // A breakpoint's own hook and the hook on every instruction both
        // report the same instruction.
        if (address == dbg_.last_code) return;
        dbg_.last_code = address;
    }
    if (dbg_.stepping) {
        if (!dbg_.step_executed) {
            dbg_.step_executed = true;  // the instruction the step runs
            return;
        }
        halt_now(dbg_.watch_hit ? HaltKind::Watchpoint : HaltKind::Step, address);
        return;
    }
    if (dbg_.watch_hit) {
        halt_now(HaltKind::Watchpoint, address);
        return;
    }
    if (dbg_.code_breaks.count(address) != 0) halt_now(HaltKind::Breakpoint, address);
}

// ---- Halting inside a block -------------------------------------------------------

bool Cpu::debug_block(std::uint32_t address, std::uint32_t size) {
    dbg_.last_code = 0xFFFFFFFF;
    if ((dbg_.stepping && dbg_.step_executed) || dbg_.watch_hit) {
        // Before this block's boundary: resuming runs it as usual.
        halt_now(dbg_.watch_hit ? HaltKind::Watchpoint : HaltKind::Step, address);
        dbg_.halt_in_block_hook = true;
        block_stop_ = address;
        return true;
    }
    if (dbg_.split_active) {
        // Resuming the block a debugger halted in: it goes on as one block.
        dbg_.split_active = false;
        update_debug_check();
        if (address == dbg_.split_pc) {
            continue_block(address, size);
            return true;
        }
    }
    return false;
}

void Cpu::settle_halt() {
    // Before the block hook of the code at pc_ (nothing of a block is owed
    // but the whole previous one): resuming runs that boundary as usual.
    dbg_.split_active = false;
    update_debug_check();
    if (dbg_.halt_in_block_hook) {
        dbg_.halt_in_block_hook = false;
        return;
    }
    if (pending_insns_ == 0) return;
    std::uint32_t carry_cycles = 0, carry_insns = 0;
    if (prev_block_ == dbg_.cont_block && instructions_ == dbg_.cont_epoch) {
        carry_cycles = dbg_.cont_carry_cycles;
        carry_insns = dbg_.cont_carry_insns;
    }
    const std::uint32_t start = prev_block_;
    if (pc_ < start || pc_ >= prev_end_) return;
    std::uint32_t cycles = 0, insns = 0;
    if (pc_ > start) {
        const std::uint32_t len = pc_ - start;
        auto code = mem_.code_at(start, len);
        std::vector<std::uint8_t> bytes;
        if (code.empty()) {
            bytes.resize(len);
            uc_mem_read(uc_.get(), start, bytes.data(), len);
            code = bytes;
        }
        const BlockInfo prefix = analyse_block(start, code);
        cycles = prefix.cycles;
        insns = prefix.instructions;
    }
    pending_cycles_ = carry_cycles + cycles;
    pending_insns_ = carry_insns + insns;
    prev_penalty_ = 0;
    prev_end_ = pc_;
    dbg_.split_active = true;
    dbg_.split_pc = pc_;
    update_debug_check();
}

void Cpu::continue_block(std::uint32_t address, std::uint32_t size) {
    const BlockInfo& bi = block_info(address, size);
    dbg_.cont_carry_cycles = pending_cycles_;
    dbg_.cont_carry_insns = pending_insns_;
    pending_cycles_ += bi.cycles;
    pending_insns_ += bi.instructions;
    prev_penalty_ = bi.taken_penalty;
    prev_end_ = address + size;
    prev_block_ = address;
    prev_size_ = size;
    dbg_.cont_block = address;
    dbg_.cont_epoch = instructions_;
}

std::uint64_t Cpu::executed_cycles() const {
    std::uint64_t c = clock_.cycles() + pending_cycles_;
    if (prev_penalty_ != 0 && pc_ != prev_end_) c += prev_penalty_;
    return c;
}

// ---- Steps -----------------------------------------------------------------------

StopInfo Cpu::step() {
    dbg_.stepping = true;
    dbg_.step_executed = false;
    update_debug_check();
    const bool hooked = !dbg_.code_all;
    set_code_all(true);
    const std::uint32_t from = pc_;
    forget_code_at(from);
    StopInfo s = run_until(kNever);
    dbg_.stepping = false;
    if (hooked) {
        set_code_all(false);
        // The blocks translated while the hook was in place.
        forget_code_at(from);
        forget_code_at(pc_);
    }
    update_debug_check();
    return s;
}

StopInfo Cpu::step_done() {
    dbg_.stepping = false;
    update_debug_check();
    settle_halt();
    dbg_.halt = Halt{HaltKind::Step, pc_};
    return StopInfo{StopReason::Halted, "step to " + where(pc_), pc_};
}

// ---- Faults and BKPT under a debugger -----------------------------------------------

bool Cpu::catch_fault(unsigned kind, std::uint32_t cfsr_bits, std::uint32_t return_address, const std::string& cause) {
    if (dbg_.delivering) return false;
    scs_.record_cfsr(cfsr_bits);
    dbg_.caught = CaughtFault{kind, return_address, cause};
    dbg_.halt = Halt{HaltKind::Fault, return_address, WatchKind::Write, kind, cfsr_bits};
    pc_ = return_address;
    if (!stop_) stop_ = StopInfo{StopReason::Halted, cause + " at " + where(return_address), return_address};
    return true;
}

bool Cpu::deliver_caught_fault() {
    CaughtFault c = std::move(*dbg_.caught);
    dbg_.caught.reset();
    dbg_.delivering = true;
    raise_fault(c.kind, 0, c.return_address, c.cause);
    dbg_.delivering = false;
    return true;
}

bool Cpu::break_instruction() {
    std::uint16_t insn = 0;
    if (!mem_.peek(pc_, &insn, 2) && uc_mem_read(uc_.get(), pc_, &insn, 2) != UC_ERR_OK) return false;
    if ((insn & 0xFF00) != 0xBE00) return false;
    if ((insn & 0xFF) == 0xAB && semihost_) {
        if (auto status = semihost_()) {
            stop_ = StopInfo{StopReason::Exit, "the firmware ended the run with status " + std::to_string(*status), pc_,
                             *status};
        }
        pc_ += 2;
        return true;
    }
    if (!dbg_.attached) return false;
    dbg_.halt = Halt{HaltKind::BreakInstruction, pc_};
    stop_ = StopInfo{StopReason::Halted, "breakpoint instruction at " + where(pc_), pc_};
    return true;
}

void Cpu::record_fault(unsigned n, const std::string& cause, std::uint32_t frame) {
    FaultRecord r;
    r.exception = n;
    r.cause = cause;
    (void)mem_.peek(frame, r.stacked.data(), sizeof r.stacked);
    for (unsigned i = 0; i < 8; ++i) r.callee[i] = reg(UC_ARM_REG_R4 + static_cast<int>(i));
    r.frame = frame;
    r.exc_return = reg(UC_ARM_REG_LR);
    r.cfsr = scs_.cfsr();
    r.hfsr = scs_.hfsr();
    r.mmfar = scs_.mmfar();
    r.bfar = scs_.bfar();
    fault_record_ = r;
}

void Cpu::code_changed() {
    fold_common();
    std::fill(flash_index_.begin(), flash_index_.end(), -1);
    std::fill(quick_.begin(), quick_.end(), Quick{});
    std::fill(rom_index_.begin(), rom_index_.end(), -1);
    infos_.clear();
    prev_block_ = 0xFFFFFFFF;
    ff_.visits = {};
    clock_.attend_now();
    forget_all_code();
}

}  // namespace board
