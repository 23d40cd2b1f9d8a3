/*
 * Carries out a debugger's requests on the emulated board: registers, memory, flash, breakpoints,
 * watchpoints, monitor commands and the memory map. Points have two owners, the debugger (breaks_,
 * watches_) and the firmware's own FPB and DWT comparators (fw_breaks_, fw_watches_); the core
 * holds their union, so a point is taken off only when neither owner wants it. translate() turns
 * the emulator's stop reasons into the debugger's and uses those same sets to decide whose point
 * was hit. A reset goes through reset_board(), which puts the debugger's points back on the new
 * core.
 */
#include "gdb/board_target.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/dwt.hpp"
#include "core/fault_status.hpp"
#include "core/fpb.hpp"
#include "elf/symbolizer.hpp"
#include "elf/unwind.hpp"

namespace board::gdb {
namespace {

// Maps a debugger register number to Unicorn's identifier, or -1 when there is none. The pc,
// number 15, also gives -1 here, so read_register() and write_register() handle it before they
// call this.
int uc_register(unsigned n) {
    if (n <= 12) return UC_ARM_REG_R0 + static_cast<int>(n);
    switch (n) {
    case 13: return UC_ARM_REG_SP;
    case 14: return UC_ARM_REG_LR;
    case kXpsr: return UC_ARM_REG_XPSR;
    case kFpscr: return UC_ARM_REG_FPSCR;
    case kMsp: return UC_ARM_REG_MSP;
    case kPsp: return UC_ARM_REG_PSP;
    case kPrimask: return UC_ARM_REG_PRIMASK;
    case kBasepri: return UC_ARM_REG_BASEPRI;
    case kFaultmask: return UC_ARM_REG_FAULTMASK;
    case kControl: return UC_ARM_REG_CONTROL;
    default: break;
    }
    // Relies on Unicorn numbering its D registers consecutively, as the R0 to R12 case does for
    // the core registers.
    if (n >= kD0 && n < kD0 + 16) return UC_ARM_REG_D0 + static_cast<int>(n - kD0);
    return -1;
}

Cpu::WatchKind watch_kind(Target::Point p) {
    return p == Target::Point::WriteWatch  ? Cpu::WatchKind::Write
           : p == Target::Point::ReadWatch ? Cpu::WatchKind::Read
                                           : Cpu::WatchKind::Access;
}

std::string hex8(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

constexpr const char* kHelp =
    "monitor help    these lines\n"
    "monitor reset   core and devices as at power-up (flash kept), held at reset\n"
    "monitor reset halt, reset init   the same\n"
    "monitor reset run   the same, then the core runs (continue or interrupt to take it back)\n"
    "monitor halt    stops a core set running by the monitor\n"
    "monitor resume  the core runs while gdb waits (continue or interrupt to take it back)\n"
    "monitor arm semihosting enable   the firmware's semihosting calls served (as --semihosting)\n"
    "monitor time    virtual time and cycle count\n"
    "monitor fault   the fault status registers (CFSR, HFSR, MMFAR, BFAR) decoded\n"
    "monitor backtrace   the call stack through exception frames (for a debugger that stops at them)\n"
    "monitor sensor  the sensor's current sample and its registers 0x26, 0x27\n"
    "monitor snapshot  keep the board's state now (a snapshot by hand)\n"
    "monitor history   the snapshots kept, automatic and by hand\n"
    "monitor restore N back to snapshot N\n";

// The DWT comparators a watch of [address, address + length) takes: each
// matches an aligned power-of-two range of up to 2^kMaxMask bytes.
unsigned comparators_for(std::uint32_t address, std::uint32_t length) {
    // Greedy split: at each step take the largest aligned block that still fits. A watch of 6
    // bytes at 0x20000002 takes 2 bytes there, as that address is not a multiple of 4, then 4
    // bytes at 0x20000004: two comparators, provided kMaxMask allows blocks of 4 bytes.
    unsigned n = 0;
    std::uint64_t a = address;
    // In 64 bits, so that a range ending at the top of the address space has an end of 0x100000000
    // and not 0, which would skip the loop.
    const std::uint64_t end = std::uint64_t{address} + length;
    while (a < end) {
        unsigned k = 0;
        while (k < Dwt::kMaxMask && a % (std::uint64_t{1} << (k + 1)) == 0 && a + (std::uint64_t{1} << (k + 1)) <= end) ++k;
        a += std::uint64_t{1} << k;
        ++n;
    }
    return n;
}

// The call stack from the core's registers, unwound with the image's call
// frame information through exception frames, one line a frame.
std::string backtrace(Board& board) {
    const Cpu& cpu = board.cpu();
    Unwinder::Registers regs;
    for (unsigned i = 0; i < 13; ++i) regs.r[i] = cpu.reg(UC_ARM_REG_R0 + static_cast<int>(i));
    regs.r[13] = cpu.reg(UC_ARM_REG_SP);
    regs.r[14] = cpu.reg(UC_ARM_REG_LR);
    regs.r[15] = cpu.pc();
    regs.known.fill(true);
    const std::string& path = board.image().path();
    // The image is opened and its symbols are read again for each backtrace, so nothing here has
    // to be kept in step with the board.
    const Unwinder unwinder(path);
    const Symbolizer symbols(path);
    MemoryMap& memory = board.memory();
    // Limits the unwinder to SRAM, where the stacks are. A corrupt stack pointer then ends the
    // walk or leaves registers unknown instead of reading from other memory.
    const auto frames = unwinder.unwind(regs, [&memory](std::uint32_t a, std::uint32_t& w) {
        return MemoryMap::is_sram(a, 4) && memory.peek(a, &w, 4);
    });
    std::string out;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        // The marker goes before the frame that was interrupted, so it separates the handler's
        // lines above from the interrupted code below.
        if (f.interrupted) out += "<exception frame>\n";
        // A caller's pc is a return address: its line is the call's.
        const bool caller = i > 0 && !f.interrupted && f.pc > 0;
        std::string at = symbols.function_at(f.pc);
        // For a caller, pc - 1 falls inside the call instruction. Without it, a call that ends a
        // source line would be shown with the line after it. The function name and offset still
        // use the return address itself.
        const std::string line = symbols.line(caller ? f.pc - 1 : f.pc);
        if (at.empty()) at = "??";
        if (!line.empty()) at += " at " + line;
        char buf[48];
        std::snprintf(buf, sizeof buf, "#%u 0x%08x ", static_cast<unsigned>(i), f.pc);
        out += buf + at + "\n";
    }
    return out.empty() ? "no frames (the image has no call frame information)\n" : out;
}

}  // namespace

std::optional<std::string> BoardTarget::read_register(unsigned n) {
    Cpu& cpu = b().cpu();
    // The pc is taken from the Cpu object and not from the engine, as in write_register(), which
    // sets it through set_pc().
    if (n == 15) {
        const std::uint32_t pc = cpu.pc();
        return std::string(reinterpret_cast<const char*>(&pc), 4);
    }
    const int r = uc_register(n);
    if (r < 0) return std::nullopt;
    // Zeroed and wide enough for a D register. The reply takes its low bytes, which come first on
    // a little-endian host, so a 32-bit register gives its four bytes in target order.
    std::uint64_t v = 0;
    if (uc_reg_read(cpu.engine(), r, &v) != UC_ERR_OK) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(&v), register_info(n).bytes);
}

