/*
 * Connects the Unicorn engine to the board's memory buffers and device models. The engine reads
 * flash, ROM and SRAM straight from host vectors, while register and bit-band accesses arrive
 * through callbacks, or through the direct path, and end in device_read and device_write. Those
 * two route an access to a nested window if there is one, call the model, and keep the counters
 * and recent-read ring that fast-forward relies on. Devices are added first, install then maps
 * them, and later gate changes map or unmap individual blocks. Debugger accesses reuse the same
 * device path but open no AccessScope.
 */
#include "core/memory.hpp"

#include <cstdio>

#include "core/store_path.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace board {
namespace {

// Turns an engine error code into an exception, so a failed map or unmap ends the operation before
// a caller can record the block's new state.
void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(e));
}

// The engine passes an offset from the start of the mapping, so the block's base is added back to
// publish the full address. The scope stays open for the whole device call, which lets code
// reached from the model see the access through current_access().
std::uint64_t block_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
    auto* b = static_cast<MemoryMap::Block*>(user);
    const MemoryMap::AccessScope scope(*b->owner, b->base + static_cast<std::uint32_t>(offset), false);
    return b->owner->device_read(*b, static_cast<std::uint32_t>(offset), size);
}
void block_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
    auto* b = static_cast<MemoryMap::Block*>(user);
    const MemoryMap::AccessScope scope(*b->owner, b->base + static_cast<std::uint32_t>(offset), true);
    b->owner->device_write(*b, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(value), size);
}

// The access size is ignored because an alias word stands for one bit, and the result is 0 or 1.
// The scope is given the alias address itself, not the address of the register behind it.
std::uint64_t alias_read_cb(uc_engine*, std::uint64_t offset, unsigned, void* user) {
    auto* a = static_cast<MemoryMap::AliasContext*>(user);
    const MemoryMap::AccessScope scope(*a->owner, a->alias_base + static_cast<std::uint32_t>(offset), false);
    return a->owner->alias_read(a->region, static_cast<std::uint32_t>(offset));
}
void alias_write_cb(uc_engine*, std::uint64_t offset, unsigned, std::uint64_t value, void* user) {
    auto* a = static_cast<MemoryMap::AliasContext*>(user);
    const MemoryMap::AccessScope scope(*a->owner, a->alias_base + static_cast<std::uint32_t>(offset), true);
    a->owner->alias_write(a->region, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(value));
}

}  // namespace

// Keeps a pointer to the gate generation counter, so checking for gate changes is a single
// comparison. Both the clock and the gates must therefore outlive the map. Flash starts as 0xFF,
// the erased state; ROM and SRAM start as zero.
MemoryMap::MemoryMap(Clock& clock, const ClockGates& gates)
    : clock_(clock), gates_(gates), generation_(&gates.gate_generation()), flash_(map::kFlashSize, 0xFF), rom_(map::kRomSize, 0), sram_(map::kSramSize, 0) {}

MemoryMap::~MemoryMap() = default;

std::string MemoryMap::describe_unmapped(std::uint32_t address) const {
    for (const Absent& a : absent_) {
        // Subtracting only after the lower bound is checked avoids computing base + size, which
        // could wrap at the top of the address space. The text then gives the block's base, not
        // the address that was accessed.
        if (address < a.base || address - a.base >= a.size) continue;
        char buf[32];
        std::snprintf(buf, sizeof buf, " at 0x%08X", static_cast<unsigned>(a.base));
        return "no model of " + a.name + buf;
    }
    return {};
}

// Order of calls matters: only blocks added earlier are searched for one that encloses the new
// block, so the enclosing block must be added first. Blocks are held by unique_ptr because
// windows, the page table and the engine callbacks keep raw pointers to them, which must survive
// growth of blocks_.
void MemoryMap::add_device(std::uint32_t base, std::uint32_t size, Device& device, std::optional<Gate> gate) {
    auto block = std::make_unique<Block>(Block{this, base, size, &device, gate, false, {}, false});
    for (auto& b : blocks_) {
        // Windows are not considered as parents, so nesting is one level deep: a block inside a
        // window is attached to the outer block instead.
        if (!b->is_window && map::within(b->base, b->size, base, size)) {
            block->is_window = true;
            b->windows.push_back(block.get());
            break;
        }
    }
    blocks_.push_back(std::move(block));
    index_direct();
}

