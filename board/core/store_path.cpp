// The engine's store path for the version of libunicorn this board is built
// on (Debian 12's 2.0.1).
//
// In that version every store to RAM takes the engine's slow path: its
// cpu_physical_memory_is_clean() always answers true, so each writable TLB
// entry keeps TLB_NOTDIRTY and every store goes through notdirty_write(),
// which calls page_collection_lock() (a malloc'd GTree of the pages and
// translation blocks the store touches, each page "locked"), then
// tb_invalidate_phys_page_fast(), then page_collection_unlock() (the tree
// freed). Page locks are compiled out of this single-threaded engine, and
// the collection is read only on the precise self-modifying-code path
// (TARGET_HAS_PRECISE_SMC), which the ARM target does not have: there the
// collection is passed along and never looked at. The invalidation of
// translated code that a store overwrites is done by
// tb_invalidate_phys_page_fast() itself and is untouched.
//
// So for ARM an empty collection stands in for the real one: this
// executable defines page_collection_lock_arm() and
// page_collection_unlock_arm(), which the library calls through its PLT, and
// while the library is the version checked at start-up they hand out one
// static empty collection and free nothing. For any other version (or when
// the library does not export the functions) every call goes on to the
// library's own functions.
//
// A store to RAM that holds no translated code needs none of that: the
// library's own notdirty_write() would clear TLB_NOTDIRTY on the first one
// (tlb_set_dirty()) if its dirty tracking were not stubbed. So, for the
// board's SRAM only, this executable also stands in for
// tlb_set_page_with_attrs_arm() (called through the PLT by the ARM TLB fill):
// after the library's own, it clears TLB_NOTDIRTY of the entry it made with
// the library's tlb_set_dirty_arm(), and stores to the page run on the
// translated code's fast path. The moment code is first translated from a
// page of that RAM the library calls tlb_protect_code_arm() (also through the
// PLT, also stood in for): from then on that engine's RAM entries keep
// TLB_NOTDIRTY, its TLB is flushed there and then (before the new block
// runs), and every store to the RAM again goes through the library's code
// invalidation, exactly as without the fast path. The same holds while a
// memory hook is set, as the hooks are called on the library's path.
#include "core/store_path.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <unicorn/unicorn.h>