bool BoardTarget::write_register(unsigned n, std::string_view bytes) {
    // The number is checked before register_info() is asked about it, and the length before the
    // copy. A request refused here leaves the core and the history untouched.
    if (n >= kRegisterCount || bytes.size() != register_info(n).bytes) return false;
    Cpu& cpu = b().cpu();
    // The core and the history are told as soon as the request passes the check, so this happens
    // even if the engine then refuses the write.
    cpu.state_changed();
    history_.changed();
    std::uint64_t v = 0;
    std::memcpy(&v, bytes.data(), bytes.size());
    if (n == 15) {
        cpu.set_pc(static_cast<std::uint32_t>(v));
        return true;
    }
    const int r = uc_register(n);
    return r >= 0 && uc_reg_write(cpu.engine(), r, &v) == UC_ERR_OK;
}

bool BoardTarget::read_memory(std::uint32_t address, std::uint8_t* out, std::size_t size) {
    return b().memory().debug_read(address, out, size);
}

bool BoardTarget::write_memory(std::uint32_t address, const std::uint8_t* in, std::size_t size) {
    b().cpu().state_changed();
    history_.changed();
    return b().memory().debug_write(address, in, size);
}

bool BoardTarget::flash_erase(std::uint32_t address, std::uint32_t length) {
    // Compares length with the room left, because address + length could wrap: 0x400 + 0xFFFFFC00
    // is 0 in 32 bits and would look in range.
    if (address >= map::kFlashSize || length > map::kFlashSize - address) return false;
    // Erased flash reads as all ones, so erasing is done by programming 0xFF over the range.
    const std::vector<std::uint8_t> blank(length, 0xFF);
    history_.changed();
    return b().memory().program_flash(address, blank);
}