// Rebuilds the page table from scratch after each addition. A block at 0xE000E000 of size 0x1000
// fills four entries from kDirectPages + (0xE000 >> 10) = 1024 + 56 = 1080. Blocks not made of
// whole pages are left out, since one entry can name just one block; their accesses take the
// engine's callbacks.
void MemoryMap::index_direct() {
    std::fill(direct_.begin(), direct_.end(), nullptr);
    constexpr std::uint32_t page = 1u << kDirectPage;
    for (const auto& b : blocks_) {
        if (b->is_window || b->base % page != 0 || b->size % page != 0) continue;
        // The counter is 64 bits wide so that a block ending at the top of the 32-bit address
        // space still ends the loop.
        for (std::uint64_t a = b->base; a < std::uint64_t{b->base} + b->size; a += page) {
            const auto address = static_cast<std::uint32_t>(a);
            // Unsigned subtraction makes this a two-sided test: an address below the region wraps
            // to a large number and fails.
            if (address - map::kPeriphBase < 0x100000u) {
                direct_[(address - map::kPeriphBase) >> kDirectPage] = b.get();
            } else if (address - kPpbBase < 0x100000u) {
                direct_[kDirectPages + ((address - kPpbBase) >> kDirectPage)] = b.get();
            }
        }
    }
}

// A false result leaves value untouched and means that nothing was accessed. The mapped flag is
// tested on each call because the table also lists blocks whose gates are off, and those must not
// answer here.
bool MemoryMap::direct_read(void* map, std::uint32_t address, unsigned size, std::uint32_t& value) {
    auto& m = *static_cast<MemoryMap*>(map);
    Block* b = m.direct_block(address);
    if (b == nullptr || !b->mapped) return false;
    const AccessScope scope(m, address, false);
    value = m.device_read(*b, address - b->base, size);
    return true;
}

bool MemoryMap::direct_write(void* map, std::uint32_t address, unsigned size, std::uint32_t value) {
    auto& m = *static_cast<MemoryMap*>(map);
    Block* b = m.direct_block(address);
    if (b == nullptr || !b->mapped) return false;
    const AccessScope scope(m, address, true);
    m.device_write(*b, address - b->base, value, size);
    return true;
}

// The block's own address is the callbacks' user pointer. The flag is set only after the engine
// has accepted the mapping, because check throws otherwise.
void MemoryMap::map_block(Block& b) {
    engine_mappings_changed();
    check(uc_mmio_map(uc_, b.base, b.size, block_read, &b, block_write, &b), "map device");
    b.mapped = true;
}

void MemoryMap::unmap_block(Block& b) {
    engine_mappings_changed();
    check(uc_mem_unmap(uc_, b.base, b.size), "unmap device");
    engine_mappings_changed();
    b.mapped = false;
}