namespace {

// The library's struct page_collection: a tree and its largest entry.
struct PageCollection {
    void* tree;
    void* max;
};
PageCollection g_empty{nullptr, nullptr};

using LockFn = void* (*)(void* uc, std::uint64_t start, std::uint64_t end);
using UnlockFn = void (*)(void* set);

// The library's tlb_set_page_with_attrs_arm(CPUState*, target_ulong vaddr,
// hwaddr paddr, MemTxAttrs attrs, int prot, int mmu_idx, target_ulong size):
// a 32-bit target_ulong, a MemTxAttrs of 32 bits passed as one.
using SetPageFn = void (*)(void* cpu, std::uint32_t vaddr, std::uint64_t paddr, std::uint32_t attrs, int prot,
                           int mmu_idx, std::uint32_t size);
using SetDirtyFn = void (*)(void* cpu, std::uint32_t vaddr);
using FlushFn = void (*)(void* cpu);
using ProtectFn = void (*)(void* uc, std::uint64_t ram_addr);
using RamAddrFn = std::uint64_t (*)(void* uc, void* host);
using ExitTbFn = void (*)(void* tcg_ctx, void* tb, unsigned idx);
using GotoPtrFn = void (*)(void* tcg_ctx);

struct Library {
    LockFn lock = nullptr;
    UnlockFn unlock = nullptr;
    bool lean = false;
    unsigned version = 0;
    SetPageFn set_page = nullptr;
    SetDirtyFn set_dirty = nullptr;
    FlushFn flush = nullptr;
    ProtectFn protect = nullptr;
    RamAddrFn ram_addr = nullptr;
    bool fast_ram = false;  // the RAM fast path applies
    ExitTbFn exit_tb = nullptr;
    GotoPtrFn goto_ptr = nullptr;
    bool chain_returns = false;  // returns chain to the next block
};

const Library& library() {
    static const Library lib = [] {
        Library l;
        unsigned major = 0, minor = 0;
        l.version = uc_version(&major, &minor);
        l.lock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "page_collection_lock_arm"));
        l.unlock = reinterpret_cast<UnlockFn>(dlsym(RTLD_NEXT, "page_collection_unlock_arm"));
        l.lean = (l.version >> 8) == 0x020001u && l.lock != nullptr && l.unlock != nullptr;
        l.set_page = reinterpret_cast<SetPageFn>(dlsym(RTLD_NEXT, "tlb_set_page_with_attrs_arm"));
        l.set_dirty = reinterpret_cast<SetDirtyFn>(dlsym(RTLD_NEXT, "tlb_set_dirty_arm"));
        l.flush = reinterpret_cast<FlushFn>(dlsym(RTLD_NEXT, "tlb_flush_arm"));
        l.protect = reinterpret_cast<ProtectFn>(dlsym(RTLD_NEXT, "tlb_protect_code_arm"));
        l.ram_addr = reinterpret_cast<RamAddrFn>(dlsym(RTLD_NEXT, "qemu_ram_addr_from_host_arm"));
        l.fast_ram = l.lean && l.set_page != nullptr && l.set_dirty != nullptr && l.flush != nullptr &&
                     l.protect != nullptr && l.ram_addr != nullptr;
        l.exit_tb = reinterpret_cast<ExitTbFn>(dlsym(RTLD_NEXT, "tcg_gen_exit_tb_arm"));
        l.goto_ptr = reinterpret_cast<GotoPtrFn>(dlsym(RTLD_NEXT, "tcg_gen_lookup_and_goto_ptr_arm"));
        l.chain_returns = l.lean && l.exit_tb != nullptr && l.goto_ptr != nullptr;
        return l;
    }();
    return lib;
}

// Set once the library has called in (the interposition is live).
std::atomic<bool> g_called{false};
// Block ends translated to go on to the next block directly.
std::atomic<std::uint64_t> g_chained{0};

}  // namespace

extern "C" {

// Stands in for page_collection_lock_arm() (translate-all.c).
void* page_collection_lock_arm(void* uc, std::uint64_t start, std::uint64_t end) {
    const Library& lib = library();
    if (!g_called.load(std::memory_order_relaxed)) g_called.store(true, std::memory_order_relaxed);
    if (lib.lean) return &g_empty;
    return lib.lock != nullptr ? lib.lock(uc, start, end) : &g_empty;
}

// Stands in for page_collection_unlock_arm() (translate-all.c).
void page_collection_unlock_arm(void* set) {
    if (set == &g_empty) return;
    const Library& lib = library();
    if (lib.unlock != nullptr) lib.unlock(set);
}

// Stands in for memory_mapping() (uc.c): the mapped region that holds an
// address, found by a binary search over every mapping on each call (every
// slow-path load and store and every register access asks). In front of it
// sits a cache of the regions of recently used 1 KiB pages (no mapping of
// the engine is smaller or less aligned), emptied whenever the board maps or
// unmaps anything or closes an engine.
using MappingFn = void* (*)(void* uc, std::uint64_t address);
MappingFn real_memory_mapping() {
    static const MappingFn fn = reinterpret_cast<MappingFn>(dlsym(RTLD_NEXT, "memory_mapping"));
    return fn;
}
}  // extern "C"

namespace {
std::atomic<std::uint64_t> g_mappings{1};
struct MappingCache {
    static constexpr std::size_t kSlots = 64;
    const void* uc = nullptr;
    std::uint64_t generation = 0;
    std::array<std::uint64_t, kSlots> page{};
    std::array<void*, kSlots> region{};
};
thread_local MappingCache t_cache;
}  // namespace

