#include "devices/hibernation.hpp"

#include <gtest/gtest.h>

namespace board {
namespace {

using H = Hibernation;

struct HibTest : testing::Test {
    Clock clock;
    Hibernation hib{clock};
    std::uint32_t rd(std::uint32_t off) { return hib.read(off, 4); }
    void run_for(Picos t) { clock.run_until(clock.now() + t); }
    // A store as firmware makes it: after WRC reads 1 again.
    void store(std::uint32_t off, std::uint32_t v) {
        while ((rd(H::kCtl) & H::Wrc::mask) == 0) run_for(1'000'000);
        hib.write(off, v, 4);
    }
};

constexpr Picos kWrite = (3 * kPicosPerSecond + H::kHz - 1) / H::kHz;  // 3 clocks of 32.768 kHz

// Every store takes 3 clocks of 32.768 kHz (WRC reads 0, WC at the end); one
// made while WRC = 0 is ignored and reported.
TEST_F(HibTest, StoresWaitForWrc) {
    EXPECT_EQ(rd(H::kCtl), H::Wrc::mask);
    hib.write(H::kData, 0x1234, 4);
    EXPECT_EQ(rd(H::kCtl) & H::Wrc::mask, 0u);
    hib.write(H::kData + 4, 0x5678, 4);  // too early
    run_for(kWrite - 1);
    EXPECT_EQ(rd(H::kCtl) & H::Wrc::mask, 0u);
    run_for(1);
    EXPECT_EQ(rd(H::kCtl), H::Wrc::mask);
    EXPECT_EQ(rd(H::kRis), H::Wc::mask);
    EXPECT_EQ(rd(H::kData), 0x1234u);
    EXPECT_EQ(rd(H::kData + 4), 0u);
    EXPECT_EQ(hib.log().total(), 1u);
}

// The counter: seconds and 1/32768 s sub-seconds while CLK32EN and RTCEN, the
// match at RTCM0:RTCSSM raising RTCALT0 and the interrupt; a system reset
// keeps it all (the block has its own supply).
TEST_F(HibTest, CounterMatchAndInterruptKeptAcrossReset) {
    store(H::kCtl, H::Clk32En::mask);
    store(H::kRtcld, 5);
    store(H::kRtcm0, 7);
    store(H::kRtcss, 0x4000u << 16);  // match at 7.5 s
    store(H::kIm, H::RtcAlt0::mask);
    store(H::kData + 60, 0xCAFE);
    run_for(kWrite);
    EXPECT_EQ(rd(H::kRtcc), 5u);  // RTCEN still 0: not counting
    store(H::kCtl, H::Clk32En::mask | H::RtcEn::mask);
    const Picos start = clock.now();
    run_for(kPicosPerSecond);
    EXPECT_EQ(rd(H::kRtcc), 6u);
    hib.system_reset();
    EXPECT_EQ(rd(H::kData + 60), 0xCAFEu);
    EXPECT_FALSE(hib.interrupt());
    run_for(start + kPicosPerSecond * 5 / 2 - clock.now() - 1);
    EXPECT_EQ(rd(H::kRis) & H::RtcAlt0::mask, 0u);
    run_for(2);
    EXPECT_EQ(rd(H::kRis) & H::RtcAlt0::mask, H::RtcAlt0::mask);
    EXPECT_TRUE(hib.interrupt());
    EXPECT_EQ(rd(H::kRtcc), 7u);
    EXPECT_EQ(rd(H::kRtcss) & 0x7FFFu, 0x4000u);
    store(H::kIc, H::RtcAlt0::mask);
    run_for(kWrite);
    EXPECT_FALSE(hib.interrupt());
    // What --nvm keeps comes back on a new battery's block.
    const Hibernation::Kept k = hib.kept();
    Clock other;
    Hibernation again{other};
    again.restore(k);
    EXPECT_EQ(again.read(H::kData + 60, 4), 0xCAFEu);
    EXPECT_EQ(again.read(H::kRtcc, 4), 7u);
}

}  // namespace
}  // namespace board
