// The board's memory map as the core sees it: flash, ROM and SRAM as plain
// memory, the bit-band aliases of SRAM and the peripheral region, and the
// device blocks served by their models.
//
// A device whose clock gate is not ready is left unmapped, so that an access
// to it is a precise bus fault, exactly like an access outside every region;
// stores to flash and ROM fault because those regions are mapped read-only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <unicorn/unicorn.h>

#include "core/clock.hpp"
#include "core/device.hpp"

namespace board {

namespace map {
inline constexpr std::uint32_t kFlashBase = 0x00000000, kFlashSize = 256 * 1024;
inline constexpr std::uint32_t kRomBase = 0x01000000, kRomSize = 64 * 1024;
inline constexpr std::uint32_t kSramBase = 0x20000000, kSramSize = 32 * 1024;
inline constexpr std::uint32_t kSramAlias = 0x22000000;
inline constexpr std::uint32_t kPeriphBase = 0x40000000, kPeriphSize = 0x100000;
inline constexpr std::uint32_t kPeriphAlias = 0x42000000, kAliasSize = 0x2000000;
inline constexpr std::uint32_t kScsBase = 0xE000E000, kScsSize = 0x1000;

// True when [address, address + size) lies inside the region [base, base +
// region_size). Computed in the "size <= end - start" form, so it holds for
// any operands: an address range from an image or from the firmware cannot
// wrap around the address space into a region.
constexpr bool within(std::uint32_t base, std::uint32_t region_size, std::uint64_t address, std::uint64_t size) {
    return address >= base && address - base <= region_size && size <= region_size - (address - base);
}

// The default memory map's execute-never regions: peripherals
// (0x40000000-0x5FFFFFFF), external devices and the system region
// (0xA0000000 up). A fetch there is a memory-management fault, whatever
// answers at the address.
constexpr bool execute_never(std::uint32_t address) {
    return (address >= 0x40000000u && address < 0x60000000u) || address >= 0xA0000000u;
}
}  // namespace map

// One register access by the core, as the access log records it.
struct IoAccess {
    Picos when;
    std::uint32_t address;
    std::uint32_t value;
    std::uint8_t size;
    bool write;
    std::string_view device;
};

class MemoryMap {
public:
    MemoryMap(Clock& clock, const ClockGates& gates);
    MemoryMap(const MemoryMap&) = delete;
    MemoryMap& operator=(const MemoryMap&) = delete;
    ~MemoryMap();

    // Registers a device block; gated blocks respond only while ready. A
    // block that lies inside one added before it is a window of that block
    // (SysTick inside the system control space): accesses to its range go
    // to its device.
    void add_device(std::uint32_t base, std::uint32_t size, Device& device, std::optional<Gate> gate);
    // A block of the part that the board does not model: left unmapped (an
    // access is a bus fault), named by describe_unmapped().
    void add_absent(std::uint32_t base, std::uint32_t size, std::string name) {
        absent_.push_back({base, size, std::move(name)});
    }
    // Why an access to an unmapped peripheral address faults, for the fault
    // report: "no model of USB0 at 0x40050000"; empty if the map knows nothing.
    [[nodiscard]] std::string describe_unmapped(std::uint32_t address) const;
    // Maps every region into the engine.
    void install(uc_engine* uc);
    // Maps or unmaps gated blocks after their clock gates changed (cheap when
    // nothing changed).
    void refresh_gates() {
        if (*generation_ != seen_generation_) remap_gates();
    }

    [[nodiscard]] std::span<std::uint8_t> flash() { return flash_; }
    [[nodiscard]] std::span<std::uint8_t> rom() { return rom_; }
    [[nodiscard]] std::span<std::uint8_t> sram() { return sram_; }
    // Host view of code memory for the block analysis; empty if not flash or ROM.
    [[nodiscard]] std::span<const std::uint8_t> code_at(std::uint32_t address, std::uint32_t size) const;
    // Reads memory as the core would, without side effects on devices.
    [[nodiscard]] bool peek(std::uint32_t address, void* out, std::size_t size) const;
    [[nodiscard]] static bool is_sram(std::uint64_t address, std::uint64_t size) {
        return map::within(map::kSramBase, map::kSramSize, address, size);
    }
    [[nodiscard]] static bool is_flash(std::uint64_t address, std::uint64_t size) {
        return map::within(map::kFlashBase, map::kFlashSize, address, size);
    }

