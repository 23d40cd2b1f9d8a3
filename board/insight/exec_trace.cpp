/*
 * Turns the core's block and instruction events into timed trace lines. block() takes the clock as
 * the base and must come before the instructions of that block; record() then places each
 * instruction by adding up the costs of those before it. Instructions the engine leaves out are
 * put in by fill_to(), so they pass through record() as well. Each record goes to the file if its
 * time is in range and to the ring if there is one, and line() makes the text for both.
 */
#include "insight/exec_trace.hpp"

#include <capstone/capstone.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/thumb.hpp"

namespace board::insight {

// Capstone for the Cortex-M's Thumb-2 instruction set.
class Disassembler {
public:
    Disassembler() {
        if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &handle_) != CS_ERR_OK) {
            throw std::runtime_error("capstone: cannot open a Thumb disassembler");
        }
    }
    Disassembler(const Disassembler&) = delete;
    Disassembler& operator=(const Disassembler&) = delete;
    ~Disassembler() { cs_close(&handle_); }

    [[nodiscard]] std::string text(const std::uint8_t* code, std::size_t size, std::uint32_t address) const {
        cs_insn* insn = nullptr;
        const std::size_t n = cs_disasm(handle_, code, size, address, 1, &insn);
        std::string s = "(undecodable)";
        if (n > 0) {
            s = insn[0].mnemonic;
            // An instruction without operands gets no trailing space.
            if (insn[0].op_str[0] != '\0') s += std::string(" ") + insn[0].op_str;
        }
        // The text has been copied into `s` by now, so Capstone's array can go.
        if (insn != nullptr) cs_free(insn, n);
        return s;
    }

private:
    csh handle_ = 0;
};

ExecTrace::ExecTrace(Cpu& cpu, FunctionMap& functions, std::vector<const Symbolizer*> lines, const std::string& path,
                     Picos from, Picos to, std::size_t last)
    : cpu_(&cpu), functions_(functions), lines_(std::move(lines)), dis_(std::make_unique<Disassembler>()), from_(from),
      to_(to), ring_size_(last) {
    // With an empty path there is no file, and only the ring is kept.
    if (!path.empty()) {
        file_ = std::make_unique<OutputFile>(path, "execution trace");
        file_->write("# time_s\tcycle\tpc\tfunction\tencoding\tinstruction\tsource\n");
    }
    ring_.reserve(ring_size_);
}

// Defined here because the header only declares Disassembler, and unique_ptr needs the complete
// type to delete it.
ExecTrace::~ExecTrace() = default;

// Outside flash and ROM the reference is to scratch_, which the next such call overwrites, so a
// caller must take what it needs before calling again. References into the cache stay valid as it
// grows.
const ExecTrace::Insn& ExecTrace::insn(std::uint32_t address, std::uint32_t size) const {
    // Only flash and ROM are cached; code elsewhere can be rewritten between two runs of one
    // address, so it is read again each time.
    const bool fixed = address < map::kFlashSize || (address >= map::kRomBase && address - map::kRomBase < map::kRomSize);
    const std::uint64_t key = address | static_cast<std::uint64_t>(size) << 32;
    if (fixed) {
        if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    }
    std::uint8_t code[4] = {};
    const std::uint32_t n = size <= 4 ? size : 4;
    Insn in;
    if (uc_mem_read(cpu_->engine(), address, code, n) == UC_ERR_OK) {
        char buf[16];
        // Halfwords are little-endian: the bytes 00 BF give bf00.
        const auto hw0 = static_cast<unsigned>(code[0] | code[1] << 8);
        if (n == 4) {
            std::snprintf(buf, sizeof buf, "%04x %04x", hw0, static_cast<unsigned>(code[2] | code[3] << 8));
        } else {
            std::snprintf(buf, sizeof buf, "%04x", hw0);
        }
        in.encoding = buf;
        in.text = dis_->text(code, n, address);
        // Analysed as a block of one instruction, which gives its own cycles; unreadable code
        // keeps the default cost of 1.
        in.cost = analyse_block(address, std::span<const std::uint8_t>(code, n)).cycles;
    } else {
        in.encoding = "?";
        in.text = "(unreadable)";
    }
    for (const Symbolizer* s : lines_) {
        // The first symbolizer that knows a line for the address wins.
        if (!in.source.empty()) break;
        in.source = s->line(address);
    }
    if (!fixed) {
        scratch_ = std::move(in);
        return scratch_;
    }
    return cache_.emplace(key, std::move(in)).first->second;
}

