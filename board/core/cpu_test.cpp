// The core on small hand-written images: exception entry and return with
// basic and extended frames, lazy floating-point state, fault escalation,
// lockup, and the exactness of fast-forward over polling loops.
#include "core/all_clocked.hpp"
#include "core/cpu.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "elf/elf_image.hpp"
#include "elf/load_image.hpp"
#include "elf/symbolizer.hpp"

namespace board {
namespace {

// A register block whose words 0 and 1 turn non-zero at set times.
struct Flags : Device {
    static constexpr Register kRegs[] = {{0x000, "FLAG", Access::ReadOnly, 2}};
    Clock& clock;
    std::uint32_t word[2] = {0, 0};
    explicit Flags(Clock& c) : Device(c), clock(c) {}
    std::string_view name() const override { return "flags"; }
    void reset() override { word[0] = word[1] = 0; }
    std::span<const Register> registers() const override { return kRegs; }
    std::uint32_t read_reg(std::uint32_t off) override { return peek_reg(off); }
    std::uint32_t peek_reg(std::uint32_t off) const override { return off < 8 ? word[off / 4] : 0; }
    void write_reg(std::uint32_t, std::uint32_t, std::uint32_t) override {}
    void visit_state(StateVisitor& v) override { v("word", word); }
};

struct Rig {
    Clock clock;
    AllClocked gates;
    Scs scs{clock};
    MemoryMap mem{clock, gates};
    Flags flags{clock};
    std::unique_ptr<Cpu> cpu;
    ElfImage image;
    Symbolizer symbols{image.path()};

