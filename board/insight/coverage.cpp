/*
 * Counts how often instructions and conditional branches of the emulated program run, and reports
 * it by source line, function and branch as lcov text. LineTable turns an ELF image into sorted
 * address tables, one for the board's image and one for the ROM. While the core runs, ran() counts
 * blocks, and open_ keeps the latest until the next block's start or an exception's return address
 * tells which way its branch went. The skipped_ methods add loop turns that were passed over.
 * result() spreads block counts over instructions, lcov() maps those to lines, and figures() sums
 * up lcov()'s totals.
 */
#include "insight/coverage.hpp"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "core/thumb.hpp"
#include "trace/output_file.hpp"

namespace board::insight {

namespace {

// How many block starts skipped_turns() can look back on; a loop turn with more blocks than this
// is not matched.
constexpr std::size_t kRing = 1u << 16;

std::uint16_t half(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// A conditional branch at `address` (B<cond> T1 and T3, CBZ, CBNZ): its target.
std::optional<std::uint32_t> conditional_target(std::uint32_t address, std::uint16_t hw1, std::uint16_t hw2) {
    // In Thumb code the PC reads as the instruction's address plus 4, and branch offsets count
    // from there.
    const std::uint32_t pc = address + 4;
    // Conditions 0xE and 0xF are UDF and SVC in this encoding, not branches. 0xD1FE at 0x100 has
    // the offset -2 * 2 = -4, so its target is 0x104 - 4 = 0x100, itself.
    if ((hw1 & 0xF000) == 0xD000 && ((hw1 >> 8) & 0xF) < 0xE) {
        const auto imm = static_cast<std::int32_t>(static_cast<std::int8_t>(hw1 & 0xFF)) * 2;
        return pc + static_cast<std::uint32_t>(imm);
    }
    // The mask leaves out bit 11 (CBZ or CBNZ) and bit 9 (the offset's top bit). The offset is
    // unsigned, 0 to 126 bytes, so these branch forward.
    if ((hw1 & 0xF500) == 0xB100) {
        return pc + ((((hw1 >> 9) & 1u) << 6) | (((hw1 >> 3) & 0x1Fu) << 1));
    }
    if ((hw1 & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0x8000 && ((hw1 >> 6) & 0xF) < 0xE) {
        const std::uint32_t s = (hw1 >> 10) & 1u, j1 = (hw2 >> 13) & 1u, j2 = (hw2 >> 11) & 1u;
        // The offset is S:J2:J1:imm6:imm11:0, with J2 above J1 and neither combined with S as in
        // BL. A set S fills bits 21 to 31, and the unsigned sum then wraps to a lower address.
        std::uint32_t imm = s << 20 | j2 << 19 | j1 << 18 | (hw1 & 0x3Fu) << 12 | (hw2 & 0x7FFu) << 1;
        if (s) imm |= 0xFFE00000u;
        return pc + imm;
    }
    return std::nullopt;
}

struct ElfCloser {
    void operator()(Elf* e) const { elf_end(e); }
};
struct DwarfCloser {
    void operator()(Dwarf* d) const { dwarf_end(d); }
};

}  // namespace

// One image's line table, functions and conditional branches.
class LineTable {
public:
    struct Interval {
        std::uint32_t lo, hi;
        std::uint32_t line;  // index into lines
    };
    struct Line {
        std::string file;
        int number;
    };
    struct Function {
        std::uint32_t address;
        std::string name;  // as the symbol table has it (mangled)
    };
    std::vector<Interval> intervals;  // sorted, disjoint
    std::vector<Line> lines;
    std::vector<Function> functions;
    std::vector<std::uint32_t> branches;  // addresses of conditional branch instructions

    // Keeps a copy of its own, since libelf works on the buffer it is given and read_symbols()
    // keeps pointers into it. An empty or unreadable image leaves the tables empty, and line_of()
    // then gives -1.
    explicit LineTable(std::span<const std::uint8_t> image) : bytes_(image.begin(), image.end()) {
        if (bytes_.empty()) return;
        elf_version(EV_CURRENT);
        std::unique_ptr<Elf, ElfCloser> elf(elf_memory(reinterpret_cast<char*>(bytes_.data()), bytes_.size()));
        if (!elf) return;
        // Symbols come first: they fill code_, by which read_lines() decides what code the image
        // has. The other way round, every row would be dropped.
        read_symbols(elf.get());
        read_lines(elf.get());
    }

    // The line of `address`, or -1.
    [[nodiscard]] std::int64_t line_of(std::uint32_t address) const {
        // The interval before the first one that starts beyond the address is the sole candidate,
        // as they are disjoint. With [0x100, 0x104) and [0x108, 0x10A), 0x105 lands on the first,
        // is past its hi and gives -1.
        auto it = std::upper_bound(intervals.begin(), intervals.end(), address,
                                   [](std::uint32_t a, const Interval& i) { return a < i.lo; });
        if (it == intervals.begin()) return -1;
        --it;
        return address < it->hi ? static_cast<std::int64_t>(it->line) : -1;
    }

private:
    void read_lines(Elf* elf) {
        std::unique_ptr<Dwarf, DwarfCloser> dwarf(dwarf_begin_elf(elf, DWARF_C_READ, nullptr));
        if (!dwarf) return;
        // One index per file and line over all units, so a header's line used in many units is a
        // single entry in lines.
        std::map<std::pair<std::string, int>, std::uint32_t> ids;
        struct Row {
            std::uint32_t address;
            std::int64_t line;  // -1: none (line 0, or a sequence's end)
        };
        Dwarf_Off offset = 0, next = 0;
        std::size_t header = 0;
        std::vector<Interval> all;
        while (dwarf_nextcu(dwarf.get(), offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
            Dwarf_Die cu;
            const Dwarf_Off die = offset + header;
            // Moves on before the first `continue` below, or a unit that cannot be read would be
            // looked at forever.
            offset = next;
            if (dwarf_offdie(dwarf.get(), die, &cu) == nullptr) continue;
            std::string comp_dir;
            Dwarf_Attribute attr;
            if (const char* d = dwarf_formstring(dwarf_attr(&cu, DW_AT_comp_dir, &attr))) comp_dir = d;
            Dwarf_Lines* table = nullptr;
            std::size_t n = 0;
            if (dwarf_getsrclines(&cu, &table, &n) != 0) continue;
            std::vector<Row> rows;
            for (std::size_t i = 0; i < n; ++i) {
                Dwarf_Line* l = dwarf_onesrcline(table, i);
                Dwarf_Addr a = 0;
                int number = 0;
                bool end = false;
                if (l == nullptr || dwarf_lineaddr(l, &a) != 0) continue;
                (void)dwarf_lineno(l, &number);
                (void)dwarf_lineendsequence(l, &end);
                const char* file = dwarf_linesrc(l, nullptr, nullptr);
                std::int64_t id = -1;
                if (!end && number > 0 && file != nullptr) {
                    // Normalised so that a file has one name however a unit refers to it: in the
                    // directory /w/build, ../src/a.c becomes /w/src/a.c.
                    std::filesystem::path p(file);
                    if (p.is_relative() && !comp_dir.empty()) p = std::filesystem::path(comp_dir) / p;
                    auto [it, fresh] = ids.try_emplace({p.lexically_normal().string(), number},
                                                       static_cast<std::uint32_t>(lines.size()));
                    if (fresh) lines.push_back({it->first.first, number});
                    id = it->second;
                }
                rows.push_back({static_cast<std::uint32_t>(a), end ? -2 : id});
            }
            // Each row covers the code up to the next row of its sequence,
            // but only code the image has (rows of code the linker dropped
            // are at 0 and on from there).
            for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
                // A row with a negative line starts no interval, but its address still ends the
                // row before it. Of several rows at one address, just the last can cover code.
                if (rows[i].line < 0 || rows[i + 1].address <= rows[i].address) continue;
                const std::uint32_t end = placed_end(rows[i].address);
                if (end == 0) continue;
                all.push_back({rows[i].address, std::min(rows[i + 1].address, end), static_cast<std::uint32_t>(rows[i].line)});
            }
        }
        std::sort(all.begin(), all.end(), [](const Interval& a, const Interval& b) { return a.lo < b.lo; });
        for (const Interval& i : all) {
            if (!intervals.empty() && i.lo < intervals.back().hi) continue;  // overlaps: the first one stays
            intervals.push_back(i);
        }
    }

    // The end of the code section that holds `address`, 0 outside every one
    // (and at 0, where the dropped rows start).
    [[nodiscard]] std::uint32_t placed_end(std::uint32_t address) const {
        if (address == 0) return 0;
        for (const auto& [start, size] : code_) {
            if (address >= start && address - start < size) return start + size;
        }
        return 0;
    }

    void read_symbols(Elf* elf) {
        struct Mark {
            std::uint32_t address;
            bool data;
        };
        std::vector<Mark> marks;
        struct Code {
            std::uint32_t address, size;
            const std::uint8_t* bytes;
        };
        std::vector<Code> code;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // functions' (start, size)
        Elf_Scn* scn = nullptr;
        while ((scn = elf_nextscn(elf, scn)) != nullptr) {
            GElf_Shdr sh;
            if (gelf_getshdr(scn, &sh) == nullptr) continue;
            if (sh.sh_type == SHT_PROGBITS && (sh.sh_flags & SHF_EXECINSTR) && sh.sh_offset + sh.sh_size <= bytes_.size()) {
                code.push_back({static_cast<std::uint32_t>(sh.sh_addr), static_cast<std::uint32_t>(sh.sh_size),
                                bytes_.data() + sh.sh_offset});
            }
            if (sh.sh_type != SHT_SYMTAB) continue;
            Elf_Data* data = elf_getdata(scn, nullptr);
            if (data == nullptr || sh.sh_entsize == 0) continue;
            const std::size_t count = sh.sh_size / sh.sh_entsize;
            std::set<std::uint32_t> seen;
            for (std::size_t i = 0; i < count; ++i) {
                GElf_Sym sym;
                if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
                const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
                if (name == nullptr) continue;
                const auto value = static_cast<std::uint32_t>(sym.st_value);
                // Mapping symbols, also with a suffix as in "$d.12": from here on the section
                // holds Thumb code or data. The checks stop at the terminator, so a short name is
                // not read past its end.
                if (name[0] == '$' && (name[1] == 't' || name[1] == 'd') && (name[2] == '\0' || name[2] == '.')) {
                    marks.push_back({value, name[1] == 'd'});
                    continue;
                }
                if (GELF_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_size == 0 || name[0] == '\0') continue;
                // Bit 0 of a Thumb function's symbol is the mode flag and not part of the address:
                // 0x101 is a function at 0x100.
                const std::uint32_t start = value & ~1u;
                ranges.emplace_back(start, static_cast<std::uint32_t>(sym.st_size));
                // For aliases the first name in the table stands. Their ranges are collected all
                // the same, as the sizes may differ.
                if (seen.insert(start).second) functions.push_back({start, name});
            }
        }
        std::sort(functions.begin(), functions.end(), [](const Function& a, const Function& b) {
            return a.address < b.address;
        });
        std::sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.address < b.address; });
        std::sort(ranges.begin(), ranges.end());
        ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
        for (const Code& k : code) code_.emplace_back(k.address, k.size);
        // The conditional branches in every function's code (its data, as
        // the mapping symbols mark it, left out).
        auto is_data = [&](std::uint32_t a) {
            auto it = std::upper_bound(marks.begin(), marks.end(), a,
                                       [](std::uint32_t x, const Mark& m) { return x < m.address; });
            return it != marks.begin() && std::prev(it)->data;
        };
        // A set, because ranges can overlap: a branch is listed once, in address order.
        std::set<std::uint32_t> found;
        for (const auto& [start, size] : ranges) {
            const Code* c = nullptr;
            for (const Code& k : code) {
                if (start >= k.address && start - k.address < k.size) c = &k;
            }
            if (c == nullptr) continue;
            const std::uint32_t end = std::min(start + size, c->address + c->size);
            for (std::uint32_t a = start; a + 2 <= end;) {
                // Literal pools are stepped over by halfwords. Decoded as instructions they could
                // pass for branches or, taken as wide, shift the decoding of the code after them.
                if (is_data(a)) {
                    a += 2;
                    continue;
                }
                const std::uint16_t hw1 = half(c->bytes + (a - c->address));
                const bool wide = is_wide(hw1);
                if (wide && a + 4 > end) break;
                const std::uint16_t hw2 = wide ? half(c->bytes + (a + 2 - c->address)) : 0;
                if (conditional_target(a, hw1, wide ? hw2 : 0)) found.insert(a);
                a += wide ? 4 : 2;
            }
        }
        branches.assign(found.begin(), found.end());
    }

