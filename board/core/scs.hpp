// The core's system control space at 0xE000E000: the nested vectored
// interrupt controller, the system control block (exception state, fault
// status, vector table offset, coprocessor access) and the floating-point
// context control registers.
//
// The model keeps the exception state (pending, active, priorities); the CPU
// model asks it which exception to take and tells it about entries and
// returns.
//
// Its registers are declared in its table: the priorities (IPR0-34,
// SHPR1-3), VTOR, SCR, CCR, the fault status and address registers, CPACR
// and the floating-point context registers hold their values with their
// masks; ISER/ICER/ISPR/ICPR/IABR and ICSR read and change the exception
// state; AIRCR and STIR act on a store; ICTR, CPUID, MVFR0/1 and the
// identification words are constants. Offsets the table does not name
// (ACTLR, the ID_ feature words, MVFR2, which this core does not have) are
// reported as unknown.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/device.hpp"

namespace board {

class BuildContext;
struct BlockEntry;

namespace exc {
inline constexpr unsigned kNmi = 2;
inline constexpr unsigned kHardFault = 3;
inline constexpr unsigned kMemManage = 4;
inline constexpr unsigned kBusFault = 5;
inline constexpr unsigned kUsageFault = 6;
inline constexpr unsigned kSvCall = 11;
inline constexpr unsigned kDebugMonitor = 12;
inline constexpr unsigned kPendSv = 14;
inline constexpr unsigned kSysTick = 15;
inline constexpr unsigned kFirstDevice = 16;
}  // namespace exc

// Fault status bits of CFSR and HFSR.
namespace fault {
inline constexpr std::uint32_t kIaccViol = 1u << 0;
inline constexpr std::uint32_t kIbusErr = 1u << 8;
inline constexpr std::uint32_t kPreciseErr = 1u << 9;
inline constexpr std::uint32_t kImpreciseErr = 1u << 10;
inline constexpr std::uint32_t kStkErr = 1u << 12;
inline constexpr std::uint32_t kBfarValid = 1u << 15;
inline constexpr std::uint32_t kUndefInstr = 1u << 16;
inline constexpr std::uint32_t kInvState = 1u << 17;
inline constexpr std::uint32_t kInvPc = 1u << 18;
inline constexpr std::uint32_t kNoCp = 1u << 19;
inline constexpr std::uint32_t kUnaligned = 1u << 24;
inline constexpr std::uint32_t kDivByZero = 1u << 25;
inline constexpr std::uint32_t kHfsrForced = 1u << 30;
inline constexpr std::uint32_t kHfsrVectTbl = 1u << 1;
}  // namespace fault

class Scs final : public Device, public IrqSink {
public:
    static constexpr unsigned kDeviceIrqs = 139;
    static constexpr unsigned kExceptions = exc::kFirstDevice + kDeviceIrqs;
    static constexpr int kThreadPriority = 256;

    explicit Scs(Clock& clock) : Device(clock) { reset(); }
    // Built from the platform table.
    Scs(BuildContext& context, const BlockEntry& entry);

    [[nodiscard]] std::string_view name() const override { return "scs"; }
    void reset() override;
    [[nodiscard]] std::span<const Register> registers() const override { return register_table(); }
    // The register table, the same for every instance.
    [[nodiscard]] static std::span<const Register> register_table();
    void visit_state(StateVisitor& v) override;

    void set_irq_level(unsigned device_irq, bool high) override;

    // Cheap test: is any exception pending that could be taken at some priority?
    [[nodiscard]] bool any_pending() const { return pending_any_; }
    // The exception to take now, if any, given the execution priority.
    [[nodiscard]] std::optional<unsigned> exception_to_take(int execution_priority) const;
    // Group (preemption) priority of an exception: -2 NMI, -1 hard fault.
    [[nodiscard]] int group_priority(unsigned exception) const;
    // The execution priority from the active exceptions and the masks.
    [[nodiscard]] int execution_priority(bool primask, std::uint32_t basepri, bool faultmask) const;
    [[nodiscard]] bool is_active(unsigned exception) const { return active_[exception]; }
    [[nodiscard]] bool any_active() const { return active_.any(); }
    [[nodiscard]] bool is_enabled_irq(unsigned device_irq) const { return enabled_[device_irq]; }

    void on_entry(unsigned exception);
    void on_return(unsigned exception);
    // Pends an exception (NMI, PendSV, SysTick or a device interrupt) as
    // software or a debugger would.
    void set_pending(unsigned exception);

    // Whether a configurable fault (memory management, bus, usage) is enabled
    // on its own in SHCSR; if not it escalates to the hard fault.
    [[nodiscard]] bool fault_enabled(unsigned exception) const;
    void record_cfsr(std::uint32_t bits) { cfsr_ |= bits; }
    void record_hfsr(std::uint32_t bits) { hfsr_ |= bits; }
    void set_bfar(std::uint32_t a) { bfar_ = a; }
    [[nodiscard]] std::uint32_t cfsr() const { return cfsr_; }
    [[nodiscard]] std::uint32_t hfsr() const { return hfsr_; }
    [[nodiscard]] std::uint32_t mmfar() const { return mmfar_; }
    [[nodiscard]] std::uint32_t bfar() const { return bfar_; }

