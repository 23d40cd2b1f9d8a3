// Fast-forward is exact: an image with every kind of loop the core skips
// (a poll through a leaf call, a countdown delay, wfi, a poll of two
// registers, "b ."), a device whose commands run in timed steps and a
// 10 kHz interrupt, run with and without fast-forward, in one go and in
// slices that end at arbitrary times. Every run must show the device the same
// accesses at the same virtual times and end in the same state.
#include "core/all_clocked.hpp"
#include "core/cpu.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <tuple>

#include "elf/elf_image.hpp"
#include "elf/load_image.hpp"
#include "elf/symbolizer.hpp"

namespace board {
namespace {

constexpr Picos kUs = 1'000'000;
constexpr Picos kMs = 1000 * kUs;

// Commands of five 7.3 us steps (busy through all of them), a tick on
// interrupt line 0 every 100 us. Every register read is stable.
struct Stepper : Device {
    static constexpr Register kRegs[] = {{0x000, "CMD"}, {0x004, "ACK", Access::WriteOnly}, {0x008, "SEQ", Access::ReadOnly}};
    Clock& clock;
    IrqSink& irq;
    bool busy = false;
    std::uint32_t seq = 0;
    unsigned steps_left = 0;
    std::vector<std::tuple<Picos, std::uint32_t, std::uint32_t>> writes;
    // With `rate_switch`, each acknowledgement also switches the system
    // clock between 50 and 16 MHz, in the middle of the block that writes it.
    bool rate_switch = false;
    Stepper(Clock& c, IrqSink& i) : Device(c), clock(c), irq(i) {}
    std::string_view name() const override { return "stepper"; }
    void reset() override {}
    std::span<const Register> registers() const override { return kRegs; }
    std::uint32_t read_reg(std::uint32_t off) override { return peek_reg(off); }
    std::uint32_t peek_reg(std::uint32_t off) const override { return off == 0 ? (busy ? 1u : 0u) : off == 8 ? seq : 0u; }
    void write_reg(std::uint32_t off, std::uint32_t v, std::uint32_t) override {
        writes.emplace_back(clock.now(), off, v);
        if (off == 4) irq.set_irq_level(0, false);
        if (off == 4 && rate_switch) clock.set_cycle_ps(clock.cycle_ps() == 20'000 ? 62'500 : 20'000);
        if (off == 0 && !busy) {
            busy = true;
            steps_left = 5;
            step();
        }
    }
    void visit_state(StateVisitor& v) override {
        v("busy", busy);
        v("seq", seq);
        v("steps_left", steps_left);
    }
    void step() {
        clock.after(7 * kUs + 300'000, [this] {
            if (--steps_left > 0) {
                step();
            } else {
                busy = false;
                ++seq;
            }
        });
    }
    void tick() {
        clock.after(100 * kUs, [this] {
            irq.set_irq_level(0, true);
            tick();
        });
    }
};

struct Outcome {
    std::vector<std::tuple<Picos, std::uint32_t, std::uint32_t>> writes;
    std::uint64_t cycles = 0, instructions = 0, exceptions = 0;
    std::uint64_t blocks = 0, stores = 0;  // compared where the same blocks run (not fast-forward against a full run)
    std::array<std::uint32_t, 4> sram{};
    std::uint32_t pc = 0, r5 = 0;
    std::uint32_t resume = 0;  // Cpu::pc()
    Picos now = 0, skipped = 0;
    bool operator==(const Outcome& o) const {
        return writes == o.writes && cycles == o.cycles && instructions == o.instructions &&
               exceptions == o.exceptions && sram == o.sram && pc == o.pc && r5 == o.r5 && now == o.now;
    }
};

// The loops image on a core with the stepper, reset, the first tick due.
struct LoopsRig {
    Clock clock;
    AllClocked gates;
    Scs scs{clock};
    MemoryMap mem{clock, gates};
    Stepper dev{clock, scs};
    std::unique_ptr<Cpu> cpu;
    const ElfImage image;