extern "C" void* memory_mapping(void* uc, std::uint64_t address) {
    const std::uint64_t page = (address >> 10) + 1;  // 0: an empty slot
    const std::size_t slot = page % MappingCache::kSlots;
    MappingCache& c = t_cache;
    const std::uint64_t generation = g_mappings.load(std::memory_order_relaxed);
    if (c.uc == uc && c.generation == generation && c.page[slot] == page) return c.region[slot];
    void* region = real_memory_mapping()(uc, address);
    if (region != nullptr && library().lean) {
        if (c.uc != uc || c.generation != generation) {
            c.page.fill(0);
            c.uc = uc;
            c.generation = generation;
        }
        c.page[slot] = page;
        c.region[slot] = region;
    }
    return region;
}

namespace board {

struct RamStores::State {
    uc_engine* uc;
    std::uint8_t* host;
    std::size_t size;
    std::uint32_t base;
    std::uint64_t ram_addr = ~std::uint64_t{0};  // the library's ram_addr_t of host, once known
    bool ram_addr_known = false;
    void* cpu = nullptr;  // the engine's CPUState, from its first RAM TLB fill
    bool code_in_ram = false, hooks = false;
    std::uint64_t pages = 0;
    RamStores::DeviceAccess io{};
    std::array<RamStores::PlainWindow, RamStores::kPlainWindows> plain{};
    std::uint32_t plain_end = 0;  // the end of the highest window
    bool loads_direct = false;    // io.read set and no memory hook: loads served here
    // The engine's CPUState as its TLB fills name it (any page), and its
    // register file once looked for.
    void* engine_cpu = nullptr;
    std::uint32_t* regs = nullptr;
    bool regs_looked = false;
    RamStores::SystemWords system{};
    bool system_found = false, system_looked = false;
};

}  // namespace board

namespace {

std::mutex g_engines_mutex;
std::vector<board::RamStores::State*> g_engines;
thread_local board::RamStores::State* t_running = nullptr;

board::RamStores::State* engine_state(void* uc) {
    if (t_running != nullptr && t_running->uc == uc) return t_running;
    const std::lock_guard lock(g_engines_mutex);
    const auto it = std::find_if(g_engines.begin(), g_engines.end(), [&](const auto* s) { return s->uc == uc; });
    return it == g_engines.end() ? nullptr : *it;
}

}  // namespace