    [[nodiscard]] std::uint32_t vtor() const { return vtor_; }
    [[nodiscard]] std::uint32_t cpacr() const { return cpacr_; }
    [[nodiscard]] bool fp_access() const { return ((cpacr_ >> 20) & 0xF) == 0xF; }
    [[nodiscard]] std::uint32_t fpccr() const { return fpccr_; }
    void set_fpccr(std::uint32_t v) { fpccr_ = v; }
    [[nodiscard]] std::uint32_t fpcar() const { return fpcar_; }
    void set_fpcar(std::uint32_t v) { fpcar_ = v & ~7u; }
    [[nodiscard]] std::uint32_t fpdscr() const { return fpdscr_; }
    [[nodiscard]] bool stack_align_8() const { return (ccr_ & (1u << 9)) != 0; }
    // The configuration and control register (UNALIGN_TRP bit 3, DIV_0_TRP bit 4).
    [[nodiscard]] std::uint32_t ccr() const { return ccr_; }

    // The exception number the core runs (IPSR), for ICSR.VECTACTIVE.
    void set_ipsr_source(std::function<unsigned()> f) { ipsr_ = std::move(f); }
    // Called when software asks for a system reset (AIRCR.SYSRESETREQ).
    void set_reset_request(std::function<void()> f) { reset_request_ = std::move(f); }

    // Called when an exception becomes pending (a bit set, or a device
    // interrupt line rising), for timing reports.
    void set_pend_listener(std::function<void(unsigned)> f) { pend_listener_ = std::move(f); }

private:
    // Interrupt priority words: four device interrupts each.
    static constexpr unsigned kIprWords = (kDeviceIrqs + 3) / 4;
    using PriGroup = Field<8, 3>;

    void update_pending_any();
    [[nodiscard]] bool is_pending(unsigned exception) const;
    // The priority byte of a device interrupt or a system exception (4-15).
    [[nodiscard]] std::uint8_t irq_priority(unsigned n) const {
        return static_cast<std::uint8_t>(ipr_[n / 4] >> (8 * (n % 4)));
    }
    [[nodiscard]] std::uint8_t system_priority(unsigned e) const {
        return static_cast<std::uint8_t>(shpr_[(e - 4) / 4] >> (8 * ((e - 4) % 4)));
    }
    // Register callbacks. The NVIC's bit arrays by offset: 32 device
    // interrupts a word.
    [[nodiscard]] std::uint32_t peek_enabled(std::uint32_t offset) const;
    [[nodiscard]] std::uint32_t peek_pending(std::uint32_t offset) const;
    [[nodiscard]] std::uint32_t peek_active(std::uint32_t offset) const;
    void store_set_enable(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);
    void store_clear_enable(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);
    void store_set_pending(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);
    void store_clear_pending(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);
    [[nodiscard]] std::uint32_t peek_icsr() const;
    void store_icsr(std::uint32_t value);
    void store_aircr(std::uint32_t value);
    [[nodiscard]] std::uint32_t peek_shcsr() const;
    void store_stir(std::uint32_t value);
    // The exceptions that are pending and enabled, as a set by exception number.
    [[nodiscard]] std::bitset<kExceptions> takeable() const { return (pending_ | (lines_ & ~active_)) & allowed_; }
    // Rebuilds lines_ and allowed_ from level_ and enabled_.
    void sync_sets();

    std::bitset<kExceptions> pending_;  // software/edge pending bits
    std::bitset<kExceptions> active_;
    std::bitset<kDeviceIrqs> enabled_;
    std::bitset<kDeviceIrqs> level_;  // device interrupt lines
    bool pending_any_ = false;
    // By exception number: the device lines that are high, and the
    // exceptions that can be taken when pending (the system ones, and the
    // enabled device interrupts).
    std::bitset<kExceptions> lines_, allowed_;
    // The registers that hold their values (reset and listed in the state
    // from the register table).
    std::array<std::uint32_t, kIprWords> ipr_{};  // device interrupt priorities, a byte each
    std::array<std::uint32_t, 3> shpr_{};  // priorities of exceptions 4..15, a byte each
    std::uint32_t vtor_ = 0, aircr_ = 0, scr_ = 0, ccr_ = 0, shcsr_ = 0;
    std::uint32_t cfsr_ = 0, hfsr_ = 0, mmfar_ = 0, bfar_ = 0, cpacr_ = 0;
    std::uint32_t fpccr_ = 0, fpcar_ = 0, fpdscr_ = 0;
    std::function<unsigned()> ipsr_;
    std::function<void()> reset_request_;
    std::function<void(unsigned)> pend_listener_;
};

}  // namespace board
