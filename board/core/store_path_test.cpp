// The engine's store path: on the library version the board was made for,
// its lean stand-in for the page collection is in use (the library calls it),
// stores to SRAM that holds no code take the engine's fast path, and stores
// still invalidate translated code they overwrite and still reach a
// debugger's watchpoints.
#include "core/all_clocked.hpp"
#include "core/store_path.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "core/cpu.hpp"
#include "elf/elf_image.hpp"
#include "elf/load_image.hpp"

namespace board {
namespace {

struct Rig {
    explicit Rig(const char* image_name) {
        mem.add_device(map::kScsBase, map::kScsSize, scs, std::nullopt);
        const ElfImage image = ElfImage::load(std::string(TEST_IMAGES) + "/" + image_name);
        load_image(image, mem);
        cpu.reset();
    }
    Clock clock;
    AllClocked gates;
    Scs scs{clock};
    MemoryMap mem{clock, gates};
    Cpu cpu{clock, mem, scs, CpuConfig{}};
};

TEST(StorePath, TheLeanStandInAppliesAndCodeRewrittenInRamRunsAnew) {
    Rig rig("ram_code.elf");
    Cpu& cpu = rig.cpu;
    MemoryMap& mem = rig.mem;
    const StopInfo stop = cpu.run_until(1'000'000'000);
    EXPECT_EQ(stop.reason, StopReason::EndOfTime) << stop.message;
    std::uint32_t results[4] = {};
    ASSERT_TRUE(mem.peek(0x20000400, results, sizeof results));
    EXPECT_EQ(results[3], 1u) << "the program ran to its end";
    EXPECT_EQ(results[0], 1u);
    EXPECT_EQ(results[1], 2u) << "a halfword store over translated code: the new code runs";
    EXPECT_EQ(results[2], 3u) << "a byte store over translated code: the new code runs";

    const StorePath p = store_path();
    EXPECT_EQ(p.engine_version, "2.0.1");
    EXPECT_TRUE(p.lean) << "libunicorn " << p.engine_version
                        << ": the lean store path was made for 2.0.1; check that version's page collection "
                           "is still unused on the ARM target before allowing this one";
    EXPECT_TRUE(p.interposed) << "the library no longer calls the board's page collection stand-in "
                                 "(not exported from the executable, or no longer called through the PLT)";
    EXPECT_TRUE(p.chain_returns);
    EXPECT_GT(p.returns_chained, 0u) << "the program's returns (bx lr) were not translated through the board's "
                                        "stand-in for tcg_gen_exit_tb_arm";
    // The page the code was copied to took its first store on the fast
    // path; once code was translated from it, no store to SRAM did.
    EXPECT_GT(cpu.ram_stores().pages_fast(), 0u);
    EXPECT_TRUE(cpu.ram_stores().code_in_ram());
}

TEST(StorePath, StoresToRamWithoutCodeRunFastAndStillReachAWatchpoint) {
    Rig rig("ram_stores.elf");
    Cpu& cpu = rig.cpu;
    ASSERT_TRUE(cpu.ram_stores().available()) << "the fast path to RAM no longer applies to this library";
    StopInfo stop = cpu.run_until(1'000'000'000);  // 1 ms
    ASSERT_EQ(stop.reason, StopReason::EndOfTime) << stop.message;
    EXPECT_GE(cpu.ram_stores().pages_fast(), 2u) << "both pages the loop stores to are on the fast path";
    EXPECT_FALSE(cpu.ram_stores().code_in_ram());
    std::uint32_t count = 0, twice = 0;
    ASSERT_TRUE(rig.mem.peek(0x20000800, &count, 4));
    ASSERT_TRUE(rig.mem.peek(0x20001C00, &twice, 4));
    EXPECT_GT(count, 1000u);
    EXPECT_EQ(twice, count * 2) << "every store landed";

    // A watchpoint on a word the loop has been storing to on the fast path
    // sees the next store.
    ASSERT_TRUE(cpu.insert_watchpoint(0x20001C00, 4, Cpu::WatchKind::Write));
    stop = cpu.run_until(2'000'000'000);
    ASSERT_EQ(stop.reason, StopReason::Halted) << stop.message;
    EXPECT_EQ(cpu.halt().kind, Cpu::HaltKind::Watchpoint);
    EXPECT_EQ(cpu.halt().address, 0x20001C00u);
    ASSERT_TRUE(rig.mem.peek(0x20001C00, &twice, 4));
    ASSERT_TRUE(rig.mem.peek(0x20000800, &count, 4));
    EXPECT_EQ(twice, count * 2);

    // Gone again: back on the fast path, and the loop runs on to the end.
    const std::uint64_t pages = cpu.ram_stores().pages_fast();
    ASSERT_TRUE(cpu.remove_watchpoint(0x20001C00, 4, Cpu::WatchKind::Write));
    stop = cpu.run_until(3'000'000'000);
    EXPECT_EQ(stop.reason, StopReason::EndOfTime) << stop.message;
    EXPECT_GT(cpu.ram_stores().pages_fast(), pages);
}

}  // namespace
}  // namespace board