extern "C" {

// Stands in for tlb_set_page_with_attrs_arm() (cputlb.c): the library's own,
// then, for a writable page of the running engine's plain RAM while the fast
// path applies, TLB_NOTDIRTY cleared as tlb_set_dirty() does it.
void tlb_set_page_with_attrs_arm(void* cpu, std::uint32_t vaddr, std::uint64_t paddr, std::uint32_t attrs, int prot,
                                 int mmu_idx, std::uint32_t size) {
    const Library& lib = library();
    if (lib.set_page == nullptr) {
        std::fputs("norvale: libunicorn has no tlb_set_page_with_attrs_arm\n", stderr);
        std::abort();
    }
    lib.set_page(cpu, vaddr, paddr, attrs, prot, mmu_idx, size);
    if (!g_called.load(std::memory_order_relaxed)) g_called.store(true, std::memory_order_relaxed);
    board::RamStores::State* s = t_running;
    if (s != nullptr && s->engine_cpu == nullptr && lib.lean) s->engine_cpu = cpu;
    constexpr int kPageWrite = 2;
    if (s == nullptr || !lib.fast_ram || s->code_in_ram || s->hooks || (prot & kPageWrite) == 0) return;
    if (paddr < s->base || paddr - s->base >= s->size) return;
    if (s->cpu == nullptr) s->cpu = cpu;
    if (s->cpu != cpu) return;
    lib.set_dirty(cpu, vaddr);
    ++s->pages;
}

// Stands in for tlb_protect_code_arm() (cputlb.c), called when code is first
// translated from a page: the library's own (a no-op in this version), then,
// if the page is an engine's plain RAM, that RAM's fast path withdrawn and
// the engine's TLB flushed, so that every later store to it is checked
// against translated code.
void tlb_protect_code_arm(void* uc, std::uint64_t ram_addr) {
    const Library& lib = library();
    if (lib.protect == nullptr) {
        std::fputs("norvale: libunicorn has no tlb_protect_code_arm\n", stderr);
        std::abort();
    }
    lib.protect(uc, ram_addr);
    board::RamStores::State* s = engine_state(uc);
    if (s == nullptr || s->code_in_ram) return;
    if (!s->ram_addr_known && lib.ram_addr != nullptr) {
        s->ram_addr = lib.ram_addr(uc, s->host);
        s->ram_addr_known = true;
    }
    const bool unknown = s->ram_addr == ~std::uint64_t{0};
    if (!unknown && (ram_addr < s->ram_addr || ram_addr - s->ram_addr >= s->size)) return;
    s->code_in_ram = true;
    if (s->cpu != nullptr && lib.flush != nullptr) lib.flush(s->cpu);
}

// Stands in for tcg_gen_exit_tb_arm() (tcg-op.c) when called with no
// block and slot 0: the end of a block that leaves the next one to the
// engine's main loop, which finds it by the CPU state. The ARM translator
// ends every Cortex-M return (BX LR, POP {PC}, LDR PC: anything that may be
// an exception return) that way once it has ruled out an EXC_RETURN value,
// and blocks after an instruction that changes the CPU state (CPS, MSR) or
// the interrupt mask. tcg_gen_lookup_and_goto_ptr_arm() makes the same
// lookup from the translated code (the helper the translator uses for every
// other indirect branch) and falls back to the main loop when it finds no
// block; only the main loop's own work between blocks is left out: taking
// the engine's interrupt requests, which this board does not use (its core
// model takes exceptions at block boundaries itself), and exit requests,
// which every block checks on entry anyway. Calls with a block (the chained
// exits of direct branches, the exit-request exit) go to the library's own.
void tcg_gen_exit_tb_arm(void* tcg_ctx, void* tb, unsigned idx) {
    const Library& lib = library();
    if (lib.exit_tb == nullptr) {
        std::fputs("norvale: libunicorn has no tcg_gen_exit_tb_arm\n", stderr);
        std::abort();
    }
    if (tb == nullptr && idx == 0 && lib.chain_returns) {
        g_chained.fetch_add(1, std::memory_order_relaxed);
        lib.goto_ptr(tcg_ctx);
        return;
    }
    lib.exit_tb(tcg_ctx, tb, idx);
}

}  // extern "C"