    explicit Rig(const std::string& name, bool fast_forward = true, std::uint32_t selector = 0,
                 std::vector<unsigned> expected = {exc::kSvCall}, bool register_file = true)
        : image(ElfImage::load(std::string(TEST_IMAGES) + "/" + name + ".elf")) {
        clock.set_cycle_ps(20'000);
        mem.add_device(map::kScsBase, map::kScsSize, scs, std::nullopt);
        mem.add_device(0x40000000, 0x1000, flags, std::nullopt);
        cpu = std::make_unique<Cpu>(
            clock, mem, scs, CpuConfig{fast_forward, /*stop_on_fault=*/false, std::move(expected), register_file});
        load_image(image, mem);
        std::memcpy(mem.sram().data() + 0x1000, &selector, 4);
        cpu->reset();
    }
    std::uint32_t sym(const char* n) const { return *symbols.address(n) & ~1u; }
    std::uint32_t sram_word(std::uint32_t addr) const {
        std::uint32_t v = 0;
        (void)mem.peek(addr, &v, 4);
        return v;
    }
};

constexpr Picos kMs = 1'000'000'000ULL;

TEST(CpuExceptions, SupervisorCallsKeepFloatingPointStateAndAFaultEscalates) {
    Rig rig("exceptions");
    std::uint32_t fault_sp = 0;
    rig.cpu->add_breakpoint(rig.sym("hardfault"), [&] {
        fault_sp = rig.cpu->reg(UC_ARM_REG_SP);
        return true;
    });
    const StopInfo stop = rig.cpu->run_until(kMs);
    EXPECT_EQ(stop.reason, StopReason::EndOfTime);

    EXPECT_EQ(rig.cpu->reg(UC_ARM_REG_R5), 2u) << "both supervisor calls ran";
    float s0 = 0;
    const std::uint32_t r6 = rig.cpu->reg(UC_ARM_REG_R6), r8 = rig.cpu->reg(UC_ARM_REG_R8);
    std::memcpy(&s0, &r6, 4);
    EXPECT_EQ(s0, 1.5f) << "a handler without FP use leaves the thread's registers";
    std::memcpy(&s0, &r8, 4);
    EXPECT_EQ(s0, 1.5f) << "a handler that uses the FPU gets them saved lazily and restored";

    const auto& ex = rig.cpu->exceptions();
    ASSERT_EQ(ex.size(), 3u);
    EXPECT_EQ(ex[0].number, exc::kSvCall);
    EXPECT_TRUE(ex[0].extended_frame);
    EXPECT_EQ(ex[2].number, exc::kHardFault);
    EXPECT_EQ(ex[2].return_address, rig.sym("bad_load")) << "precise: the faulting load is stacked";
    EXPECT_TRUE(rig.scs.cfsr() & fault::kPreciseErr);
    EXPECT_TRUE(rig.scs.hfsr() & fault::kHfsrForced);
    EXPECT_EQ(rig.scs.read(0xD38, 4), 0x30000000u) << "BFAR";
    ASSERT_TRUE(rig.cpu->first_fault());
    EXPECT_NE(rig.cpu->first_fault()->find("0x30000000"), std::string::npos);
    // Stacked frame: an extended one (the thread used the FPU), 8-byte aligned.
    EXPECT_EQ(fault_sp % 8, 0u);
    EXPECT_EQ(rig.sram_word(fault_sp + 24), ex[2].return_address);
    EXPECT_EQ(rig.cpu->reg(UC_ARM_REG_IPSR), exc::kHardFault) << "it spins in the handler";
}

TEST(CpuExceptions, FaultCases) {
    struct Case {
        std::uint32_t selector;
        StopReason reason;
        const char* message_part;
    };
    const Case cases[] = {
        {1, StopReason::EndOfTime, "store to 0x00000000 (read-only memory)"},
        {2, StopReason::Lockup, "lockup"},
        {3, StopReason::Lockup, "outside SRAM"},
        {4, StopReason::EndOfTime, "no Thumb bit"},
        {5, StopReason::EndOfTime, "without coprocessor access"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        Rig rig("exceptions", true, c.selector);
        const StopInfo stop = rig.cpu->run_until(kMs);
        EXPECT_EQ(stop.reason, c.reason);
        std::string all = stop.message;
        for (const auto& e : rig.cpu->exceptions()) all += "; " + e.cause;
        EXPECT_NE(all.find(c.message_part), std::string::npos) << all;
        if (c.selector == 1) {
            ASSERT_FALSE(rig.cpu->exceptions().empty());
            EXPECT_EQ(rig.cpu->exceptions().front().return_address, rig.sym("bad_store")) << "precise store fault";
        }
    }
}

// Pends an exception from clock events at irregular times, 50 to 50 + spread
// cycles apart (the same times in every run).
struct Pender {
    Clock& clock;
    Scs& scs;
    unsigned exception;
    std::uint32_t spread;
    std::uint32_t lcg;
    void arm() {
        lcg = lcg * 1664525u + 1013904223u;
        clock.after(Picos{50 + (lcg >> 12) % spread} * 20'000, [this] {
            scs.set_pending(exception);
            arm();
        });
    }
};

// Everything a run of the interrupts image leaves that an exception entry or
// return could have got wrong.
struct InterruptRun {
    StopReason reason{};
    std::vector<std::uint32_t> regs;
    std::vector<std::uint8_t> sram;
    std::vector<ExceptionRecord> exceptions;
    std::uint64_t cycles = 0, instructions = 0;
    std::uint32_t fpccr = 0, fpcar = 0;
    bool register_file_used = false;
    std::uint32_t tick = 0, irq0 = 0, pendsv = 0, nested = 0, extended = 0;
};

InterruptRun run_interrupts(bool fast_forward, bool register_file) {
    Rig rig("interrupts", fast_forward, 0, {exc::kSysTick, exc::kPendSv, exc::kFirstDevice}, register_file);
    Pender tick{rig.clock, rig.scs, exc::kSysTick, 200, 1};
    Pender irq0{rig.clock, rig.scs, exc::kFirstDevice, 480, 7};
    tick.arm();
    irq0.arm();
    InterruptRun r;
    r.reason = rig.cpu->run_until(2 * kMs).reason;
    for (int id : {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4, UC_ARM_REG_R5,
                   UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                   UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL,
                   UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FPSCR})
        r.regs.push_back(rig.cpu->reg(id));
    for (int i = 0; i < 8; ++i) r.regs.push_back(rig.cpu->reg(UC_ARM_REG_S0 + i));
    const auto sram = rig.mem.sram();
    r.sram.assign(sram.begin(), sram.begin() + 0x1020);
    r.exceptions = rig.cpu->exceptions();
    r.cycles = rig.clock.cycles();
    r.instructions = rig.cpu->executed_instructions();
    r.fpccr = rig.scs.fpccr();
    r.fpcar = rig.scs.fpcar();
    r.register_file_used =
        rig.cpu->ram_stores().core_registers_found() && rig.cpu->ram_stores().system_words_found();
    r.tick = rig.sram_word(0x20001000);
    r.irq0 = rig.sram_word(0x20001004);
    r.pendsv = rig.sram_word(0x20001008);
    for (const auto& e : r.exceptions) {
        r.extended += e.extended_frame ? 1 : 0;
        if (e.number == exc::kFirstDevice && e.return_address >= rig.sym("tick") && e.return_address < rig.sym("irq0"))
            ++r.nested;
    }
    return r;
}

// Exception entry and return through the engine's register file are the same
// run as through its register calls: registers, stacked frames and SRAM,
// every exception's time and return address, cycles and instructions, with
// interrupts landing at every point of a thread holding FP state (lazily
// stacked), masked by PRIMASK and BASEPRI, nested in a handler that holds FP
// state itself, and tail-chained.
TEST(CpuExceptions, RegisterFileAndRegisterCallsMakeTheSameRun) {
    for (const bool ff : {true, false}) {
        SCOPED_TRACE(ff ? "fast-forward" : "no fast-forward");
        const InterruptRun file = run_interrupts(ff, true);
        const InterruptRun calls = run_interrupts(ff, false);
        EXPECT_EQ(file.register_file_used, store_path().lean);
        EXPECT_FALSE(calls.register_file_used);
        EXPECT_EQ(file.reason, StopReason::EndOfTime);
        EXPECT_GT(file.tick, 100u);
        EXPECT_GT(file.irq0, 50u);
        EXPECT_GT(file.pendsv, 100u) << "PendSV tail-chains on SysTick's return";
        EXPECT_GT(file.nested, 5u) << "interrupt 0 preempts SysTick";
        EXPECT_GT(file.extended, 100u) << "extended frames, from the thread and from a handler";
        EXPECT_EQ(file.reason, calls.reason);
        EXPECT_EQ(file.regs, calls.regs);
        EXPECT_EQ(file.sram, calls.sram) << "stacked frames and the handlers' counts";
        EXPECT_EQ(file.cycles, calls.cycles);
        EXPECT_EQ(file.instructions, calls.instructions);
        EXPECT_EQ(file.fpccr, calls.fpccr);
        EXPECT_EQ(file.fpcar, calls.fpcar);
        ASSERT_EQ(file.exceptions.size(), calls.exceptions.size());
        for (std::size_t i = 0; i < file.exceptions.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(file.exceptions[i].when, calls.exceptions[i].when);
            EXPECT_EQ(file.exceptions[i].number, calls.exceptions[i].number);
            EXPECT_EQ(file.exceptions[i].extended_frame, calls.exceptions[i].extended_frame);
            EXPECT_EQ(file.exceptions[i].return_address, calls.exceptions[i].return_address);
        }
    }
}

struct PollResult {
    Picos exit_wait, exit_count, exit_delay;
    std::uint32_t turns;
    std::uint64_t cycles;
    Picos skipped;
};

PollResult run_polling(bool ff, bool register_file = true) {
    Rig rig("polling", ff, 0, {exc::kSvCall}, register_file);
    rig.clock.at(3 * kMs + 123'456, [&] { rig.flags.word[0] = 7; });
    rig.clock.at(5 * kMs + 777, [&] { rig.flags.word[1] = 1; });
    PollResult r{};
    rig.cpu->add_breakpoint(rig.sym("after_wait"), [&] {
        r.exit_wait = rig.clock.now();
        return true;
    });
    rig.cpu->add_breakpoint(rig.sym("after_count"), [&] {
        r.exit_count = rig.clock.now();
        return true;
    });
    rig.cpu->add_breakpoint(rig.sym("after_delay"), [&] {
        r.exit_delay = rig.clock.now();
        return true;
    });
    // A debugger-style interrupt in the middle of the delay loop.
    rig.clock.at(5 * kMs + 3 * kMs, [] {});
    rig.cpu->run_until(12 * kMs);
    r.turns = rig.sram_word(0x20000304);
    r.cycles = rig.clock.cycles();
    r.skipped = rig.cpu->fast_forwarded();
    EXPECT_EQ(rig.sram_word(0x20000300), 7u);
    return r;
}

TEST(CpuFastForward, SkipsPollingExactly) {
    const PollResult with = run_polling(true);
    const PollResult without = run_polling(false);
    EXPECT_GT(with.skipped, 2 * kMs) << "the first wait and the final idle loop are skipped";
    EXPECT_EQ(without.skipped, 0u);
    EXPECT_EQ(with.exit_wait, without.exit_wait);
    EXPECT_EQ(with.exit_count, without.exit_count);
    EXPECT_EQ(with.turns, without.turns);
    EXPECT_EQ(with.exit_delay, without.exit_delay) << "the countdown loop is skipped exactly";
    EXPECT_EQ(with.exit_delay - with.exit_count, Picos{(3 + 100000ULL * 3 - 1) * 20'000}) << "str + ldr, then three cycles a turn, the last two";
    EXPECT_EQ(with.cycles, without.cycles);
    EXPECT_GT(with.exit_wait, 3 * kMs + 123'456);
    EXPECT_LT(with.exit_wait, 3 * kMs + 123'456 + 200'000) << "within a few loop turns of the change";
    // The loop checks read the registers from the engine's register file
    // where it was found, else through the register calls: the same skips.
    const PollResult calls = run_polling(true, false);
    EXPECT_EQ(with.exit_wait, calls.exit_wait);
    EXPECT_EQ(with.exit_count, calls.exit_count);
    EXPECT_EQ(with.exit_delay, calls.exit_delay);
    EXPECT_EQ(with.turns, calls.turns);
    EXPECT_EQ(with.cycles, calls.cycles);
    EXPECT_EQ(with.skipped, calls.skipped);
}

}  // namespace
}  // namespace board
namespace board {
namespace {

// The usage faults of the architecture that the engine does not raise by
// itself, each in a small image: the fault's status bit, the stacked return
// address (the faulting instruction, or for an invalid state the address
// branched to), the handler that runs (the usage fault when enabled, else the
// hard fault, forced), and a faulting instruction with no effect.
TEST(CpuUsageFaults, EachFaultItsStatusItsAddressItsHandler) {
    struct Case {
        std::uint32_t selector;
        const char* at;       // symbol of the stacked return address, "" for address 0
        std::uint32_t cfsr;   // 0: must not fault
        std::uint32_t r0 = 0x5A5A5A5A;  // r0 at `done` for a case that does not fault
        unsigned kind = exc::kUsageFault;  // the fault taken when it is enabled
    };
    constexpr std::uint32_t kXn = 0x01;  // IACCVIOL, MMFAR not valid
    const Case cases[] = {
        {1, "at_udf", fault::kUndefInstr},
        {18, "at_udf_w", fault::kUndefInstr},
        {2, "even_target", fault::kInvState},
        {3, "", fault::kInvState},
        {4, "at_sdiv", fault::kDivByZero},
        {5, nullptr, 0, 0},  // without DIV_0_TRP a divide by zero gives 0
        {6, "at_udiv", fault::kDivByZero},
        {7, "at_ldr", fault::kUnaligned},
        {8, nullptr, 0, 0x88112233},  // without UNALIGN_TRP the load is done
        {9, "at_ldrh", fault::kUnaligned},
        {10, "at_str", fault::kUnaligned},
        {11, "at_strh", fault::kUnaligned},
        {19, "at_ldr_w", fault::kUnaligned},
        {12, "at_ldrd", fault::kUnaligned},
        {13, "at_strd", fault::kUnaligned},
        {14, "at_ldm", fault::kUnaligned},
        {15, "at_stm", fault::kUnaligned},
        {16, "at_ldrex", fault::kUnaligned},
        {17, "at_strex", fault::kUnaligned},
        {20, nullptr, 0},  // an access that its IT condition skips does not fault
        // Execution from an execute-never region, whether a block answers
        // there or not; the stacked PC is the address branched to.
        {21, "", kXn, 0, exc::kMemManage},
        {22, "", kXn, 0, exc::kMemManage},
        {23, "", kXn, 0, exc::kMemManage},
    };
    const std::uint32_t xn_target[] = {0x40000000, 0x40004000, 0xE0000000};
    for (const auto& c : cases) {
        for (const bool enabled : {false, true}) {
            SCOPED_TRACE(testing::Message() << "case " << c.selector << (enabled ? ", usage fault enabled" : ""));
            Rig rig("usage_faults", true, c.selector | (enabled ? 0x100u : 0u), {});
            const StopInfo stop = rig.cpu->run_until(kMs);
            EXPECT_EQ(stop.reason, StopReason::EndOfTime) << stop.message;
            if (c.cfsr == 0) {
                EXPECT_EQ(rig.cpu->reg(UC_ARM_REG_PC), rig.sym("at_done"));
                EXPECT_EQ(rig.sram_word(0x20001018), c.r0);
                EXPECT_TRUE(rig.cpu->exceptions().empty());
                continue;
            }
            EXPECT_EQ(rig.cpu->reg(UC_ARM_REG_PC), rig.sym("in_handler")) << "the firmware's handler runs";
            EXPECT_EQ(rig.sram_word(0x20001004), c.cfsr) << "CFSR";
            const std::uint32_t stacked = c.selector >= 21 ? xn_target[c.selector - 21] : *c.at ? rig.sym(c.at) : 0u;
            EXPECT_EQ(rig.sram_word(0x20001008), stacked) << "stacked PC";
            EXPECT_EQ(rig.sram_word(0x2000100C), enabled ? c.kind : exc::kHardFault);
            EXPECT_EQ(rig.sram_word(0x20001010), enabled ? 0u : fault::kHfsrForced) << "HFSR";
            if (c.cfsr != fault::kInvState) {  // (those cases branch through r0)
                EXPECT_EQ(rig.sram_word(0x2000101C), 0x5A5A5A5Au) << "the faulting instruction wrote no register";
            }
            const bool halfword_base = c.selector == 12 || c.selector == 13;
            EXPECT_EQ(rig.sram_word(0x20001020), halfword_base ? 0x20000802u : 0x20000801u) << "nor wrote back its base";
            EXPECT_EQ(rig.sram_word(0x20000800), 0x11223344u) << "nor stored";
            EXPECT_EQ(rig.sram_word(0x20000804), 0x55667788u) << "nor stored";
            if (c.selector == 3 || c.selector >= 21) {
                const char* after = c.selector == 3 ? "after_null_call" : "at_xn_call";
                const std::uint32_t lr = c.selector == 3 ? rig.sym(after) | 1u : (rig.sym(after) + 2) | 1u;
                EXPECT_EQ(rig.sram_word(0x20001014), lr) << "the call's return address in LR";
            }
            ASSERT_EQ(rig.cpu->exceptions().size(), 1u);
            EXPECT_EQ(rig.cpu->exception_counts()[enabled ? c.kind : exc::kHardFault], 1u);
            EXPECT_EQ(stop.message.find("lockup"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace board
