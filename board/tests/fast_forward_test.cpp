// Fast-forward changes nothing observable on the real image: runs on several
// scenarios, stopped and resumed at arbitrary times (as a debugger and the
// command line's flushing do), with and without fast-forward, must give the
// same console, bus trace, LED trace, VCD and counts. The long and the many
// random runs are in scripts/exactness.sh; these are the quick cases.
#include "harness.hpp"

namespace systest {
namespace {

// Runs one scenario twice on the simulated board, without and then with fast-forward, and requires
// the same outcome from both. Each run advances the board in pseudo-random slices, flushing the
// traces after each one, then gathers console text, counters and trace files into one record. The
// test compares the two records field by field, so a difference points to the output that
// diverged.
struct Observed {
    std::string console, bus, led, vcd;
    std::uint64_t cycles = 0, instructions = 0, exceptions = 0;
    std::uint32_t pc = 0;
};

Observed run_in_slices(const std::string& scenario, Picos end, bool ff, Picos max_slice, std::uint64_t seed,
                       const TempDir& dir) {
    auto opt = scenario_options(scenario);
    opt.fast_forward = ff;
    opt.trace_bus = dir.file("bus");
    opt.trace_led = dir.file("led");
    opt.vcd = dir.file("vcd");
    Observed o;
    {
        // The inner scope destroys the board before the trace files are read back, so nothing it
        // writes while closing is missed.
        board::Board b(opt);
        std::uint64_t x = seed;
        while (b.clock().now() < end) {
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            // A slice is 1 to max_slice picoseconds: the added 1 guarantees progress, and min()
            // keeps the last slice from passing end. With 20 us the offset is 1 to 20,000,000,
            // about 10 us on average, so 0.32 s takes roughly 32,000 slices. The shift drops the
            // generator's low bits, which repeat with short periods. Zero is tested first because
            // it cannot be a divisor.
            const Picos target = max_slice == 0 ? end : std::min(end, b.clock().now() + 1 + (x >> 17) % max_slice);
            const auto stop = b.run_until(target);
            b.flush_traces();
            if (stop.reason != board::StopReason::EndOfTime) break;
        }
        o.console = b.console();
        o.cycles = b.clock().cycles();
        o.instructions = b.cpu().instructions();
        o.exceptions = b.cpu().exception_count();
        o.pc = b.cpu().reg(UC_ARM_REG_PC);
    }
    // Kept as strings because the second run writes to the same paths.
    o.bus = read_file(dir.file("bus"));
    o.led = read_file(dir.file("led"));
    o.vcd = read_file(dir.file("vcd"));
    return o;
}

TEST(FastForward, SlicedRunsOnEveryKindOfScenarioMatchTheFullRun) {
    struct Case {
        const char* name;
        const char* scenario;
        Picos end;
        Picos slice_ff, slice_full;  // 0: in one go
    };
    // The odd picoseconds added to some ends are less than one 20,000 ps clock at 50 MHz, so those
    // runs are asked to end between clock edges.
    const Case cases[] = {
        {"default, slices of up to 20 us", "{}", seconds(0.32) + 12'345, 20 * kUs, 0},
        {"raw table, slices of up to 2 ms",
         R"({"raw": {"type": "table", "points": [[0, "00 7B 80 17 40"], [0.05, "FF F0 00 1E 00"], [0.1703, "12 34 56 78 9A"]]}})",
         seconds(0.25) + 777, 2 * kMs, 3 * kUs},
        {"ramp, a latch every 7 us", R"({"sample_period": "7 us", "altitude": {"type": "ramp", "from": -20, "to": 900, "end": 0.3}})",
         seconds(0.3), 300 * kUs, 20 * kMs},
        {"bus faults, then a stuck bus",
         R"({"faults": [{"type": "stretch", "at": 0.06, "duration": "300 us"}, {"type": "nack_address", "at": 0.1},
                        {"type": "arbitration_lost", "at": 0.15}, {"type": "absent", "from": 0.18, "until": 0.2},
                        {"type": "stuck_sda", "at": 0.24}]})",
         seconds(0.45) + 1, 1 * kUs, 50 * kMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Observed full = run_in_slices(c.scenario, c.end, false, c.slice_full, 1, dir);
        // A different seed and slice limit make the two runs pause at different times.
        const Observed ff = run_in_slices(c.scenario, c.end, true, c.slice_ff, 2, dir);
        // Guards against two nearly empty traces passing as equal.
        EXPECT_GT(count_lines(full.bus), 100u);
        // Comparing inside EXPECT_TRUE keeps a failure from printing both long texts.
        EXPECT_TRUE(ff.console == full.console) << "console differs";
        EXPECT_TRUE(ff.bus == full.bus) << "bus trace differs";
        EXPECT_TRUE(ff.led == full.led) << "LED trace differs";
        EXPECT_TRUE(ff.vcd == full.vcd) << "VCD differs";
        EXPECT_EQ(ff.cycles, full.cycles);
        EXPECT_EQ(ff.instructions, full.instructions);
        EXPECT_EQ(ff.exceptions, full.exceptions);
        EXPECT_EQ(ff.pc, full.pc);
    }
}

}  // namespace
}  // namespace systest