// Stand-ins for the engine's load and store helpers (cputlb.c) that the
// translated code calls for every access its TLB does not serve in line,
// among them every access to a device block: helper_ret_ldub_mmu_arm(),
// helper_le_lduw_mmu_arm(), helper_le_ldul_mmu_arm() (the x86-64 back end
// calls these for signed loads too and extends the result), and the three
// stores of the same sizes. The translated code reaches them through the
// back end's helper table, whose entries the dynamic linker binds to this
// executable's definitions. A device register access on the running engine
// (see RamStores::set_device_access()) is handed to the board's device
// blocks as the engine's I/O dispatch would hand it to their callbacks, with
// the same address, size and value, and nothing else the engine's path does
// applies to it: no memory hook is set (watchpoints), the board's core
// model leaves the engine's MPU off (its system control space is a board
// device), the engine splits no 1, 2 or 4 byte access to a device, and one
// it would fault for alignment takes its own path. Anything else, and
// every access while the stand-ins do not apply, goes to the library's own.
namespace {

using LoadFn = std::uint64_t (*)(void* env, std::uint32_t addr, std::uint32_t oi, std::uintptr_t ra);
using Store8Fn = void (*)(void* env, std::uint32_t addr, std::uint8_t val, std::uint32_t oi, std::uintptr_t ra);
using Store16Fn = void (*)(void* env, std::uint32_t addr, std::uint16_t val, std::uint32_t oi, std::uintptr_t ra);
using Store32Fn = void (*)(void* env, std::uint32_t addr, std::uint32_t val, std::uint32_t oi, std::uintptr_t ra);

struct Helpers {
    LoadFn ld8 = nullptr, ld16 = nullptr, ld32 = nullptr;
    Store8Fn st8 = nullptr;
    Store16Fn st16 = nullptr;
    Store32Fn st32 = nullptr;
    bool direct = false;  // the stand-ins apply to this version
};

const Helpers& helpers() {
    static const Helpers h = [] {
        Helpers x;
        x.ld8 = reinterpret_cast<LoadFn>(dlsym(RTLD_NEXT, "helper_ret_ldub_mmu_arm"));
        x.ld16 = reinterpret_cast<LoadFn>(dlsym(RTLD_NEXT, "helper_le_lduw_mmu_arm"));
        x.ld32 = reinterpret_cast<LoadFn>(dlsym(RTLD_NEXT, "helper_le_ldul_mmu_arm"));
        x.st8 = reinterpret_cast<Store8Fn>(dlsym(RTLD_NEXT, "helper_ret_stb_mmu_arm"));
        x.st16 = reinterpret_cast<Store16Fn>(dlsym(RTLD_NEXT, "helper_le_stw_mmu_arm"));
        x.st32 = reinterpret_cast<Store32Fn>(dlsym(RTLD_NEXT, "helper_le_stl_mmu_arm"));
        x.direct = library().lean && x.ld8 != nullptr && x.ld16 != nullptr && x.ld32 != nullptr && x.st8 != nullptr &&
                   x.st16 != nullptr && x.st32 != nullptr;
        return x;
    }();
    return h;
}

template <class Fn>
Fn real(Fn fn, const char* name) {
    if (fn == nullptr) {
        std::fprintf(stderr, "norvale: libunicorn has no %s\n", name);
        std::abort();
    }
    return fn;
}

// The access as the engine would make it: aligned to its size, with no
// alignment the engine checks beyond that (the memory operation's alignment
// bits in `oi`, as its get_alignment_bits() reads them), little-endian.
bool plain_access(std::uint32_t addr, unsigned size, std::uint32_t oi) {
    const std::uint32_t memop = oi >> 4;
    const std::uint32_t a = memop & 0x70u;  // MO_AMASK
    const std::uint32_t bits = a == 0 ? 0 : a == 0x70u ? (memop & 3u) : (a >> 4);
    return (addr & (size - 1)) == 0 && (addr & ((1u << bits) - 1)) == 0 && (memop & 8u) == 0;
}

board::RamStores::State* direct_engine() {
    board::RamStores::State* s = t_running;
    return s != nullptr && s->io.read != nullptr && !s->hooks ? s : nullptr;
}

// A load the translated code's TLB did not serve: plain memory (see
// RamStores::set_plain_windows()) from the board's buffer, a device register
// on the direct path, anything else (and every load while the direct path
// does not apply) the library's own.
template <unsigned Size>
[[gnu::always_inline]] inline bool direct_load(std::uint32_t addr, std::uint32_t oi, std::uint32_t& v) {
    const board::RamStores::State* s = t_running;
    if (s == nullptr || !s->loads_direct || !plain_access(addr, Size, oi)) return false;
    // Aligned, so inside a window whose size is a multiple of 4; one
    // comparison for a device register above them all.
    if (addr < s->plain_end) {
        for (const auto& w : s->plain) {
            if (addr - w.base < w.size) {
                if constexpr (Size == 1) {
                    v = w.host[addr - w.base];
                } else if constexpr (Size == 2) {
                    std::uint16_t h;
                    std::memcpy(&h, w.host + (addr - w.base), 2);
                    v = h;
                } else {
                    std::memcpy(&v, w.host + (addr - w.base), 4);
                }
                return true;
            }
        }
    }
    return s->io.read(s->io.context, addr, Size, v);
}

template <unsigned Size>
bool direct_store(std::uint32_t addr, std::uint32_t oi, std::uint32_t v) {
    board::RamStores::State* s = direct_engine();
    return s != nullptr && plain_access(addr, Size, oi) && s->io.write(s->io.context, addr, Size, v);
}

}  // namespace