// Must run after the devices are added, as later additions are not mapped by it when they have no
// gate. The engine uses the host buffers in place, so flash_, rom_ and sram_ must not be resized
// or reallocated from here on.
void MemoryMap::install(uc_engine* uc) {
    uc_ = uc;
    engine_mappings_changed();
    check(uc_mem_map_ptr(uc, map::kFlashBase, map::kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash");
    check(uc_mem_map_ptr(uc, map::kRomBase, map::kRomSize, UC_PROT_READ | UC_PROT_EXEC, rom_.data()), "map ROM");
    check(uc_mem_map_ptr(uc, map::kSramBase, map::kSramSize, UC_PROT_ALL, sram_.data()), "map SRAM");
    // The contexts are members because the engine keeps their raw pointers as callback data for as
    // long as the alias regions are mapped.
    sram_alias_ = std::make_unique<AliasContext>(AliasContext{this, map::kSramBase, map::kSramAlias});
    periph_alias_ = std::make_unique<AliasContext>(AliasContext{this, map::kPeriphBase, map::kPeriphAlias});
    // Each SRAM byte takes eight alias words of four bytes, hence the factor of 32: 32 KiB of SRAM
    // gives a 1 MiB alias.
    check(uc_mmio_map(uc, map::kSramAlias, map::kSramSize * 32, alias_read_cb, sram_alias_.get(), alias_write_cb,
                      sram_alias_.get()),
          "map SRAM bit-band alias");
    check(uc_mmio_map(uc, map::kPeriphAlias, map::kAliasSize, alias_read_cb, periph_alias_.get(), alias_write_cb,
                      periph_alias_.get()),
          "map peripheral bit-band alias");
    seen_generation_ = gates_.gate_generation();
    for (auto& b : blocks_) {
        // A window gets no mapping of its own, since its range is already covered by the enclosing
        // block and a second mapping would overlap it.
        if (b->is_window) continue;
        if (!b->gate || gates_.peripheral_ready(*b->gate)) map_block(*b);
    }
}

// Brings the mappings in line with the gates. Ungated blocks keep the mapping install gave them,
// and blocks already in the right state are skipped, so repeated calls are harmless. It needs the
// engine handle, so install must have run.
void MemoryMap::remap_gates() {
    seen_generation_ = *generation_;
    for (auto& b : blocks_) {
        if (!b->gate || b->is_window) continue;
        const bool ready = gates_.peripheral_ready(*b->gate);
        if (ready && !b->mapped) {
            map_block(*b);
        } else if (!ready && b->mapped) {
            unmap_block(*b);
        }
    }
}

// Returns false when there is nothing to map: no block there, already mapped, ungated, or no
// engine yet. The seen generation is left alone, so a later refresh still visits the other gated
// blocks and finds this one already mapped.
bool MemoryMap::map_if_ready(std::uint32_t address, bool write) {
    Block* b = find_block(address);
    if (b == nullptr || b->mapped || !b->gate || uc_ == nullptr) return false;
    // Opened before the gate is asked, because readiness is judged at the time of this access and
    // that time is worked out from current_access().
    const AccessScope scope(*this, address, write);
    if (!gates_.peripheral_ready(*b->gate)) return false;
    map_block(*b);
    return true;
}

// Returns the outer block even when it is not mapped, so callers must test mapped themselves;
// map_if_ready depends on finding the unmapped ones. Windows are skipped and are resolved later by
// window_at.
MemoryMap::Block* MemoryMap::find_block(std::uint32_t address) {
    for (auto& b : blocks_) {
        if (!b->is_window && address >= b->base && address - b->base < b->size) return b.get();
    }
    return nullptr;
}

MemoryMap::Block* MemoryMap::window_at(Block& b, std::uint32_t offset) {
    const std::uint32_t address = b.base + offset;
    for (Block* w : b.windows)
        if (address >= w->base && address - w->base < w->size) return w;
    return nullptr;
}

[[gnu::always_inline]] inline void MemoryMap::note_load(Block& b, std::uint32_t offset, std::uint32_t value,
                                                        unsigned size, bool stable) {
    if (stable) {
        // The slot is the running count modulo kRecentReads, so the ninth stable read overwrites
        // the first. The count itself is never wrapped, which lets readers tell how many entries
        // are valid.
        recent_[stable_reads_ % kRecentReads] = RecentRead{&b, offset, value, size};
        ++stable_reads_;
        clock_.drop_cycle_bound();
        last_read_address_ = b.base + offset;
        last_read_value_ = value;
    } else {
        ++io_epoch_;
    }
    if (log_enabled_) log_.push_back({clock_.now(), b.base + offset, value, static_cast<std::uint8_t>(size), false, b.device->name()});
}

// Tries three sources in order: a value held for fast-forward, a plain register word, then the
// model's read(). All three end in note_load, so the bookkeeping sees a load whichever way it was
// served.
std::uint32_t MemoryMap::device_read(Block& b, std::uint32_t offset, unsigned size) {
    if (!b.windows.empty()) {
        // The offset is rebased to the window: with a block at 0xE000E000 and a window at
        // 0xE000E010, offset 0x14 becomes 0x04. Windows have none of their own, so this recursion
        // goes one level.
        if (Block* w = window_at(b, offset)) return device_read(*w, b.base + offset - w->base, size);
    }
    // The hold ends exactly at hold_until_, as the comparison is strict. Block, offset and size
    // must all match, so a byte load of a register that was held as a word goes to the device.
    if (hold_until_ > clock_.now()) {
        for (std::uint64_t i = 0; i < held_count_; ++i) {
            const RecentRead& h = held_[i];
            if (h.block == &b && h.offset == offset && h.size == size) {
                const std::uint32_t v = h.value;
                // Recorded as a stable read like the original one. This writes to recent_, not
                // held_, so the held set stays intact while it is being served.
                note_load(b, offset, v, size, true);
                return v;
            }
        }
    }
    // A plain register's load reads its word: what Device::read() returns
    // for it, with no callback to run and nothing to report.
    if (const Device::PlainLoad& p = b.device->plain_load(offset); p.plain()) {
        const std::uint32_t word = b.device->plain_word(p, offset);
        // A narrow load is masked to its byte lanes and shifted down to bit 0. A byte load at
        // offset 6 shifts by (6 & 3) * 8 = 16, so the word 0x11223344 gives 0x22.
        const std::uint32_t v = size >= 4 ? word : (word & lane_mask(offset, size)) >> ((offset & 3u) * 8);
        // (a model may answer differently for a load within the word)
        note_load(b, offset, v, size, (offset & 3u) == 0 ? p.stable : b.device->read_is_stable(offset));
        return v;
    }
    // A load the model reports (an unknown register, a misuse) is one the
    // firmware must be seen to make on every turn: not stable.
    const auto reports = [&b] { return b.device->log().total() + b.device->log().others(); };
    // The count is taken before the read because the read itself may add a report; a difference
    // afterwards marks the load as unstable.
    const std::uint64_t before = reports();
    const std::uint32_t v = b.device->read(offset, size);
    note_load(b, offset, v, size, reports() == before && b.device->read_is_stable(offset));
    return v;
}

void MemoryMap::device_write(Block& b, std::uint32_t offset, std::uint32_t value, unsigned size) {
    if (!b.windows.empty()) {
        if (Block* w = window_at(b, offset)) return device_write(*w, b.base + offset - w->base, value, size);
    }
    // The epoch moves for a store whatever its value, so rewriting a register with the same
    // contents still counts as activity.
    ++io_epoch_;
    if (log_enabled_) log_.push_back({clock_.now(), b.base + offset, value, static_cast<std::uint8_t>(size), true, b.device->name()});
    b.device->write(offset, value, size);
    // A clock gate turned off by this store: the map follows at the next block boundary.
    if (*generation_ != seen_generation_) clock_.attend_now();
}

// Works out which bit an alias offset names. Offset 0x64 is 100: byte 100 / 32 = 3, bit (100 % 32)
// / 4 = 1. For a peripheral that is bit 3 * 8 + 1 = 25 of the word at region + 0.
std::uint32_t MemoryMap::alias_read(std::uint32_t region, std::uint32_t offset) {
    const std::uint32_t byte_off = offset / 32;
    const unsigned bit = (offset % 32) / 4;
    if (region == map::kSramBase) {
        // The null block takes a place in the ring so that the entries keep step with
        // stable_reads_; later comparisons and holds skip it. The last-read address and value are
        // not updated here.
        recent_[stable_reads_ % kRecentReads] = RecentRead{nullptr, 0, 0, 0};
        ++stable_reads_;
        clock_.drop_cycle_bound();
        return (sram_[byte_off] >> bit) & 1u;
    }
    const std::uint32_t addr = region + (byte_off & ~3u);
    const unsigned word_bit = (byte_off & 3u) * 8 + bit;
    Block* b = find_block(addr);
    if (b == nullptr || !b->mapped) {
        // The alias region is always mapped, so the engine raises no fault of its own for a
        // gated-off target. The fault records the word address of the register, not the alias
        // address, and the load yields 0 meanwhile.
        late_fault_ = LateFault{addr, false};
        if (on_late_fault_) on_late_fault_();
        return 0;
    }
    return (device_read(*b, addr - b->base, 4) >> word_bit) & 1u;
}

// Splits the offset as alias_read does. Only bit 0 of the value counts, so storing 2 clears the
// target bit.
void MemoryMap::alias_write(std::uint32_t region, std::uint32_t offset, std::uint32_t value) {
    const std::uint32_t byte_off = offset / 32;
    const unsigned bit = (offset % 32) / 4;
    if (region == map::kSramBase) {
        ++io_epoch_;
        auto& byte = sram_[byte_off];
        // Changes the host byte directly; the engine maps this same buffer, so the core's next
        // ordinary load sees the new bit.
        byte = static_cast<std::uint8_t>((value & 1u) ? (byte | (1u << bit)) : (byte & ~(1u << bit)));
        return;
    }
    const std::uint32_t addr = region + (byte_off & ~3u);
    const unsigned word_bit = (byte_off & 3u) * 8 + bit;
    Block* b = find_block(addr);
    if (b == nullptr || !b->mapped) {
        late_fault_ = LateFault{addr, true};
        if (on_late_fault_) on_late_fault_();
        return;
    }
    // The bus performs a read-modify-write of the containing word.
    std::uint32_t word = b->device->read(addr - b->base, 4);
    word = (value & 1u) ? (word | (1u << word_bit)) : (word & ~(1u << word_bit));
    // The model receives a full 32-bit store in which the other 31 bits carry the values just
    // read, and it goes through device_write so that the epoch and the log account for it.
    device_write(*b, addr - b->base, word, 4);
}

bool MemoryMap::recent_reads_unchanged(std::uint64_t n) const {
    // Older entries have been overwritten and earlier ones never existed, so a request for more
    // than the ring holds is answered as changed. With ten stable reads and n = 3, entries 7, 8
    // and 9 are checked, in slots 7, 0 and 1. For n = 0 the answer is true.
    if (n > kRecentReads || n > stable_reads_) return false;
    for (std::uint64_t i = stable_reads_ - n; i < stable_reads_; ++i) {
        const RecentRead& r = recent_[i % kRecentReads];
        if (r.block == nullptr) continue;
        if (!r.block->mapped) return false;
        Device& d = *r.block->device;
        // The model is asked for the whole aligned word, and the recorded size and offset then
        // select the same lanes that the original load returned, so that like is compared with
        // like.
        const std::uint32_t aligned = r.offset & ~3u;
        std::uint32_t v = 0;
        if (const Device::PlainLoad& p = d.plain_load(aligned); p.plain()) {
            const std::uint32_t word = d.plain_word(p, aligned);
            v = r.size >= 4 ? word : (word & lane_mask(r.offset, r.size)) >> ((r.offset & 3u) * 8);
        } else if (d.find_register(aligned) != nullptr) {
            const std::uint32_t word = d.peek_reg(aligned);
            v = r.size >= 4 ? word : (word & lane_mask(r.offset, r.size)) >> ((r.offset & 3u) * 8);
        }
        if (v != r.value) return false;
    }
    return true;
}

// Copies the entries out of the ring, because loads made during the hold keep writing to recent_.
// A new call replaces the previous hold completely.
void MemoryMap::hold_recent_reads(std::uint64_t n, Picos until) {
    held_count_ = 0;
    // The minimum keeps the unsigned subtraction from wrapping when fewer than n stable reads have
    // been made.
    for (std::uint64_t i = stable_reads_ - std::min(n, stable_reads_); i < stable_reads_ && held_count_ < kRecentReads; ++i) {
        const RecentRead& r = recent_[i % kRecentReads];
        if (r.block != nullptr) held_[held_count_++] = r;
    }
    hold_until_ = until;
}

// Hands over the pending fault and clears it, so each one is taken once. There is a single slot: a
// second fault before this call replaces the first.
std::optional<MemoryMap::LateFault> MemoryMap::take_late_fault() {
    auto f = late_fault_;
    late_fault_.reset();
    return f;
}

// The span points into the live buffer, not a copy. The whole range must lie in one region, and
// flash needs no base subtracted because it starts at address 0.
std::span<const std::uint8_t> MemoryMap::code_at(std::uint32_t address, std::uint32_t size) const {
    if (map::within(map::kFlashBase, map::kFlashSize, address, size)) return {flash_.data() + address, size};
    if (map::within(map::kRomBase, map::kRomSize, address, size)) {
        return {rom_.data() + (address - map::kRomBase), size};
    }
    return {};
}

bool MemoryMap::peek(std::uint32_t address, void* out, std::size_t size) const {
    auto from = [&](const std::vector<std::uint8_t>& v, std::uint32_t base) {
        // The range is tested before anything is copied, so out is left unwritten when no region
        // holds all of it.
        if (!map::within(base, static_cast<std::uint32_t>(v.size()), address, size)) return false;
        std::memcpy(out, v.data() + (address - base), size);
        return true;
    };
    return from(flash_, map::kFlashBase) || from(rom_, map::kRomBase) || from(sram_, map::kSramBase);
}

}  // namespace board

namespace board {

// Performs real device accesses: reads can have the model's side effects and move the same
// counters as the firmware's. The whole range must fit in one mapped block, and a gated-off block
// is refused here rather than faulting.
bool MemoryMap::debug_device(std::uint32_t address, std::uint8_t* data, std::size_t size, bool write,
                             std::string_view by) {
    Block* b = find_block(address);
    if (b == nullptr || !b->mapped || !map::within(b->base, b->size, address, size)) return false;
    const std::uint32_t offset = address - b->base;
    // The block and the windows inside it: whichever serves the access
    // reports it as the accessor's.
    std::vector<std::unique_ptr<DeviceLog::Attribution>> attributed;
    if (!by.empty()) {
        // The attributions are kept in the vector until the function returns, so they cover the
        // accesses made below.
        attributed.push_back(std::make_unique<DeviceLog::Attribution>(b->device->log(), by));
        for (Block* w : b->windows) attributed.push_back(std::make_unique<DeviceLog::Attribution>(w->device->log(), by));
    }
    // A lone byte, halfword or word at its alignment is one access of that
    // size; anything else is made of aligned word accesses.
    if ((size == 1 || size == 2 || size == 4) && offset % size == 0) {
        std::uint32_t v = 0;
        if (write) {
            std::memcpy(&v, data, size);
            device_write(*b, offset, v, static_cast<unsigned>(size));
        } else {
            v = device_read(*b, offset, static_cast<unsigned>(size));
            std::memcpy(data, &v, size);
        }
        return true;
    }
    // A store that covers part of a word is refused, because nothing here supplies the word's
    // remaining bytes.
    if (write && (offset % 4 != 0 || size % 4 != 0)) return false;
    // Starts at the word containing the first byte. Four bytes at offset 6 take words 4 and 8:
    // bytes 6 and 7 come from the first, 8 and 9 from the second, and the test on a drops the
    // rest.
    for (std::uint32_t word = offset & ~3u; word < offset + size; word += 4) {
        if (write) {
            std::uint32_t v = 0;
            std::memcpy(&v, data + (word - offset), 4);
            device_write(*b, word, v, 4);
            continue;
        }
        const std::uint32_t v = device_read(*b, word, 4);
        for (unsigned i = 0; i < 4; ++i) {
            const std::uint32_t a = word + i;
            if (a >= offset && a < offset + size) data[a - offset] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }
    return true;
}

bool MemoryMap::debug_read(std::uint32_t address, std::uint8_t* out, std::size_t size, std::string_view by) {
    if (size == 0) return true;
    // Bounds the size by the largest region served, so that the narrowing of the index to 32 bits
    // in the loops below loses nothing.
    if (size > map::kAliasSize) return false;
    if (peek(address, out, size)) return true;
    auto in = [&](std::uint32_t base, std::uint32_t length) { return map::within(base, length, address, size); };
    if (in(map::kSramAlias, map::kSramSize * 32)) {
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint32_t off = address + static_cast<std::uint32_t>(i) - map::kSramAlias;
            // Shows each alias word in little-endian form: its first byte holds the bit and the
            // other three read as 0. SRAM is looked at directly, so the stable-read count does not
            // move.
            out[i] = (off % 4 == 0) ? static_cast<std::uint8_t>((sram_[off / 32] >> ((off % 32) / 4)) & 1u) : 0;
        }
        return true;
    }
    if (in(map::kPeriphAlias, map::kAliasSize)) {
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint32_t off = address + static_cast<std::uint32_t>(i) - map::kPeriphAlias;
            const std::uint32_t byte_off = off / 32;
            const std::uint32_t target = map::kPeriphBase + (byte_off & ~3u);
            std::uint8_t word[4] = {};
            if (!debug_device(target, word, 4, false, by)) return false;
            // For address 0x42000064 the offset is 0x64, so the target is 0x40000000 and the bit
            // is 3 * 8 + 1 = 25.
            const unsigned bit = (byte_off & 3u) * 8 + (off % 32) / 4;
            std::uint32_t v = 0;
            std::memcpy(&v, word, 4);
            out[i] = (off % 4 == 0) ? static_cast<std::uint8_t>((v >> bit) & 1u) : 0;
        }
        return true;
    }
    return debug_device(address, out, size, false, by);
}

bool MemoryMap::debug_write(std::uint32_t address, const std::uint8_t* in, std::size_t size, std::string_view by) {
    if (size == 0) return true;
    if (size > map::kAliasSize) return false;
    if (is_sram(address, size)) {
        // Through the engine, so that code it had translated from there is dropped.
        if (uc_ != nullptr) return uc_mem_write(uc_, address, in, size) == UC_ERR_OK;
        std::memcpy(sram_.data() + (address - map::kSramBase), in, size);
        return true;
    }
    const bool sram_alias = map::within(map::kSramAlias, map::kSramSize * 32, address, size);
    const bool periph_alias = map::within(map::kPeriphAlias, map::kAliasSize, address, size);
    if (sram_alias || periph_alias) {
        // Whole alias words only: each one is a bit.
        if (address % 4 != 0 || size % 4 != 0) return false;
        const std::uint32_t region = sram_alias ? map::kSramBase : map::kPeriphBase;
        const std::uint32_t alias = sram_alias ? map::kSramAlias : map::kPeriphAlias;
        for (std::size_t i = 0; i < size; i += 4) {
            const std::uint32_t off = address + static_cast<std::uint32_t>(i) - alias;
            if (!sram_alias) {
                std::uint8_t probe[4];
                // Makes sure that a mapped block answers before alias_write runs, since
                // alias_write would otherwise record a late fault and call the handler for the
                // core. If a probe fails partway, the bits before it have already been written.
                if (!debug_device(region + ((off / 32) & ~3u), probe, 4, false, by)) return false;
            }
            // Only the low byte of each four-byte group matters, and of that only bit 0.
            alias_write(region, off, in[i] & 1u);
        }
        return true;
    }
    // debug_device takes one mutable pointer for both directions, so the caller's const bytes are
    // copied first.
    std::vector<std::uint8_t> copy(in, in + size);
    return debug_device(address, copy.data(), size, true, by);
}

// Writes the host buffer directly, so the read-only protection that applies to the core's stores
// does not stand in the way. The range is checked as a whole, and nothing is written if part of it
// lies outside flash.
bool MemoryMap::program_flash(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    if (!is_flash(address, bytes.size())) return false;
    std::memcpy(flash_.data() + address, bytes.data(), bytes.size());
    return true;
}

// Lists blocks in the order they were added, whether mapped or not. Windows appear as entries of
// their own, so ranges in the result can overlap.
std::vector<MemoryMap::DeviceRange> MemoryMap::device_ranges() const {
    std::vector<DeviceRange> out;
    for (const auto& b : blocks_) out.push_back({b->base, b->size, b->device->name()});
    return out;
}

}  // namespace board