    // Another image of the same device, and without its tick, on request.
    explicit LoopsRig(bool fast_forward, const std::string& name = "loops", bool ticking = true)
        : image(ElfImage::load(std::string(TEST_IMAGES) + "/" + name + ".elf")) {
        clock.set_cycle_ps(20'000);
        mem.add_device(map::kScsBase, map::kScsSize, scs, std::nullopt);
        mem.add_device(0x40001000, 0x1000, dev, std::nullopt);
        cpu = std::make_unique<Cpu>(clock, mem, scs, CpuConfig{fast_forward, /*stop_on_fault=*/false, {exc::kFirstDevice}});
        load_image(image, mem);
        cpu->reset();
        if (ticking) dev.tick();
    }
};

// Runs the image to `end`; with a seed, in slices of pseudo-random lengths
// from 1 ps to `max_slice`.
// With `watched`, a read watchpoint is set on a word nothing reads: a
// memory hook, so every device access takes the engine's own I/O path.
// With `every_boundary`, a block counter makes the core look at every block
// boundary in full (the common boundary's shortcut not taken); with
// `rate_switch`, the stepper's commands switch the clock rate.
struct CountEveryBlock final : BlockCounter {
    void ran(std::uint32_t, std::uint32_t) override {}
    void skipped_turns(std::uint64_t, std::uint64_t, std::uint64_t) override {}
    void skipped_block(std::uint32_t, std::uint32_t, std::uint64_t) override {}
    void exception_entry(unsigned, std::uint32_t) override {}
};
Outcome run_loops(bool fast_forward, Picos end, std::uint64_t seed = 0, Picos max_slice = 300 * kUs,
                  bool watched = false, bool every_boundary = false, bool rate_switch = false) {
    LoopsRig rig(fast_forward);
    Clock& clock = rig.clock;
    Cpu& cpu = *rig.cpu;
    CountEveryBlock counter;
    if (every_boundary) cpu.set_block_counter(&counter);
    rig.dev.rate_switch = rate_switch;
    EXPECT_TRUE(cpu.ram_stores().device_access_direct())
        << "device accesses no longer bypass the engine's I/O dispatch on this library version";
    if (watched) {
        EXPECT_TRUE(cpu.insert_watchpoint(0x20006000, 4, Cpu::WatchKind::Read));
    }
    std::uint64_t x = seed;
    while (clock.now() < end) {
        Picos target = end;
        if (seed != 0) {
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            target = std::min(end, clock.now() + 1 + (x >> 20) % max_slice);
        }
        const StopInfo stop = cpu.run_until(target);
        EXPECT_EQ(stop.reason, StopReason::EndOfTime) << stop.message;
        if (stop.reason != StopReason::EndOfTime) break;
    }
    Outcome o;
    o.writes = rig.dev.writes;
    o.cycles = clock.cycles();
    o.instructions = cpu.instructions();
    o.exceptions = cpu.exception_count();
    o.blocks = cpu.blocks_run();
    o.stores = cpu.stores_run();
    (void)rig.mem.peek(0x20000400, o.sram.data(), sizeof o.sram);
    o.pc = cpu.reg(UC_ARM_REG_PC);
    o.resume = cpu.pc();
    o.r5 = cpu.reg(UC_ARM_REG_R5);
    o.now = clock.now();
    o.skipped = cpu.fast_forwarded();
    return o;
}

TEST(FastForwardExactness, EveryLoopKindMatchesTheFullRunInOneGoAndInSlices) {
    const Picos end = 40 * kMs;
    const Outcome full = run_loops(false, end);
    EXPECT_EQ(full.sram[0], 40u) << "every pass ran";
    EXPECT_GT(full.sram[1], 350u) << "the ticks went on";
    EXPECT_GT(full.exceptions, 350u);
    EXPECT_EQ(full.skipped, 0u);
    const Outcome ff = run_loops(true, end);
    EXPECT_GT(ff.skipped, end / 2) << "most of the run is skipped";
    EXPECT_TRUE(ff == full) << "fast-forward in one go";
    // Slices that end at arbitrary times stop the core in every phase of a
    // turn, just after events and just before them.
    const struct {
        std::uint64_t seed;
        Picos max_slice;
    } slicings[] = {{1, 300 * kUs}, {2, 20 * kUs}, {3, 3 * kUs}, {4, 2 * kMs}, {5, 500'000}};
    for (const auto& s : slicings) {
        SCOPED_TRACE(s.seed);
        EXPECT_TRUE(run_loops(true, end, s.seed, s.max_slice) == full) << "fast-forward in slices";
        EXPECT_TRUE(run_loops(false, end, s.seed, s.max_slice) == full) << "full run in slices";
    }
}

TEST(FastForwardExactness, DeviceAccessesAreTheSameDirectAndThroughTheEnginesDispatch) {
    // The device sees the same accesses at the same times, and the core
    // ends in the same state, whether its accesses come straight from the
    // engine's load and store helpers or through the engine's I/O dispatch.
    const Picos end = 12 * kMs;
    // A watchpoint's instruction hooks leave the engine's own PC register
    // behind after a stop at a block boundary: the core's resume address
    // stands for it.
    const auto same = [](Outcome a, const Outcome& b) {
        a.pc = b.pc;
        return a == b && a.resume == b.resume;
    };
    for (const bool ff : {true, false}) {
        SCOPED_TRACE(ff);
        const Outcome direct = run_loops(ff, end);
        EXPECT_FALSE(direct.writes.empty());
        EXPECT_TRUE(same(run_loops(ff, end, 0, 300 * kUs, /*watched=*/true), direct));
        EXPECT_TRUE(same(run_loops(ff, end, 9, 40 * kUs, /*watched=*/true), direct)) << "in slices";
    }
}

TEST(FastForwardExactness, RunsOfAnyLengthEndAlike) {
    // Ends in the middle of skips, delays, waits and the final idle loop.
    for (const Picos end : {Picos{1}, 37 * kUs + 11, 513 * kUs, 3 * kMs + 123'457, 9 * kMs + 999'999, 27 * kMs + 1}) {
        SCOPED_TRACE(end);
        const Outcome full = run_loops(false, end);
        EXPECT_TRUE(run_loops(true, end) == full);
        EXPECT_TRUE(run_loops(true, end, 7, 50 * kUs) == full);
    }
}

TEST(FastForwardExactness, TheCommonBoundaryIsTheFullOne) {
    // The common block boundary charges a block and goes on while the clock
    // has not reached what the core must look at, by a bound it keeps in
    // cycles. With every boundary looked at in full instead, the device
    // sees the same accesses at the same times and every figure is the
    // same: through events scheduled in the middle of a block, the stable
    // reads fast-forward checks, interrupts, and a clock rate switched by a
    // store in the middle of a block (after which a bound in cycles taken at
    // the old rate no longer holds).
    const Picos end = 15 * kMs;
    for (const bool ff : {true, false}) {
        for (const bool rate_switch : {false, true}) {
            SCOPED_TRACE(testing::Message() << "fast-forward " << ff << ", rate switch " << rate_switch);
            const Outcome full = run_loops(ff, end, 0, 300 * kUs, false, /*every_boundary=*/true, rate_switch);
            EXPECT_GT(full.writes.size(), 20u);
            // In one go, and in slices that end anywhere.
            for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{11}}) {
                const Outcome common = run_loops(ff, end, seed, 40 * kUs, false, false, rate_switch);
                EXPECT_TRUE(common == full) << "seed " << seed;
                if (seed != 0) continue;  // slices cut skips short: more blocks run
                EXPECT_EQ(common.blocks, full.blocks);
                EXPECT_EQ(common.stores, full.stores);
                EXPECT_EQ(common.skipped, full.skipped);
            }
        }
    }
}

TEST(FastForwardExactness, LongStretchesOfTheCommonBoundaryKeepTheFullOnesCountsAndTrace) {
    // Stretches of plain code many times longer than the common boundary
    // goes between boundaries it looks at, with no event due, each ended by
    // a poll that fast-forward skips by the blocks the common boundary took
    // (a turn through a leaf call, skipped at once when the trace of its
    // blocks holds: a turn later by its registers otherwise). Every figure
    // (blocks run, stores, time skipped) is that of a run that looks at
    // every boundary in full, in one go; in slices that end anywhere the
    // device sees the same and the run ends the same.
    const Picos end = 40 * kMs;
    const auto run = [&](bool ff, bool every_boundary, std::uint64_t seed) {
        LoopsRig rig(ff, "compute_poll", /*ticking=*/false);
        CountEveryBlock counter;
        if (every_boundary) rig.cpu->set_block_counter(&counter);
        std::uint64_t x = seed;
        while (rig.clock.now() < end) {
            Picos target = end;
            if (seed != 0) {
                x = x * 6364136223846793005ULL + 1442695040888963407ULL;
                target = std::min(end, rig.clock.now() + 1 + (x >> 20) % (700 * kUs));
            }
            const StopInfo stop = rig.cpu->run_until(target);
            EXPECT_EQ(stop.reason, StopReason::EndOfTime) << stop.message;
            if (stop.reason != StopReason::EndOfTime) break;
        }
        Outcome o;
        o.writes = rig.dev.writes;
        o.cycles = rig.clock.cycles();
        o.instructions = rig.cpu->instructions();
        o.exceptions = rig.cpu->exception_count();
        o.blocks = rig.cpu->blocks_run();
        o.stores = rig.cpu->stores_run();
        (void)rig.mem.peek(0x20000400, o.sram.data(), sizeof o.sram);
        o.pc = rig.cpu->reg(UC_ARM_REG_PC);
        o.r5 = rig.cpu->reg(UC_ARM_REG_R5);
        o.now = rig.clock.now();
        o.skipped = rig.cpu->fast_forwarded();
        return o;
    };
    const Outcome reference = run(false, /*every_boundary=*/true, 0);
    for (const bool ff : {true, false}) {
        SCOPED_TRACE(testing::Message() << "fast-forward " << ff);
        const Outcome full = run(ff, /*every_boundary=*/true, 0);
        EXPECT_TRUE(full == reference);
        EXPECT_EQ(full.sram[0], 6u) << "every round ran";
        EXPECT_GT(full.cycles, 6 * 200'000u) << "the stretches are long";
        EXPECT_EQ(full.writes.size(), 6u);
        if (ff) {
            EXPECT_GT(full.skipped, 0u) << "the polls are skipped";
        }
        const Outcome common = run(ff, false, 0);
        EXPECT_TRUE(common == full);
        EXPECT_EQ(common.blocks, full.blocks);
        EXPECT_EQ(common.stores, full.stores);
        EXPECT_EQ(common.skipped, full.skipped);
        for (const std::uint64_t seed : {std::uint64_t{3}, std::uint64_t{8}}) {
            EXPECT_TRUE(run(ff, false, seed) == full) << "in slices, seed " << seed;
        }
    }
}

TEST(FastForwardExactness, WfiSleepsUntilTheNextInterrupt) {
    // The core sleeps from its WFI until the next tick (every 100 us) and
    // resumes after the handler: each wake-up comes just after a tick.
    for (const bool ff : {true, false}) {
        SCOPED_TRACE(ff);
        LoopsRig rig(ff);
        Clock& clock = rig.clock;
        Cpu& cpu = *rig.cpu;
        const ElfImage& image = rig.image;
        std::vector<Picos> asleep, awake;
        std::uint64_t insns_at_sleep = 0, slept_insns = 0;
        const Symbolizer symbols(image.path());
        cpu.add_breakpoint(*symbols.address("sleep") & ~1u, [&] {
            asleep.push_back(clock.now());
            insns_at_sleep = cpu.instructions();
            return true;
        });
        cpu.add_breakpoint(*symbols.address("after_sleep") & ~1u, [&] {
            awake.push_back(clock.now());
            slept_insns += cpu.instructions() - insns_at_sleep;
            return true;
        });
        cpu.run_until(10 * kMs);
        ASSERT_GE(awake.size(), 5u);
        ASSERT_EQ(asleep.size(), awake.size());
        for (std::size_t i = 0; i < awake.size(); ++i) {
            const Picos tick = awake[i] / (100 * kUs) * (100 * kUs);
            EXPECT_GT(tick, asleep[i]) << "it slept until a tick came";
            EXPECT_LT(awake[i] - tick, 2 * kUs) << "and woke with it";
        }
        EXPECT_LT(slept_insns, 20 * awake.size()) << "asleep, the core runs nothing but the tick handler";
    }
}

// A block of read-only registers that read 0, named by a table: `Sparse`
// names only offset 8, so the polling image's first loop reads offset 0,
// which the table does not name, on every turn; `Zeros` names two words.
struct SparseRegs {
    static constexpr Register kRegs[] = {{0x008, "ONLY", Access::ReadOnly}};
    static constexpr std::string_view kName = "sparse";
};
struct ZeroRegs {
    static constexpr Register kRegs[] = {{0x000, "WORD", Access::ReadOnly, 2}};
    static constexpr std::string_view kName = "zeros";
};
template <class Regs>
struct ReadsZero : Device {
    explicit ReadsZero(Clock& c) : Device(c) {}
    std::string_view name() const override { return Regs::kName; }
    void reset() override {}
    std::span<const Register> registers() const override { return Regs::kRegs; }
    std::uint32_t read_reg(std::uint32_t off) override { return peek_reg(off); }
    std::uint32_t peek_reg(std::uint32_t) const override { return 0; }
    void write_reg(std::uint32_t, std::uint32_t, std::uint32_t) override {}
    void visit_state(StateVisitor&) override {}
};
using Sparse = ReadsZero<SparseRegs>;
using Zeros = ReadsZero<ZeroRegs>;

TEST(FastForwardExactness, ALoopReadingAnUnknownRegisterIsReportedOnEveryTurnAsWithoutIt) {
    // Each load of the unknown register is a report, with its time: a loop
    // of such loads is run turn by turn, with fast-forward as without it.
    std::vector<std::string> reports[2];
    std::uint64_t totals[2] = {};
    for (const bool ff : {true, false}) {
        Clock clock;
        AllClocked gates;
        Scs scs{clock};
        MemoryMap mem{clock, gates};
        Sparse dev{clock};
        clock.set_cycle_ps(20'000);
        mem.add_device(map::kScsBase, map::kScsSize, scs, std::nullopt);
        mem.add_device(0x40000000, 0x1000, dev, std::nullopt);
        Cpu cpu(clock, mem, scs, CpuConfig{ff, /*stop_on_fault=*/false, {}});
        const ElfImage image = ElfImage::load(std::string(TEST_IMAGES) + "/polling.elf");
        load_image(image, mem);
        cpu.reset();
        clock.at(150 * kUs, [] {});  // an event to skip to, were the loop skipped
        const StopInfo stop = cpu.run_until(200 * kUs);
        EXPECT_EQ(stop.reason, StopReason::EndOfTime) << stop.message;
        reports[ff ? 0 : 1] = dev.violations();
        totals[ff ? 0 : 1] = dev.log().total();
    }
    EXPECT_GT(totals[1], 1000u) << "a report a turn";
    EXPECT_EQ(totals[0], totals[1]);
    EXPECT_EQ(reports[0], reports[1]);
}

// Clock gates that a test turns off: the block behind them stops responding.
struct SwitchedGates : ClockGates {
    bool ready = true;
    std::uint64_t generation = 0;
    bool peripheral_ready(Gate) const override { return ready; }
    const std::uint64_t& gate_generation() const override { return generation; }
};

TEST(FastForwardExactness, AGateTurnedOffByTheEventASkipLandsOnFaultsTheNextLoad) {
    // The polling image's first loop reads a gated block for ever; an event
    // turns the block's clock off. The first load after the event's boundary
    // is a bus fault, at the same time with fast-forward as without it.
    struct Result {
        StopReason reason;
        Picos when;
        std::uint64_t cycles;
    };
    Result results[2] = {};
    for (const bool ff : {true, false}) {
        Clock clock;
        SwitchedGates gates;
        Scs scs{clock};
        MemoryMap mem{clock, gates};
        Zeros dev{clock};
        clock.set_cycle_ps(20'000);
        mem.add_device(map::kScsBase, map::kScsSize, scs, std::nullopt);
        mem.add_device(0x40000000, 0x1000, dev, Gate{0x18, 0});
        Cpu cpu(clock, mem, scs, CpuConfig{ff, /*stop_on_fault=*/true, {}});
        const ElfImage image = ElfImage::load(std::string(TEST_IMAGES) + "/polling.elf");
        load_image(image, mem);
        cpu.reset();
        clock.at(150 * kUs + 7, [&] {
            gates.ready = false;
            ++gates.generation;
        });
        const StopInfo stop = cpu.run_until(300 * kUs);
        results[ff ? 0 : 1] = Result{stop.reason, clock.now(), clock.cycles()};
    }
    EXPECT_EQ(results[1].reason, StopReason::Fault);
    EXPECT_EQ(results[0].reason, results[1].reason);
    EXPECT_EQ(results[0].when, results[1].when);
    EXPECT_EQ(results[0].cycles, results[1].cycles);
    EXPECT_LT(results[1].when, 151 * kUs) << "a few turns after the event";
}

}  // namespace
}  // namespace board
