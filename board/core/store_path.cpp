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
#include "core/store_path.hpp"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>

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

struct Library {
    LockFn lock = nullptr;
    UnlockFn unlock = nullptr;
    bool lean = false;
    unsigned version = 0;
};

const Library& library() {
    static const Library lib = [] {
        Library l;
        unsigned major = 0, minor = 0;
        l.version = uc_version(&major, &minor);
        l.lock = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "page_collection_lock_arm"));
        l.unlock = reinterpret_cast<UnlockFn>(dlsym(RTLD_NEXT, "page_collection_unlock_arm"));
        l.lean = (l.version >> 8) == 0x020001u && l.lock != nullptr && l.unlock != nullptr;
        return l;
    }();
    return lib;
}

// Set once the library has called in (the interposition is live).
std::atomic<bool> g_called{false};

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
    const MappingFn real = real_memory_mapping();
    const std::uint64_t page = (address >> 10) + 1;  // 0: an empty slot
    const std::size_t slot = page % MappingCache::kSlots;
    MappingCache& c = t_cache;
    const std::uint64_t generation = g_mappings.load(std::memory_order_relaxed);
    if (c.uc == uc && c.generation == generation && c.page[slot] == page) return c.region[slot];
    void* region = real(uc, address);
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

void engine_mappings_changed() { g_mappings.fetch_add(1, std::memory_order_relaxed); }

StorePath store_path() {
    const Library& lib = library();
    StorePath p;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u", (lib.version >> 24) & 0xFF, (lib.version >> 16) & 0xFF,
                  (lib.version >> 8) & 0xFF);
    p.engine_version = buf;
    p.lean = lib.lean;
    p.interposed = g_called.load(std::memory_order_relaxed);
    return p;
}

}  // namespace board