void ExecTrace::fill_to(std::uint32_t address) {
    // Instructions of an IT block whose condition failed run as no-ops but
    // the engine does not report them: they are the gap up to the next one.
    while (next_ < address && next_ < block_end_) {
        std::uint8_t hw[2] = {};
        if (uc_mem_read(cpu_->engine(), next_, hw, 2) != UC_ERR_OK) break;
        const std::uint32_t size = is_wide(static_cast<std::uint16_t>(hw[0] | hw[1] << 8)) ? 4 : 2;
        // record() moves next_ past this instruction, which is what ends the loop.
        record(next_, size, true);
    }
}

void ExecTrace::block(std::uint32_t address, std::uint32_t size) {
    // No later instruction shows a gap at the end of a block, so it is filled when the next block
    // starts. This must come before the base below changes, or those records would get the new
    // block's time. After interrupted() block_end_ equals next_, so nothing is filled.
    if (block_started_) fill_to(block_end_);
    block_started_ = false;
    next_ = address;
    block_end_ = address + size;
    block_cycles_ = cpu_->clock().cycles();
    block_time_ = cpu_->clock().now();
    offset_ = 0;
}

void ExecTrace::instruction(std::uint32_t address, std::uint32_t size) {
    if (address > next_ && address < block_end_) fill_to(address);
    block_started_ = true;
    record(address, size, false);
}

void ExecTrace::record(std::uint32_t address, std::uint32_t size, bool condition_failed) {
    next_ = address + size;
    const Insn& in = insn(address, size);
    // The cycle is the one the instruction starts at, as its cost is added only afterwards: in a
    // block from cycle 1000 with costs 1, 2 and 1, the records say 1000, 1001 and 1003.
    const Record r{address, size, condition_failed, block_cycles_ + offset_,
                   block_time_ + cpu_->clock().cycles_to_ps(offset_)};
    offset_ += in.cost;
    if (file_ && r.time >= from_ && r.time < to_) {
        file_->write(line(r));
        ++written_;
    }
    if (ring_size_ > 0) {
        if (ring_.size() < ring_size_) {
            ring_.push_back(r);
        } else {
            // Once the ring is full, ring_next_ is the oldest record and the next to be
            // overwritten.
            ring_[ring_next_] = r;
            ring_next_ = (ring_next_ + 1) % ring_size_;
        }
        ++ring_total_;
    }
}

std::string ExecTrace::line(const Record& r) const {
    const Insn& in = insn(r.address, r.size);
    char head[64];
    std::snprintf(head, sizeof head, "%s\t%llu\t0x%08X\t", format_time(r.time).c_str(),
                  static_cast<unsigned long long>(r.cycle), r.address);
    return head + functions_.symbolize(r.address) + '\t' + in.encoding + '\t' + in.text +
           (r.condition_failed ? " (condition failed)\t" : "\t") + in.source + '\n';
}

void ExecTrace::skipped(std::uint64_t cycles, const char* why) {
    const Picos now = cpu_->clock().now();
    // The clock already stands at the end of the skip, so its start is worked out backwards; a
    // skip that only partly overlaps the range is noted too.
    if (file_ && now >= from_ && now - cpu_->clock().cycles_to_ps(cycles) < to_) {
        file_->write("# " + format_time(now) + "\t" + std::to_string(cycles) + " cycles " + why + "\n");
    }
    block_cycles_ = cpu_->clock().cycles();
    block_time_ = now;
}

void ExecTrace::note(const std::string& what) {
    const Picos now = cpu_->clock().now();
    if (file_ && now >= from_ && now < to_) file_->write("# " + format_time(now) + "\t" + what + "\n");
}

void ExecTrace::finish() {
    if (file_) file_->close();
}

void ExecTrace::print_last(std::FILE* out, const std::string& why) const {
    if (ring_size_ == 0) return;
    std::fprintf(out, "norvale-sim: the last %zu instructions before %s:\n", ring_.size(), why.c_str());
    // Starts at the oldest record. With room for 3 and 5 recorded, the slots hold the 4th, 5th and
    // 3rd and ring_next_ is 2, so they print as 3rd, 4th, 5th.
    const std::size_t start = ring_.size() < ring_size_ ? 0 : ring_next_;
    for (std::size_t i = 0; i < ring_.size(); ++i) {
        const std::string l = line(ring_[(start + i) % ring_.size()]);
        std::fputs(("  " + l).c_str(), out);
    }
}

}  // namespace board::insight
