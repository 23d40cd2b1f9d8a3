// The engine's store path: on the library version the board was made for,
// its lean stand-in for the page collection is in use (the library calls it),
// and stores still invalidate translated code they overwrite.
#include "core/all_clocked.hpp"
#include "core/store_path.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "core/cpu.hpp"
#include "elf/elf_image.hpp"

namespace board {
namespace {

TEST(StorePath, TheLeanStandInAppliesAndCodeRewrittenInRamRunsAnew) {
    Clock clock;
    AllClocked gates;
    Scs scs{clock};
    MemoryMap mem{clock, gates};
    mem.add_device(map::kScsBase, map::kScsSize, scs, std::nullopt);
    Cpu cpu(clock, mem, scs, CpuConfig{});
    const ElfImage image = ElfImage::load(std::string(TEST_IMAGES) + "/ram_code.elf");
    for (const auto& seg : image.segments()) {
        std::memcpy(mem.flash().data() + seg.load_address, seg.bytes.data(), seg.bytes.size());
    }
    cpu.reset();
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
}

}  // namespace
}  // namespace board
