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

}  // extern "C"

namespace board {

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