extern "C" {

std::uint64_t helper_ret_ldub_mmu_arm(void* env, std::uint32_t addr, std::uint32_t oi, std::uintptr_t ra) {
    std::uint32_t v = 0;
    if (direct_load<1>(addr, oi, v)) return v;
    return real(helpers().ld8, "helper_ret_ldub_mmu_arm")(env, addr, oi, ra);
}

std::uint64_t helper_le_lduw_mmu_arm(void* env, std::uint32_t addr, std::uint32_t oi, std::uintptr_t ra) {
    std::uint32_t v = 0;
    if (direct_load<2>(addr, oi, v)) return v;
    return real(helpers().ld16, "helper_le_lduw_mmu_arm")(env, addr, oi, ra);
}

std::uint64_t helper_le_ldul_mmu_arm(void* env, std::uint32_t addr, std::uint32_t oi, std::uintptr_t ra) {
    std::uint32_t v = 0;
    if (direct_load<4>(addr, oi, v)) return v;
    return real(helpers().ld32, "helper_le_ldul_mmu_arm")(env, addr, oi, ra);
}

void helper_ret_stb_mmu_arm(void* env, std::uint32_t addr, std::uint8_t val, std::uint32_t oi, std::uintptr_t ra) {
    if (direct_store<1>(addr, oi, val)) return;
    real(helpers().st8, "helper_ret_stb_mmu_arm")(env, addr, val, oi, ra);
}

void helper_le_stw_mmu_arm(void* env, std::uint32_t addr, std::uint16_t val, std::uint32_t oi, std::uintptr_t ra) {
    if (direct_store<2>(addr, oi, val)) return;
    real(helpers().st16, "helper_le_stw_mmu_arm")(env, addr, val, oi, ra);
}

void helper_le_stl_mmu_arm(void* env, std::uint32_t addr, std::uint32_t val, std::uint32_t oi, std::uintptr_t ra) {
    if (direct_store<4>(addr, oi, val)) return;
    real(helpers().st32, "helper_le_stl_mmu_arm")(env, addr, val, oi, ra);
}

}  // extern "C"