    // Fast-forward bookkeeping: reads that cannot change before the next
    // event (each one makes the core's next block boundary look at it:
    // Clock::drop_cycle_bound()), and a counter bumped by anything else
    // (writes, unstable reads).
    [[nodiscard]] std::uint64_t stable_reads() const { return stable_reads_; }
    [[nodiscard]] std::uint64_t io_epoch() const { return io_epoch_; }
    [[nodiscard]] std::uint32_t last_read_address() const { return last_read_address_; }
    [[nodiscard]] std::uint32_t last_read_value() const { return last_read_value_; }
    // The last n stable reads (n at most kRecentReads): true when each
    // register would still read the value it did (no side effect: the device
    // is asked for the value a load would return).
    static constexpr std::uint64_t kRecentReads = 8;
    [[nodiscard]] bool recent_reads_unchanged(std::uint64_t n) const;
    // Until virtual time `until`, loads of the registers of the last n stable
    // reads return the values those reads returned (an event that changed
    // them has been run ahead of the core, which has not reached it yet).
    void hold_recent_reads(std::uint64_t n, Picos until);
    // The clock gates changed since the map last followed them.
    [[nodiscard]] bool gates_changed() const { return *generation_ != seen_generation_; }
    // An access to a gated block that is not mapped: if its gate is ready
    // at the access's time inside the running block (Clock::access_time()),
    // the block is mapped now and true returned (the access can be made).
    bool map_if_ready(std::uint32_t address, bool write);

    // An access that the core cannot fault precisely (a bit-band access to a
    // block that is not ready) is reported here; the core takes it as an
    // imprecise bus fault once the instruction has finished.
    struct LateFault {
        std::uint32_t address;
        bool write;
    };
    [[nodiscard]] std::optional<LateFault> take_late_fault();
    void set_late_fault_handler(std::function<void()> f) { on_late_fault_ = std::move(f); }

    // SRAM and the access bookkeeping; loading remaps the gated blocks
    // (after the clock control's state is loaded). Flash is the board's.
    void visit_state(StateVisitor& v);
    // A debugger's access, made as the bus would make it: flash, ROM, SRAM,
    // the bit-band aliases and the registers of device blocks that are
    // clocked. False for an address nothing answers (and for stores to flash
    // or ROM); the core never sees a fault from it.
    // What a device block reports about such an access (an offset it does
    // not serve) is the accessor's, not the firmware's: `by` names who made
    // it ("debugger"); empty for an access made for the firmware (a
    // semihosting call's).
    bool debug_read(std::uint32_t address, std::uint8_t* out, std::size_t size, std::string_view by = "debugger");
    bool debug_write(std::uint32_t address, const std::uint8_t* in, std::size_t size, std::string_view by = "debugger");
    // Programs flash as a flash loader would (false outside flash).
    bool program_flash(std::uint32_t address, std::span<const std::uint8_t> bytes);
    // The device blocks, for a debugger's memory map.
    struct DeviceRange {
        std::uint32_t base, size;
        std::string_view name;
    };
    [[nodiscard]] std::vector<DeviceRange> device_ranges() const;

    void enable_access_log(bool on) { log_enabled_ = on; }
    [[nodiscard]] const std::vector<IoAccess>& access_log() const { return log_; }

    // Device lookup for an address in the peripheral region or the SCS.
    struct Block {
        MemoryMap* owner;
        std::uint32_t base;
        std::uint32_t size;
        Device* device;
        std::optional<Gate> gate;
        bool mapped = false;
        std::vector<Block*> windows;  // blocks inside this one
        bool is_window = false;
    };

    std::uint32_t device_read(Block& b, std::uint32_t offset, unsigned size);
    void device_write(Block& b, std::uint32_t offset, std::uint32_t value, unsigned size);
    std::uint32_t alias_read(std::uint32_t region_base, std::uint32_t offset);
    void alias_write(std::uint32_t region_base, std::uint32_t offset, std::uint32_t value);