bool BoardTarget::flash_write(std::uint32_t address, std::string_view bytes) {
    history_.changed();
    return b().memory().program_flash(
        address, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Erasing and writing do not report the code change themselves; it is reported once here, when the
// debugger has finished a series of them.
void BoardTarget::flash_done() { b().cpu().code_changed(); }

// With limits_ set, the debugger gets no more hardware points than the comparators could hold. The
// limit checks come before any change, so a refused point leaves the tables and the core as they
// were.
bool BoardTarget::insert_point(Point type, std::uint32_t address, std::uint32_t length) {
    Cpu& cpu = b().cpu();
    if (limits_ && type == Point::Hardware) {
        // The FPB's instruction comparators match code below 0x20000000.
        if (address >= 0x20000000u) return false;
        unsigned used = 0;
        // The address being inserted is left out of the count, so setting the same breakpoint
        // again succeeds when all comparators are taken.
        for (const auto& [a, t] : breaks_) used += t == Point::Hardware && a != (address & ~1u) ? 1u : 0u;
        if (used >= Fpb::kCodeComparators) return false;
    }
    if (limits_ && type != Point::Software && type != Point::Hardware && length != 0 &&
        !watches_.contains({address, length, type})) {
        unsigned used = 0;
        // Counts comparators and not watches, since one unaligned watch can need several. A watch
        // already in the table skips this check, as it takes no new ones.
        for (const auto& [key, unused] : watches_) used += comparators_for(key.address, key.length);
        if (used + comparators_for(address, length) > Dwt::kComparators) return false;
    }
    if (type == Point::Software || type == Point::Hardware) {
        // Keyed by address without the Thumb bit, one entry per address. Inserting the other type
        // at the same address replaces the stored type, which is what translate() reports.
        breaks_[address & ~1u] = type;
        cpu.insert_breakpoint(address);
        return true;
    }
    // An empty range could match no access and is refused before it reaches the table.
    if (length == 0) return false;
    watches_[{address, length, type}] = true;
    cpu.insert_watchpoint(address, length, watch_kind(type));
    return true;
}

bool BoardTarget::remove_point(Point type, std::uint32_t address, std::uint32_t length) {
    Cpu& cpu = b().cpu();
    if (type == Point::Software || type == Point::Hardware) {
        breaks_.erase(address & ~1u);
        // One the firmware's comparators set too stays on the core.
        if (fw_breaks_.contains(address & ~1u)) return true;
        return cpu.remove_breakpoint(address);
    }
    watches_.erase({address, length, type});
    // Only an identical watch (same address, length and type) counts as shared with the firmware.
    // One that merely overlaps is a separate point on the core.
    if (fw_watches_.contains({address, length, type})) return true;
    return cpu.remove_watchpoint(address, length, watch_kind(type));
}

// Brings the core in line with what the firmware has programmed into its comparators. It collects
// the wanted points, compares them with those of the last call, and applies only the differences.
void BoardTarget::sync_firmware_points() {
    if (!attached_) return;
    Board& board = b();
    std::set<std::uint32_t> breaks;
    std::set<WatchKey> watches;
    auto block = [&board](const char* name) -> const Device* {
        try {
            return &board.device(name);
        } catch (const std::out_of_range&) {
            return nullptr;  // a board without it
        }
    };
    // dynamic_cast passes a null pointer through, so a board without the block simply contributes
    // no points.
    if (const auto* fpb = dynamic_cast<const Fpb*>(block("fpb")))
        for (const std::uint32_t a : fpb->breakpoints()) breaks.insert(a);
    if (const auto* dwt = dynamic_cast<const Dwt*>(block("dwt"))) {
        for (const Dwt::Point& p : dwt->points()) {
            switch (p.kind) {
            case Dwt::Point::Instruction: breaks.insert(p.address); break;
            case Dwt::Point::Read: watches.insert({p.address, p.length, Point::ReadWatch}); break;
            case Dwt::Point::Write: watches.insert({p.address, p.length, Point::WriteWatch}); break;
            case Dwt::Point::Access: watches.insert({p.address, p.length, Point::AccessWatch}); break;
            }
        }
    }
    // The usual case is that nothing has changed, and the core is then left alone.
    if (breaks == fw_breaks_ && watches == fw_watches_) return;
    Cpu& cpu = board.cpu();
    // A point leaves the core only if the firmware dropped it and the debugger does not hold it.
    // If the firmware moves a breakpoint from 0x100 to 0x200 while the debugger has one at 0x100,
    // the one at 0x100 stays and 0x200 is added.
    for (const std::uint32_t a : fw_breaks_)
        if (!breaks.contains(a) && !breaks_.contains(a)) cpu.remove_breakpoint(a);
    for (const WatchKey& k : fw_watches_)
        if (!watches.contains(k) && !watches_.contains(k)) cpu.remove_watchpoint(k.address, k.length, watch_kind(k.type));
    for (const std::uint32_t a : breaks)
        if (!fw_breaks_.contains(a) && !breaks_.contains(a)) cpu.insert_breakpoint(a);
    for (const WatchKey& k : watches)
        if (!fw_watches_.contains(k) && !watches_.contains(k)) cpu.insert_watchpoint(k.address, k.length, watch_kind(k.type));
    // Stored last, because the loops above need both the old and the new sets.
    fw_breaks_ = std::move(breaks);
    fw_watches_ = std::move(watches);
}

void BoardTarget::attach(bool on) {
    attached_ = on;
    b().cpu().set_debugger_attached(on);
    // Takes a first snapshot on attaching if there is none yet, so that the history has a state to
    // go back to.
    if (on && history_.entries().empty()) (void)history_.take(b(), false);
    if (!on) {
        // Takes the points off the core, then empties all four tables. Were the firmware's tables
        // kept, the next sync after attaching could find no difference and leave its points unset.
        b().cpu().clear_debug_points();
        breaks_.clear();
        watches_.clear();
        fw_breaks_.clear();
        fw_watches_.clear();
    }
}

// The debugger's own points and its attachment outlive the reset, while the history, the
// firmware's points and the lockup flag do not.
void BoardTarget::reset_board() {
    reset_();
    history_.clear();
    fw_breaks_.clear();  // the comparators are at reset, the core a new one
    fw_watches_.clear();
    locked_ = false;
    // Fetched after reset_() has run, because a reference taken before it would refer to the old
    // core.
    Cpu& cpu = b().cpu();
    cpu.set_debugger_attached(attached_);
    // The debugger still believes its points are set, so they are inserted again from the tables.
    // They passed the limit checks when first set and are not checked again.
    for (const auto& [address, type] : breaks_) cpu.insert_breakpoint(address);
    for (const auto& [key, unused] : watches_) cpu.insert_watchpoint(key.address, key.length, watch_kind(key.type));
    last_ = Stop{};
}

// Starts from a default Stop and fills in only what the reason calls for. Cases that just break
// report that default. Two cases also change state: a lockup sets locked_, and a reset request
// resets the board.
Stop BoardTarget::translate(const StopInfo& stop) {
    Stop s;
    switch (stop.reason) {
    case StopReason::Halted: {
        const Cpu::Halt& h = b().cpu().halt();
        switch (h.kind) {
        case Cpu::HaltKind::Breakpoint: {
            // One only the firmware's comparators set: a plain trap.
            const auto it = breaks_.find(h.address);
            // The debugger has no entry for this address, so naming a breakpoint kind would refer
            // to a point it never set.
            if (it == breaks_.end()) break;
            s.why = it->second == Point::Hardware ? Stop::HardwareBreak : Stop::SoftwareBreak;
            break;
        }
        case Cpu::HaltKind::Watchpoint: {
            const bool ours = std::any_of(watches_.begin(), watches_.end(), [&](const auto& w) {
                // The end is computed in 64 bits: a 4-byte watch at 0xFFFFFFFC ends at
                // 0x100000000, where a 32-bit sum would be 0 and match nothing.
                return h.address < std::uint64_t{w.first.address} + w.first.length && h.address >= w.first.address;
            });
            // Reported as a plain trap only when the hit lies outside the debugger's ranges and
            // the firmware has watches that can explain it.
            if (!ours && !fw_watches_.empty()) break;
            s.why = h.watch == Cpu::WatchKind::Write  ? Stop::Watch
                    : h.watch == Cpu::WatchKind::Read ? Stop::ReadWatch
                                                      : Stop::AccessWatch;
            s.data_address = h.address;
            break;
        }
        case Cpu::HaltKind::Fault: s.signal = fault_signal(h.cfsr_bits); break;
        default: break;
        }
        break;
    }
    case StopReason::Lockup: {
        // The fault that led to it names the signal; a lockup with no fault
        // status of its own is an abort, never a trap to step on from.
        locked_ = true;
        std::uint32_t cfsr = b().scs().cfsr();
        // The live status register and the recorded fault are combined, so the cause is still
        // found when only one of them holds the bits.
        if (const auto& rec = b().cpu().fault_record()) cfsr |= rec->cfsr;
        s.signal = fault_signal(cfsr);
        // fault_signal() gave the trap signal, so the status bits named no fault. Abort is
        // reported in its place.
        if (s.signal == kSigTrap) s.signal = kSigAbrt;
        break;
    }
    case StopReason::Exit:
        s.kind = Stop::Exited;
        s.exit_status = stop.exit_status;
        break;
    case StopReason::EndOfTime:
    // An emulator run that ended for good looks like a finished program to the debugger, with the
    // exit status left at its default.
    case StopReason::Interrupted: s.kind = Stop::Exited; break;
    case StopReason::Fault: s.signal = fault_signal(b().scs().cfsr()); break;
    case StopReason::ResetRequest:
        // reset_board() also clears last_, and the assignment below then stores the default Stop
        // that s still holds.
        reset_board();
        break;
    case StopReason::RomTrap:
    case StopReason::Breakpoint: break;
    }
    last_ = s;
    return s;
}

Target::MonitorReply BoardTarget::monitor(std::string_view raw) {
    // Words as a probe's launch configuration spells them: spaces between
    // and around them do not count.
    std::string command;
    // Rebuilds the command with single spaces, so that plain string comparisons suffice below: "
    // reset   halt " becomes "reset halt". Input of spaces alone becomes empty and shows the help.
    for (std::size_t i = 0; i < raw.size();) {
        while (i < raw.size() && raw[i] == ' ') ++i;
        std::size_t j = i;
        while (j < raw.size() && raw[j] != ' ') ++j;
        if (j > i) command += (command.empty() ? "" : " ") + std::string(raw.substr(i, j - i));
        i = j;
    }
    Board& board = b();
    if (command == "help" || command.empty()) return {kHelp};
    if (command == "reset" || command == "reset halt" || command == "reset init" || command == "reset run") {
        reset_board();
        const bool run = command == "reset run";
        // Only a request is recorded here; nothing in this function runs the core.
        run_request_ = run ? RunRequest::Run : RunRequest::Halt;
        // Calls b() again instead of using board, which was bound before the reset and may refer
        // to a board that has been replaced.
        return {"core and devices at power-up, " + std::string(run ? "running" : "held at reset") + ": pc " +
                hex8(b().cpu().pc()) + ", sp " + hex8(b().cpu().reg(UC_ARM_REG_SP)) + "\n"};
    }
    if (command == "halt") {
        run_request_ = RunRequest::Halt;
        return {"core halted: pc " + hex8(board.cpu().pc()) + "\n"};
    }
    if (command == "resume") {
        // A locked-up core can make no progress, so the request is refused. locked_ is set in
        // translate() and cleared in reset_board().
        if (locked_) return {"the core is locked up and cannot run; monitor reset brings it back\n", false};
        run_request_ = RunRequest::Run;
        return {"core running (continue or interrupt to take it back)\n"};
    }
    if (command == "arm semihosting enable") {
        // Refused both when no handler was given and when the handler reports failure; the empty
        // handler is tested first because calling it would throw.
        if (!semihosting_ || !semihosting_()) return {"semihosting cannot be turned on here\n", false};
        return {"semihosting enabled\n"};
    }
    if (command == "time") {
        const Cpu& cpu = board.cpu();
        const std::uint64_t cycles = cpu.executed_cycles();
        // The clock can lag behind the core, so the cycles executed since its last update are
        // added at the current cycle length. With the clock at 1000 cycles, the core at 1250 and
        // 12500 ps a cycle, 3125000 ps are added.
        const Picos now = board.clock().now() + (cycles - board.clock().cycles()) * board.clock().cycle_ps();
        char buf[160];
        std::snprintf(buf, sizeof buf, "virtual time %s s, %llu cycles, %llu instructions, clock %llu Hz\n",
                      format_time(now).c_str(), static_cast<unsigned long long>(cycles),
                      static_cast<unsigned long long>(cpu.executed_instructions()),
                      static_cast<unsigned long long>(board.sysctl().sysclk_hz()));
        return {buf};
    }
    if (command == "fault") return {describe(FaultStatus::of(board.scs()))};
    if (command == "backtrace" || command == "bt") return {backtrace(board)};
    if (command == "sensor") {
        const Altimeter& s = board.sensor();
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "sample (registers 0x01-0x05): %02X %02X %02X %02X %02X\n"
                      "0x26 (control 1): 0x%02X\n0x27 (control 2): 0x%02X\n",
                      s.reg(1), s.reg(2), s.reg(3), s.reg(4), s.reg(5), s.reg(0x26), s.reg(0x27));
        return {buf};
    }
    // Anything not matched so far is offered to the history commands. An empty reply means that
    // they did not recognise it either.
    if (std::string h = monitor_history(command); !h.empty()) return {h};
    return {"unknown monitor command '" + command + "'; monitor help lists them\n", false};
}

namespace {

struct MapRegion {
    const char* type;
    std::uint32_t start, length;
};

// The memory map: the blocks that share addresses as one region (gdb drops
// a map with overlapping regions).
std::vector<MapRegion> map_regions(Board& board) {
    using Region = MapRegion;
    // The SRAM alias is 32 times as large as the SRAM, since bit-banding gives each bit a word of
    // its own: 8 bits of 4 bytes for each byte.
    std::vector<Region> regions = {{"flash", map::kFlashBase, map::kFlashSize},
                                   {"rom", map::kRomBase, map::kRomSize},
                                   {"ram", map::kSramBase, map::kSramSize},
                                   {"ram", map::kSramAlias, map::kSramSize * 32},
                                   {"ram", map::kPeriphAlias, map::kAliasSize}};
    for (const auto& d : board.memory().device_ranges()) regions.push_back({"device", d.base, d.size});
    // The merging pass compares a region only with the last one kept, which is enough only when
    // starts ascend.
    std::sort(regions.begin(), regions.end(), [](const Region& l, const Region& r) { return l.start < r.start; });
    std::vector<Region> merged;
    for (const Region& r : regions) {
        // The difference of the starts cannot wrap after sorting, whereas start + length could.
        // Regions that merely touch have a difference equal to the length and stay separate.
        if (!merged.empty() && r.start - merged.back().start < merged.back().length) {
            Region& last = merged.back();
            const std::uint64_t end = std::max<std::uint64_t>(std::uint64_t{last.start} + last.length,
                                                              std::uint64_t{r.start} + r.length);
            // Extends the kept region to the further of the two ends. 0x1000 with length 0x1000
            // and 0x1800 with length 0x1000 become 0x1000 with length 0x1800; a region wholly
            // inside changes nothing.
            last.length = static_cast<std::uint32_t>(end - last.start);
            // A memory type wins over "device", so a device block inside RAM does not turn the
            // merged region into a device.
            if (std::string_view(last.type) == "device" && std::string_view(r.type) != "device") last.type = r.type;
            continue;
        }
        merged.push_back(r);
    }
    return merged;
}

}  // namespace

// Gives the merged regions access strings: flash and ROM without write, devices without execute,
// RAM with all three.
std::vector<Target::Region> BoardTarget::memory_regions() {
    std::vector<Region> out;
    for (const MapRegion& r : map_regions(b())) {
        const std::string_view t = r.type;
        out.push_back({r.start, r.length, t == "flash" || t == "rom" ? "rx" : t == "device" ? "rw" : "rwx"});
    }
    return out;
}

std::string BoardTarget::memory_map_xml() {
    std::string x = "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                    "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n";
    char buf[200];
    for (const MapRegion& r : map_regions(b())) {
        if (std::string_view(r.type) == "flash") {
            // The block size tells gdb the unit in which to erase, so its flash requests come in
            // whole blocks of 0x400 bytes.
            std::snprintf(buf, sizeof buf,
                          "<memory type=\"flash\" start=\"0x%x\" length=\"0x%x\"><property name=\"blocksize\">0x400</property></memory>\n",
                          r.start, r.length);
        } else {
            const std::string_view type = r.type;
            // The memory map format has no device type, so device ranges are announced as RAM,
            // which lets gdb read and write them.
            std::snprintf(buf, sizeof buf, "<memory type=\"%s\" start=\"0x%x\" length=\"0x%x\"/>\n",
                          type == "device" ? "ram" : r.type, r.start, r.length);
        }
        x += buf;
    }
    return x + "</memory-map>\n";
}

}  // namespace board::gdb
