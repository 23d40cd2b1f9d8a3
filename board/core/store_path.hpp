// Which store path the engine takes (see store_path.cpp): the board's lean
// stand-in for the library's page collection, or the library's own; whether
// stores to RAM that holds no translated code take the engine's fast path;
// and whether returns go on to the next block without the engine's main loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <unicorn/unicorn.h>

namespace board {

struct StorePath {
    std::string engine_version;  // libunicorn's, "2.0.1"
    bool lean = false;           // the stand-in applies to this version
    bool interposed = false;     // the library has called the stand-in
    // Returns and other ends of blocks that leave the next block to the
    // engine's main loop go on to it directly (see store_path.cpp), and
    // how many such ends were translated so far.
    bool chain_returns = false;
    std::uint64_t returns_chained = 0;
};

// Also decides, on its first call, whether the stand-in applies.
StorePath store_path();

// To be called before and after anything maps or unmaps engine memory or
// closes an engine (the engine's address-to-mapping search is cached).
void engine_mappings_changed();

// Stores to one engine's plain RAM (the range [base, base + size) of
// guest addresses, held at `host`) on the engine's fast path while no code
// has been translated from that RAM and no memory hook is set (see
// store_path.cpp). Lives as long as the engine; its stores take the
// library's own path whenever the fast one does not apply.
class RamStores {
public:
    struct State;

    RamStores(uc_engine* uc, std::uint8_t* host, std::size_t size, std::uint32_t base);
    RamStores(const RamStores&) = delete;
    RamStores& operator=(const RamStores&) = delete;
    ~RamStores();

    // While one lives, the engine runs on this thread (TLB fills happen only then).
    class Running {
    public:
        explicit Running(RamStores& r);
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
        ~Running();

    private:
        State* previous_;
    };

    // Memory hooks (a debugger's watchpoints) are set or all gone: with one
    // set every store takes the library's path, where the hooks are called.
    void set_memory_hooks(bool present);

    // Device register accesses of the translated code: loads and stores of
    // 1, 2 or 4 bytes at their alignment that reach the engine's load and
    // store helpers (every access to a device block does) are offered to
    // `read`/`write` first, which serve those of the device blocks they
    // know and return false for any other (the engine's own path takes it,
    // as it takes every access while a memory hook is set). The engine's
    // I/O dispatch (its region lookup, access checks and callbacks) is left
    // out; the device sees the same access. Set only where the stand-ins
    // apply to the library's version (see device_access_direct()).
    struct DeviceAccess {
        bool (*read)(void* context, std::uint32_t address, unsigned size, std::uint32_t& value) = nullptr;
        bool (*write)(void* context, std::uint32_t address, unsigned size, std::uint32_t value) = nullptr;
        void* context = nullptr;
    };
    void set_device_access(const DeviceAccess& access);
    // Plain memory the engine maps from the board's buffers (flash, SRAM,
    // ROM): a load of it that reaches the load helpers on the direct path
    // (two pages sharing one TLB entry, as flash's first page and SRAM's
    // do) is served from the buffer here, before `read` is asked. Windows
    // are looked at in the order given (the busiest first); their sizes are
    // multiples of 4.
    struct PlainWindow {
        const std::uint8_t* host = nullptr;
        std::uint32_t base = 0, size = 0;
    };
    static constexpr std::size_t kPlainWindows = 3;
    void set_plain_windows(const std::array<PlainWindow, kPlainWindows>& windows);
    // Device accesses take the direct path (the stand-ins apply and one is set).
    [[nodiscard]] bool device_access_direct() const;

    // RAM pages the fast path was given so far (TLB fills).
    [[nodiscard]] std::uint64_t pages_fast() const;
    // Code was translated from the RAM: its stores take the library's path for good.
    [[nodiscard]] bool code_in_ram() const;
    // The fast path applies to this engine's library version.
    [[nodiscard]] bool available() const;

    // The engine's core register file (r0-r12, sp, lr, pc as 16 words, as
    // the library keeps them and its register calls read and write them)
    // for the library version the stand-ins apply to, located once the
    // engine has run and checked against uc_reg_read()/uc_reg_write() both
    // ways; null for any other version, before the engine has run, or if
    // the check failed (callers then use the register calls). A store to
    // the pc word here does not make the engine leave its loop: only from
    // an interrupt hook (the engine then looks the next block up by it).
    [[nodiscard]] std::uint32_t* core_registers();
    // core_registers() was looked for and found.
    [[nodiscard]] bool core_registers_found() const;

    // The engine's own words for the exception state of the core (the bank
    // of each the register calls read; this core has no security extension,
    // so the bank never changes), found beside the register file for the
    // same library version and checked against the register calls (the
    // masks by writing each through them and back); null where
    // core_registers() is, or if the check failed. Read only.
    struct SystemWords {
        const std::int32_t* exception = nullptr;  // IPSR's exception number
        const std::uint32_t* primask = nullptr;
        const std::uint32_t* basepri = nullptr;
        const std::uint32_t* faultmask = nullptr;
        const std::uint32_t* control = nullptr;     // CONTROL but for FPCA
        const std::uint32_t* control_fp = nullptr;  // the word that holds FPCA
    };
    [[nodiscard]] const SystemWords* system_words();
    [[nodiscard]] bool system_words_found() const;

private:
    std::unique_ptr<State> state_;
};

}  // namespace board