    // The core's register access under way, as its instruction made it
    // (a bit-band alias address for an alias access): the core works out
    // from it when in its block the access happens. Inactive between accesses.
    struct Access {
        std::uint32_t address = 0;
        bool write = false;
        bool active = false;
    };
    [[nodiscard]] const Access& current_access() const { return access_; }
    class AccessScope {
    public:
        AccessScope(MemoryMap& m, std::uint32_t address, bool write) : m_(m) { m_.access_ = {address, write, true}; }
        ~AccessScope() { m_.access_.active = false; }
        AccessScope(const AccessScope&) = delete;
        AccessScope& operator=(const AccessScope&) = delete;

    private:
        MemoryMap& m_;
    };

    // Device register accesses served without the engine's I/O dispatch
    // (see RamStores::DeviceAccess): the access at `address` made as the
    // engine's callbacks of its device block make it, if a mapped block of
    // the peripheral region or the private peripheral bus holds it; false
    // for any other address. Loads from flash, ROM and SRAM never come here:
    // the load helpers read them from the windows the core hands them
    // (RamStores::set_plain_windows()).
    static bool direct_read(void* map, std::uint32_t address, unsigned size, std::uint32_t& value);
    static bool direct_write(void* map, std::uint32_t address, unsigned size, std::uint32_t value);

    struct AliasContext {
        MemoryMap* owner;
        std::uint32_t region;
        std::uint32_t alias_base;
    };

private:
    struct Absent {
        std::uint32_t base, size;
        std::string name;
    };
    std::vector<Absent> absent_;

    Block* find_block(std::uint32_t address);
    // The device blocks by 1 KiB page (the engine's smallest mapping) of the
    // peripheral region and of the private peripheral bus, for the direct
    // accesses: a block whose base and size are whole pages.
    static constexpr std::uint32_t kDirectPage = 10, kDirectPages = 0x100000u >> kDirectPage;
    static constexpr std::uint32_t kPpbBase = 0xE0000000u;
    void index_direct();
    [[nodiscard]] Block* direct_block(std::uint32_t address) const {
        if (address - map::kPeriphBase < 0x100000u) return direct_[(address - map::kPeriphBase) >> kDirectPage];
        if (address - kPpbBase < 0x100000u) return direct_[kDirectPages + ((address - kPpbBase) >> kDirectPage)];
        return nullptr;
    }
    std::vector<Block*> direct_ = std::vector<Block*>(2 * kDirectPages, nullptr);
    bool debug_device(std::uint32_t address, std::uint8_t* data, std::size_t size, bool write, std::string_view by);
    static Block* window_at(Block& b, std::uint32_t offset);
    void remap_gates();
    void map_block(Block& b);
    void unmap_block(Block& b);
    // A device load's bookkeeping: a stable one joins the recent reads
    // fast-forward compares (and sends the next boundary the full way), any
    // other one moves the I/O epoch; the access log hears of both.
    void note_load(Block& b, std::uint32_t offset, std::uint32_t value, unsigned size, bool stable);

    Access access_;
    Clock& clock_;
    const ClockGates& gates_;
    const std::uint64_t* generation_;
    uc_engine* uc_ = nullptr;
    std::vector<std::uint8_t> flash_, rom_, sram_;
    std::vector<std::unique_ptr<Block>> blocks_;
    std::unique_ptr<AliasContext> sram_alias_, periph_alias_;
    std::uint64_t stable_reads_ = 0, io_epoch_ = 0, seen_generation_ = 0;
    std::uint32_t last_read_address_ = 0, last_read_value_ = 0;
    struct RecentRead {
        Block* block;  // nullptr: SRAM through its bit-band alias (only the core changes it)
        std::uint32_t offset;
        std::uint32_t value;
        unsigned size;
    };
    std::array<RecentRead, kRecentReads> recent_{};
    std::array<RecentRead, kRecentReads> held_{};
    std::uint64_t held_count_ = 0;
    Picos hold_until_ = 0;
    std::optional<LateFault> late_fault_;
    std::function<void()> on_late_fault_;
    bool log_enabled_ = false;
    std::vector<IoAccess> log_;
};

}  // namespace board
