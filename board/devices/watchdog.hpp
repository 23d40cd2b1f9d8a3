// Watchdog timers WDT0 (0x40000000, counts system clocks) and WDT1
// (0x40001000, counts PIOSC clocks, 16 MHz), device interrupt 18 (shared by
// the two: the line is high while either's MIS is set).
//
// LOAD 0x000 (reset 0xFFFFFFFF; a store reloads the count), VALUE 0x004 the
// count, CTL 0x008 (0 INTEN, 1 RESEN, 2 INTTYPE: 1 = NMI; 31 WRC on WDT1),
// ICR 0x00C (any store reloads the count and clears RIS), RIS 0x010, MIS
// 0x014, TEST 0x418 (8 STALL), LOCK 0xC00 (0x1ACCE551 unlocks, any other
// value locks; reads 1 while locked). While locked LOAD, CTL and ICR ignore
// stores.
//
// The count starts at LOAD when INTEN is set (which only a reset clears) and
// goes down once per clock. On reaching 0 it reloads LOAD; the first time-out
// sets RIS (the interrupt, or the NMI with INTTYPE = 1), the second one
// without an ICR store between them resets the system if RESEN = 1 (the
// reset cause WDT0 or WDT1), else sets RIS again.
//
// Choices where the part's description is silent:
// - A time-out comes LOAD clocks after the count (re)started, every LOAD
//   clocks after that; LOAD = 0 times out at once at every clock of the
//   source, so it is taken as 1.
// - WDT1's stores take 3 PIOSC clocks: WRC reads 0 from a store until then;
//   a store while WRC = 0 is ignored and reported. WDT0's WRC reads 1.
// - STALL: the board's virtual time stands still while a debugger holds the
//   core, so a halted core never lets a watchdog run out whatever STALL says;
//   the bit is kept.
// - The NMI (INTTYPE = 1) is pended at the first time-out; the device
//   interrupt line is not raised then.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/clock.hpp"
#include "core/device.hpp"

namespace board {

class BuildContext;
struct BlockEntry;
class Scs;

class Watchdog final : public Device {
public:
    static constexpr std::uint32_t kLoad = 0x000, kValue = 0x004, kCtl = 0x008, kIcr = 0x00C, kRis = 0x010,
                                   kMis = 0x014, kTest = 0x418, kLock = 0xC00;
    static constexpr std::uint32_t kUnlockKey = 0x1ACCE551;
    using IntEn = Bit<0>;
    using ResEn = Bit<1>;
    using IntType = Bit<2>;
    using Wrc = Bit<31>;
    using Stall = Bit<8>;
    static constexpr unsigned kWriteClocks = 3;  // WDT1's store delay, in PIOSC clocks

    // instance 0: system clock; 1: PIOSC with the WRC store delay.
    // reset_system(instance) asks for the system reset of a second time-out.
    Watchdog(BuildContext& context, const BlockEntry& entry);

    [[nodiscard]] std::string_view name() const override { return instance_ == 0 ? "wdt0" : "wdt1"; }
    void reset() override;
    [[nodiscard]] std::span<const Register> registers() const override { return register_table(); }
    [[nodiscard]] static std::span<const Register> register_table();
    void visit_state(StateVisitor& v) override;

    [[nodiscard]] std::uint32_t value() const;
    [[nodiscard]] bool interrupt() const { return (ris_ & IntEn::test(ctl_)) != 0 && !IntType::test(ctl_); }
    // The other watchdog on the shared interrupt line.
    void pair_with(Watchdog& other) { other_ = &other; }

private:
    [[nodiscard]] Picos clock_period() const;
    [[nodiscard]] bool locked() const { return lock_ != 0; }
    // A store is taken (WDT1: not while a previous one is under way).
    bool store_taken(std::string_view reg);
    void restart();
    void schedule();
    void on_timeout();
    void update_line();
    // Register callbacks.
    [[nodiscard]] std::uint32_t peek_ctl() const;
    [[nodiscard]] std::uint32_t peek_mis() const { return ris_ & ctl_ & 1u; }
    [[nodiscard]] std::uint32_t peek_lock() const { return locked() ? 1u : 0u; }
    void store_load(std::uint32_t value);
    void store_ctl(std::uint32_t value);
    void store_icr(std::uint32_t value);
    void store_test(std::uint32_t value);
    void store_lock(std::uint32_t value);

    Clock& clock_;
    Scs& scs_;
    BuildContext& context_;
    unsigned instance_;
    int irq_;
    ClockInput source_;
    Watchdog* other_ = nullptr;
    std::uint32_t load_ = 0xFFFFFFFF, ctl_ = 0, ris_ = 0, test_ = 0, lock_ = 0;
    Picos period_ = 0;      // of the count's clock
    Picos anchor_ = 0;      // when the count last started at load_
    Picos busy_until_ = 0;  // WDT1: WRC reads 0 until then
    Event timeout_;
};

}  // namespace board