    std::vector<std::uint8_t> bytes_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> code_;  // code sections: (start, size)
};

// The index tables have one slot per halfword, the size of the smallest Thumb instruction, with -1
// for no block yet. An image file that cannot be opened reads as no bytes and gives an empty
// table.
Coverage::Coverage(Board& board, std::span<const std::uint8_t> rom_elf)
    : board_(&board), flash_index_(map::kFlashSize / 2, -1), rom_index_(map::kRomSize / 2, -1), ring_(kRing) {
    std::ifstream in(board_->image().path(), std::ios::binary);
    const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The order matters to lcov(): an address that both images have belongs to the first table,
    // the board's.
    tables_.push_back(std::make_unique<LineTable>(image));
    tables_.push_back(std::make_unique<LineTable>(rom_elf));
    board_->cpu().set_block_counter(this);
}

// The core calls back into this object, so it is unhooked before the object goes; the board must
// outlive it.
Coverage::~Coverage() { board_->cpu().set_block_counter(nullptr); }

// The counts are kept and go on growing with the new board. open_ is dropped, because the last
// block on the old board has no successor on the new one.
void Coverage::move_to(Board& board) {
    board_->cpu().set_block_counter(nullptr);
    board_ = &board;
    open_ = -1;
    board_->cpu().set_block_counter(this);
}

std::int32_t Coverage::make(std::uint32_t address, std::uint32_t size) {
    Block b;
    b.start = address;
    b.end = address + size;
    std::vector<std::uint8_t> code(size);
    // Code that cannot be read leaves insns empty: the block is still counted but adds to no
    // instruction.
    if (uc_mem_read(board_->cpu().engine(), address, code.data(), size) != UC_ERR_OK) code.clear();
    std::uint32_t last = address;
    for (std::uint32_t off = 0; off + 2 <= code.size();) {
        const std::uint16_t hw1 = half(code.data() + off);
        const std::uint32_t n = is_wide(hw1) ? 4 : 2;
        b.insns.push_back(address + off);
        last = off;
        off += n;
    }
    if (!b.insns.empty()) {
        const std::uint16_t hw1 = half(code.data() + last);
        const bool wide = is_wide(hw1);
        const std::uint16_t hw2 = wide && last + 4 <= code.size() ? half(code.data() + last + 2) : 0;
        if (auto t = conditional_target(address + last, hw1, hw2)) {
            b.conditional = true;
            b.target = *t;
            b.fall = address + last + (wide ? 4 : 2);
        }
    }
    blocks_.push_back(std::move(b));
    return static_cast<std::int32_t>(blocks_.size() - 1);
}

std::int32_t Coverage::lookup(std::uint32_t address, std::uint32_t size) {
    std::int32_t* slot = nullptr;
    if (address < map::kFlashSize) slot = &flash_index_[address / 2];
    else if (address >= map::kRomBase && address - map::kRomBase < map::kRomSize) slot = &rom_index_[(address - map::kRomBase) / 2];
    // The slot keeps the first block seen at this start. One with the same start and another size
    // goes into other_, keyed by both: 0x100 with size 6 gives 0x600000100.
    if (slot != nullptr && *slot >= 0 && blocks_[static_cast<std::size_t>(*slot)].end == address + size) return *slot;
    if (slot != nullptr && *slot < 0) return *slot = make(address, size);
    // Another block at the same start, or code outside flash and ROM (taken
    // as it was when first run).
    const std::uint64_t key = address | static_cast<std::uint64_t>(size) << 32;
    auto it = other_.find(key);
    if (it != other_.end()) return it->second;
    const std::int32_t id = make(address, size);
    other_.emplace(key, id);
    return id;
}

void Coverage::follow(Block& b, std::uint32_t next, std::uint64_t times) {
    if (!b.conditional) return;
    if (next == b.target) b.taken += times;
    else if (next == b.fall) b.not_taken += times;
}

// A block's start also answers for the block before it: the address settles the branch of open_.
// lookup() has to come before the reference is taken, since it may grow blocks_ and move its
// elements.
void Coverage::ran(std::uint32_t address, std::uint32_t size) {
    const std::int32_t id = lookup(address, size);
    Block& b = blocks_[static_cast<std::size_t>(id)];
    ++b.count;
    if (open_ >= 0) follow(blocks_[static_cast<std::size_t>(open_)], address, 1);
    open_ = id;
    ring_[ring_count_++ % kRing] = Turn{id, board_->clock().cycles()};
}

// Adds `turns` more loop turns like the one that ended at turn_end. With blocks begun at cycles
// 80, 100, 110 and 120, a turn of 20 cycles ending at 120 is made of those at 100 and 110. The
// early return also keeps `from` from wrapping below zero.
void Coverage::skipped_turns(std::uint64_t turns, std::uint64_t turn_cycles, std::uint64_t turn_end) {
    if (turns == 0 || turn_cycles == 0 || turn_cycles > turn_end) return;
    const std::uint64_t from = turn_end - turn_cycles;
    // The turn: the newest blocks that began in [from, turn_end), the first
    // of them exactly at `from`.
    std::uint64_t first = ring_count_;
    while (first > 0 && ring_count_ - first < kRing && ring_[(first - 1) % kRing].cycle >= from) --first;
    std::uint64_t last = ring_count_;
    while (last > first && ring_[(last - 1) % kRing].cycle >= turn_end) --last;
    // No remembered block began right where the turn did, so its blocks are not known for certain:
    // nothing is added and the miss is counted.
    if (first == last || ring_[first % kRing].cycle != from) {
        ++unmatched_;
        return;
    }
    for (std::uint64_t i = first; i < last; ++i) {
        Block& b = blocks_[static_cast<std::size_t>(ring_[i % kRing].block)];
        b.count += turns;
        // After the turn's last block comes its first again, which settles the branch that closes
        // the loop.
        const std::uint64_t succ = i + 1 < last ? i + 1 : first;
        follow(b, blocks_[static_cast<std::size_t>(ring_[succ % kRing].block)].start, turns);
    }
}

// For a loop of a single block: it is its own successor, so its own start serves as the next
// address.
void Coverage::skipped_block(std::uint32_t address, std::uint32_t size, std::uint64_t turns) {
    Block& b = blocks_[static_cast<std::size_t>(lookup(address, size))];
    b.count += turns;
    follow(b, address, turns);
}

void Coverage::exception_entry(unsigned number, std::uint32_t return_address) {
    if (open_ < 0) return;
    Block& b = blocks_[static_cast<std::size_t>(open_)];
    // The handler's first block is not where this block's branch went, so ran() must not find it
    // open.
    open_ = -1;
    // A fault returns to the instruction that faulted: that one and those
    // after it did not run; an interrupt taken inside a block (after a
    // store that pended it) returns to the next one.
    const bool fault = number >= 3 && number <= 6;
    // A return address inside the block means it was cut short. An interrupt that returns to
    // b.start is no such case, for the block ran whole and branched back to itself; after a fault
    // there, not even the first instruction ran.
    if ((return_address > b.start || (fault && return_address == b.start)) && return_address < b.end) {
        // Takes back the count ran() gave at the start and files this run under the address where
        // it stopped, so that result() counts just the instructions before it.
        --b.count;
        ++partial_[{static_cast<std::int32_t>(&b - blocks_.data()), return_address}];
        return;
    }
    // The block ran to its end, and the return address is where it was going next.
    follow(b, return_address, 1);
}

struct Coverage::Result {
    std::unordered_map<std::uint32_t, std::uint64_t> insns;  // executions by address
    std::unordered_map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> outcomes;  // by branch address
};

Coverage::Result Coverage::result() const {
    Result r;
    // The block that ran last went on to where the core stands now.
    std::uint64_t last_taken = 0, last_not_taken = 0;
    // Kept beside the block and not added to it, because ran() may settle the same branch later
    // and it would count twice.
    if (open_ >= 0) {
        const Block& b = blocks_[static_cast<std::size_t>(open_)];
        const std::uint32_t pc = board_->cpu().pc();
        if (b.conditional && pc == b.target) last_taken = 1;
        else if (b.conditional && pc == b.fall) last_not_taken = 1;
    }
    for (const Block& b : blocks_) {
        if (b.count > 0) {
            // Blocks can overlap, so an instruction gets the sum: 3 runs of 0x100 to 0x108 and 2
            // of 0x104 to 0x108 make 5 for the one at 0x104.
            for (const std::uint32_t a : b.insns) r.insns[a] += b.count;
        }
        const bool open = &b - blocks_.data() == open_;
        const std::uint64_t taken = b.taken + (open ? last_taken : 0);
        const std::uint64_t not_taken = b.not_taken + (open ? last_not_taken : 0);
        if (b.conditional && (taken | not_taken) != 0) {
            auto& o = r.outcomes[b.insns.back()];
            o.first += taken;
            o.second += not_taken;
        }
    }
    for (const auto& [key, times] : partial_) {
        for (const std::uint32_t a : blocks_[static_cast<std::size_t>(key.first)].insns) {
            // insns is in ascending order, so the first address at or past the stop ends the walk.
            if (a >= key.second) break;
            r.insns[a] += times;
        }
    }
    return r;
}

// Works out the whole result anew on each call, which is costly when asked for many addresses.
std::uint64_t Coverage::executions(std::uint32_t address) const {
    const Result r = result();
    auto it = r.insns.find(address);
    return it == r.insns.end() ? 0 : it->second;
}

namespace {

struct FileRecord {
    std::map<int, std::uint64_t> lines;
    std::map<std::string, std::pair<int, std::uint64_t>> functions;  // name -> (line, hits)
    // line -> branch address -> (executed, taken, not taken)
    std::map<int, std::map<std::uint64_t, std::tuple<bool, std::uint64_t, std::uint64_t>>> branches;
};

}  // namespace

std::string Coverage::lcov(const std::string& test_name) const {
    const Result r = result();
    std::map<std::string, FileRecord> files;
    auto count_of = [&r](std::uint32_t a) -> std::uint64_t {
        auto it = r.insns.find(a);
        return it == r.insns.end() ? 0 : it->second;
    };
    for (std::size_t t = 0; t < tables_.size(); ++t) {
        const LineTable& table = *tables_[t];
        for (const auto& i : table.intervals) {
            const auto& l = table.lines[i.line];
            // Lines with code are entered at zero first, so that those that did not run are in the
            // report too.
            files[l.file].lines.try_emplace(l.number, 0);
        }
        // Lines by the instructions that ran in them (in the first image
        // whose line table has the address).
        for (const auto& [a, n] : r.insns) {
            const std::int64_t id = table.line_of(a);
            if (id < 0) continue;
            bool earlier = false;
            for (std::size_t u = 0; u < t; ++u) earlier = earlier || tables_[u]->line_of(a) >= 0;
            if (earlier) continue;
            const auto& l = table.lines[static_cast<std::size_t>(id)];
            auto& c = files[l.file].lines[l.number];
            // A line counts as often as its busiest instruction ran; a sum would turn 3
            // instructions run 5 times into 15.
            c = std::max(c, n);
        }
        for (const auto& f : table.functions) {
            const std::int64_t id = table.line_of(f.address);
            if (id < 0) continue;
            const auto& l = table.lines[static_cast<std::size_t>(id)];
            auto [it, fresh] = files[l.file].functions.try_emplace(f.name, l.number, 0);
            // The count of its first instruction stands for the function's calls. Functions of the
            // same name in one file share an entry and add up.
            it->second.second += count_of(f.address);
        }
        for (const std::uint32_t a : table.branches) {
            const std::int64_t id = table.line_of(a);
            if (id < 0) continue;
            const auto& l = table.lines[static_cast<std::size_t>(id)];
            std::uint64_t taken = 0, not_taken = 0;
            if (auto it = r.outcomes.find(a); it != r.outcomes.end()) std::tie(taken, not_taken) = it->second;
            // The image's number in the upper half keeps equal addresses of the two images apart.
            // Branches that did not run are entered as well, so they count as found.
            files[l.file].branches[l.number][a + (static_cast<std::uint64_t>(t) << 32)] = {count_of(a) > 0, taken, not_taken};
        }
    }
    std::ostringstream out;
    for (const auto& [file, rec] : files) {
        out << "TN:" << test_name << "\nSF:" << file << '\n';
        std::vector<std::pair<int, std::string>> fns;
        for (const auto& [name, v] : rec.functions) fns.emplace_back(v.first, name);
        std::sort(fns.begin(), fns.end());
        std::size_t fn_hit = 0;
        for (const auto& [line, name] : fns) out << "FN:" << line << ',' << name << '\n';
        for (const auto& [line, name] : fns) {
            const std::uint64_t hits = rec.functions.at(name).second;
            fn_hit += hits > 0 ? 1 : 0;
            out << "FNDA:" << hits << ',' << name << '\n';
        }
        out << "FNF:" << fns.size() << "\nFNH:" << fn_hit << '\n';
        std::size_t br_found = 0, br_hit = 0;
        for (const auto& [line, list] : rec.branches) {
            unsigned block = 0;
            for (const auto& [a, v] : list) {
                const auto& [executed, taken, not_taken] = v;
                for (int which = 0; which < 2; ++which) {
                    const std::uint64_t n = which == 0 ? taken : not_taken;
                    out << "BRDA:" << line << ',' << block << ',' << which << ',';
                    // A '-' says the branch was not reached, a 0 that it ran but did not go this
                    // way. A branch taken 4 times out of 4 gives 4 and 0: two outcomes found, one
                    // hit.
                    if (executed) out << n;
                    else out << '-';
                    out << '\n';
                    ++br_found;
                    br_hit += n > 0 ? 1 : 0;
                }
                ++block;
            }
        }
        out << "BRF:" << br_found << "\nBRH:" << br_hit << '\n';
        std::size_t hit = 0;
        for (const auto& [line, n] : rec.lines) {
            out << "DA:" << line << ',' << n << '\n';
            hit += n > 0 ? 1 : 0;
        }
        out << "LF:" << rec.lines.size() << "\nLH:" << hit << "\nend_of_record\n";
    }
    return out.str();
}

void Coverage::write(const std::string& path, const std::string& test_name) const {
    OutputFile f(path, "coverage");
    f.write(lcov(test_name));
    f.close();
}

CoverageFigures Coverage::figures() const {
    CoverageFigures c;
    // Reading the totals back from the report keeps the figures equal to it; they are summed over
    // its files.
    std::istringstream in(lcov());
    std::string line;
    auto value = [&line](std::size_t skip) { return std::stoull(line.substr(skip)); };
    while (std::getline(in, line)) {
        if (line.rfind("LF:", 0) == 0) c.lines_found += value(3);
        else if (line.rfind("LH:", 0) == 0) c.lines_hit += value(3);
        else if (line.rfind("FNF:", 0) == 0) c.functions_found += value(4);
        else if (line.rfind("FNH:", 0) == 0) c.functions_hit += value(4);
        else if (line.rfind("BRF:", 0) == 0) c.branches_found += value(4);
        else if (line.rfind("BRH:", 0) == 0) c.branches_hit += value(4);
    }
    return c;
}

}  // namespace board::insight