namespace board {

RamStores::RamStores(uc_engine* uc, std::uint8_t* host, std::size_t size, std::uint32_t base)
    : state_(std::make_unique<State>(State{uc, host, size, base})) {
    const std::lock_guard lock(g_engines_mutex);
    g_engines.push_back(state_.get());
}

RamStores::~RamStores() {
    if (t_running == state_.get()) t_running = nullptr;
    const std::lock_guard lock(g_engines_mutex);
    g_engines.erase(std::remove(g_engines.begin(), g_engines.end(), state_.get()), g_engines.end());
}

RamStores::Running::Running(RamStores& r) : previous_(t_running) { t_running = r.state_.get(); }

RamStores::Running::~Running() { t_running = previous_; }

void RamStores::set_memory_hooks(bool present) {
    if (present == state_->hooks) return;
    state_->hooks = present;
    state_->loads_direct = state_->io.read != nullptr && !present;
    // Entries made before keep what they had until refilled.
    const Library& lib = library();
    if (state_->cpu != nullptr && lib.flush != nullptr) lib.flush(state_->cpu);
}

void RamStores::set_device_access(const DeviceAccess& access) {
    state_->io = helpers().direct && access.read != nullptr && access.write != nullptr ? access : DeviceAccess{};
    state_->loads_direct = state_->io.read != nullptr && !state_->hooks;
}

bool RamStores::device_access_direct() const { return state_->io.read != nullptr; }

void RamStores::set_plain_windows(const std::array<PlainWindow, kPlainWindows>& windows) {
    for (const auto& w : windows) {
        if (w.size % 4 != 0) throw std::invalid_argument("a plain memory window's size is a multiple of 4");
    }
    state_->plain = windows;
    state_->plain_end = 0;
    for (const auto& w : windows) state_->plain_end = std::max(state_->plain_end, w.base + w.size);
}

namespace {

// Where this library version's CPUState holds its env_ptr (the CPUARMState,
// which begins with regs[16]): arm_cpu_exec_interrupt_arm() loads it from
// there. Used only for the version checked at start-up, and only once the
// registers found through it read and write as the register calls do.
constexpr std::size_t kEnvPtrOffset = 0x128;
// The env lies inside the CPU object, well within this of its start.
constexpr std::uintptr_t kEnvWithin = 1u << 20;

constexpr std::array<int, 16> kCoreIds = {
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4, UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

std::array<std::uint32_t, 16> read_core(uc_engine* uc) {
    std::array<std::uint32_t, 16> v{};
    for (std::size_t i = 0; i < v.size(); ++i) uc_reg_read(uc, kCoreIds[i], &v[i]);
    return v;
}

std::array<std::uint32_t, 16> load_words(const std::uint32_t* regs) {
    std::array<std::uint32_t, 16> v{};
    std::memcpy(v.data(), regs, sizeof v);
    return v;
}

// The register file through env_ptr, if it holds what the register calls
// read, takes what they write (r0-r12, with two sets of values) and gives
// them what is stored in it; the registers are left as they were.
std::uint32_t* find_core_registers(uc_engine* uc, void* cpu) {
    void* env = nullptr;
    std::memcpy(&env, static_cast<const std::uint8_t*>(cpu) + kEnvPtrOffset, sizeof env);
    const auto c = reinterpret_cast<std::uintptr_t>(cpu), e = reinterpret_cast<std::uintptr_t>(env);
    if (env == nullptr || e <= c || e - c >= kEnvWithin || e % alignof(std::uint32_t) != 0) return nullptr;
    auto* regs = static_cast<std::uint32_t*>(env);
    const auto saved = read_core(uc);
    if (load_words(regs) != saved) return nullptr;
    bool ok = true;
    for (std::uint32_t round = 0; round < 2 && ok; ++round) {
        std::array<std::uint32_t, 13> probe{};
        for (std::uint32_t i = 0; i < probe.size(); ++i) probe[i] = (0x9E3779B9u * (i + 1 + 13 * round)) ^ 0x5A5AA5A5u;
        for (std::size_t i = 0; i < probe.size(); ++i) uc_reg_write(uc, kCoreIds[i], &probe[i]);
        ok = std::memcmp(regs, probe.data(), sizeof probe) == 0;
        if (!ok) break;  // not the register file: nothing is written through it
        for (std::size_t i = 0; i < probe.size(); ++i) probe[i] = ~probe[i];
        std::memcpy(regs, probe.data(), sizeof probe);
        const auto back = read_core(uc);
        ok = ok && std::equal(probe.begin(), probe.end(), back.begin());
    }
    for (std::size_t i = 0; i < 13; ++i) uc_reg_write(uc, kCoreIds[i], &saved[i]);
    ok = ok && load_words(regs) == saved && read_core(uc) == saved;
    return ok ? regs : nullptr;
}

}  // namespace

bool RamStores::core_registers_found() const { return state_->regs != nullptr; }

namespace {

// This version's CPUARMState (from its start, where regs[] is): v7m.exception,
// primask[2], faultmask[2], basepri[2], control[2] and secure, as
// cpu_get_tb_cpu_state_arm() and the v7m helpers address them. The register
// calls read the bank `secure` names (fixed on a core without the security
// extension); CONTROL's FPCA is kept in the second bank.
constexpr std::size_t kException = 0xB70, kPrimask = 0xB74, kFaultmask = 0xB7C, kBasepri = 0xB2C,
                      kControl = 0xB34, kSecure = 0xB88;

std::uint32_t word_at(const std::uint8_t* env, std::size_t offset) {
    std::uint32_t v = 0;
    std::memcpy(&v, env + offset, 4);
    return v;
}

std::uint32_t api_read(uc_engine* uc, int id) {
    std::uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
}

// The words of bank `bank`, if each reads as its register call does and
// each mask takes what the register call writes (1 and 0; 0xE0 and 0 for
// BASEPRI), the masks then written back. Only while the core is privileged
// (the register calls read the masks as 0 otherwise, and ignore writes).
bool check_system_words(uc_engine* uc, const std::uint8_t* env, std::size_t bank) {
    const std::uint32_t control = word_at(env, kControl + 4 * bank) | (word_at(env, kControl + 4) & 4u);
    const auto exception = static_cast<std::int32_t>(word_at(env, kException));
    if (api_read(uc, UC_ARM_REG_CONTROL) != control) return false;
    if (static_cast<std::int32_t>(api_read(uc, UC_ARM_REG_IPSR) & 0x1FF) != exception) return false;
    struct Mask {
        int id;
        std::size_t offset;
        std::uint32_t probe;
    };
    const Mask masks[] = {{UC_ARM_REG_PRIMASK, kPrimask + 4 * bank, 1}, {UC_ARM_REG_BASEPRI, kBasepri + 4 * bank, 0xE0},
                          {UC_ARM_REG_FAULTMASK, kFaultmask + 4 * bank, 1}};
    bool ok = true;
    for (const Mask& m : masks) {
        const std::uint32_t saved = api_read(uc, m.id);
        ok = ok && word_at(env, m.offset) == saved;
        for (const std::uint32_t v : {m.probe, 0u}) {
            uc_reg_write(uc, m.id, &v);
            ok = ok && word_at(env, m.offset) == v && api_read(uc, m.id) == v;
        }
        uc_reg_write(uc, m.id, &saved);
        ok = ok && word_at(env, m.offset) == saved;
    }
    return ok;
}

}  // namespace

bool RamStores::system_words_found() const { return state_->system_found; }

const RamStores::SystemWords* RamStores::system_words() {
    State& s = *state_;
    if (s.system_found) return &s.system;
    if (s.system_looked) return nullptr;
    std::uint32_t* const regs = core_registers();
    if (regs == nullptr) return nullptr;
    const auto* env = reinterpret_cast<const std::uint8_t*>(regs);
    const std::uint32_t secure = word_at(env, kSecure);
    if (secure > 1) {
        s.system_looked = true;
        return nullptr;
    }
    const std::size_t bank = secure;
    const bool privileged = word_at(env, kException) != 0 || (word_at(env, kControl + 4 * bank) & 1u) == 0;
    if (!privileged) return nullptr;  // the check needs a privileged core: later
    s.system_looked = true;
    if (!check_system_words(s.uc, env, bank)) return nullptr;
    auto at = [&](std::size_t offset) { return reinterpret_cast<const std::uint32_t*>(env + offset); };
    s.system.exception = reinterpret_cast<const std::int32_t*>(env + kException);
    s.system.primask = at(kPrimask + 4 * bank);
    s.system.basepri = at(kBasepri + 4 * bank);
    s.system.faultmask = at(kFaultmask + 4 * bank);
    s.system.control = at(kControl + 4 * bank);
    s.system.control_fp = at(kControl + 4);
    s.system_found = true;
    return &s.system;
}

std::uint32_t* RamStores::core_registers() {
    State& s = *state_;
    if (s.regs_looked) return s.regs;
    if (!library().lean) {
        s.regs_looked = true;
        return nullptr;
    }
    if (s.engine_cpu == nullptr) return nullptr;  // not run yet: looked for later
    s.regs_looked = true;
    s.regs = find_core_registers(s.uc, s.engine_cpu);
    return s.regs;
}

std::uint64_t RamStores::pages_fast() const { return state_->pages; }
bool RamStores::code_in_ram() const { return state_->code_in_ram; }
bool RamStores::available() const { return library().fast_ram; }

void engine_mappings_changed() { g_mappings.fetch_add(1, std::memory_order_relaxed); }

StorePath store_path() {
    const Library& lib = library();
    StorePath p;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u", (lib.version >> 24) & 0xFF, (lib.version >> 16) & 0xFF,
                  (lib.version >> 8) & 0xFF);
    p.engine_version = buf;
    p.lean = lib.lean;
    p.chain_returns = lib.chain_returns;
    p.returns_chained = g_chained.load(std::memory_order_relaxed);
    p.interposed = g_called.load(std::memory_order_relaxed);
    return p;
}

}  // namespace board
