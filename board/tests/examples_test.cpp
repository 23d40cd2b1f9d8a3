// The example images of examples/ (firmware written the usual way, at
// register level) run on the board: gates legacy and modern, the
// high-performance GPIO aperture, 80 MHz through RCC2/DIV400, a system reset
// by AIRCR and by the watchdog, the raw .bin form of an image.
#include "harness.hpp"

#include "devices/sysctl.hpp"

namespace systest {
namespace {

board::BoardOptions example(const std::string& name) {
    board::BoardOptions o;
    o.image = std::string(EXAMPLES_DIR) + "/" + name;
    return o;
}

std::uint32_t sram_word(board::Board& b, std::uint32_t address) {
    std::uint32_t v = 0;
    EXPECT_TRUE(b.memory().peek(address, &v, 4));
    return v;
}

// Times at which a pin of port F changed, and its levels.
struct PinLog {
    std::vector<std::pair<Picos, bool>> changes;
    PinLog(board::Board& b, unsigned pin) {
        b.gpio('F').add_pin_listener([this, pin](unsigned p, bool level, Picos when) {
            if (p == pin) changes.emplace_back(when, level);
        });
    }
};

TEST(Examples, ButtonsLightTheirLedsThroughLegacyAndModernGates) {
    struct Case {
        const char* image;
        const char* button;
        const char* led;
    };
    for (const Case& c : {Case{"buttons_legacy.elf", "SW1", "red"}, Case{"buttons_legacy.elf", "SW2", "green"},
                          Case{"buttons_modern.elf", "SW1", "blue"}}) {
        SCOPED_TRACE(std::string(c.image) + " " + c.button);
        board::Board b(example(c.image));
        EXPECT_EQ(b.run_for(seconds(0.001)).reason, board::StopReason::EndOfTime);
        EXPECT_FALSE(b.led(c.led));
        b.press(c.button, true);
        b.run_for(seconds(0.001));
        EXPECT_TRUE(b.led(c.led));
        b.press(c.button, false);
        b.run_for(seconds(0.001));
        EXPECT_FALSE(b.led(c.led));
        EXPECT_TRUE(b.sysctl().violations().empty());
        EXPECT_FALSE(b.cpu().first_fault().has_value());
    }
}

TEST(Examples, Rcc2Div400RunsAt80MHzAndSysTickCountsItsClocks) {
    for (const char* image : {"clock80.elf", "clock80.bin"}) {
        SCOPED_TRACE(image);
        board::Board b(example(image));
        PinLog red(b, 1);
        b.run_for(seconds(0.006));
        EXPECT_EQ(b.sysctl().sysclk_hz(), 80'000'000u);
        EXPECT_EQ(b.clock().cycle_ps(), 12'500u);
        EXPECT_TRUE(b.sysctl().violations().empty()) << b.sysctl().violations().front();
        ASSERT_GE(red.changes.size(), 4u);
        // 80000 clocks of 12.5 ns between toggles.
        for (std::size_t i = 2; i < red.changes.size(); ++i)
            EXPECT_EQ(red.changes[i].first - red.changes[i - 1].first, 80'000u * 12'500u);
    }
}

// Through the ROM: clock-set with the RCC2/DIV400 form of the clock word,
// clock-get agreeing with the board, the delay at 3 cycles a turn.
TEST(Examples, TheRomSetsAndReads80MHzAndItsDelayCountsThreeCyclesATurn) {
    board::Board b(example("rom_clock80.elf"));
    PinLog red(b, 1);
    b.run_for(seconds(0.01));
    EXPECT_EQ(b.sysctl().sysclk_hz(), 80'000'000u);
    EXPECT_EQ(sram_word(b, symbol(b, "clock_hz")), 80'000'000u);
    EXPECT_TRUE(b.sysctl().violations().empty()) << b.sysctl().violations().front();
    EXPECT_FALSE(b.cpu().first_fault().has_value());
    ASSERT_GE(red.changes.size(), 4u);
    // 26666 turns of 3 cycles (less the last turn's untaken branch) and the
    // loop's own few instructions between toggles, every time the same.
    const Picos period = red.changes[2].first - red.changes[1].first;
    EXPECT_GE(period, (26'666u * 3u - 1u) * 12'500u);
    EXPECT_LE(period, (26'666u * 3u + 40u) * 12'500u);
    for (std::size_t i = 2; i < red.changes.size(); ++i) EXPECT_EQ(red.changes[i].first - red.changes[i - 1].first, period);
}

// Hibernation: the RTC counts the 32.768 kHz clock, the match at 1 s wakes
// the chip with a reset, and the battery-backed words outlive it.
TEST(Examples, AnRtcMatchWakesTheChipWithItsBatteryBackedWordsKept) {
    board::Board b(example("rtc_wake.elf"));
    PinLog green(b, 3);
    b.run_for(seconds(0.9));
    EXPECT_EQ(b.system_resets(), 0u);
    EXPECT_FALSE(b.led("green"));
    b.run_for(seconds(0.2));
    EXPECT_EQ(b.system_resets(), 1u);
    EXPECT_EQ(sram_word(b, symbol(b, "wakes")), 1u);
    EXPECT_EQ(sram_word(b, symbol(b, "woke_at")), 1u);
    EXPECT_TRUE(b.led("green"));
    ASSERT_FALSE(green.changes.empty());
    // The counter started after six stores of 3 clocks of 32.768 kHz each
    // (the WRC waits): the match is 1 s after its load, the wake right then.
    EXPECT_GT(green.changes.front().first, seconds(1.0));
    EXPECT_LT(green.changes.front().first, seconds(1.002));
    EXPECT_FALSE(b.cpu().first_fault().has_value());
}

TEST(Examples, SysResetReqRebootsWithSramKeptAndTheCauseInResc) {
    board::Board b(example("reboot.elf"));
    const std::uint32_t boots = symbol(b, "boots"), causes = symbol(b, "causes");
    EXPECT_EQ(b.run_for(seconds(0.005)).reason, board::StopReason::EndOfTime);
    EXPECT_EQ(b.system_resets(), 2u);
    EXPECT_EQ(sram_word(b, boots), 3u);
    EXPECT_EQ(sram_word(b, causes), board::SysCtl::kResetPor);
    EXPECT_EQ(sram_word(b, causes + 4), board::SysCtl::kResetSw);
    EXPECT_EQ(sram_word(b, causes + 8), board::SysCtl::kResetSw);
    EXPECT_TRUE(b.led("green"));
    EXPECT_EQ(b.sysctl().reset_causes(), 0u);  // cleared by the last boot
}

TEST(Examples, StopOnResetEndsTheRunAtTheFirstReset) {
    auto o = example("reboot.elf");
    o.stop_on_reset = true;
    board::Board b(o);
    const board::StopInfo stop = b.run_for(seconds(0.005));
    EXPECT_EQ(stop.reason, board::StopReason::ResetRequest);
    EXPECT_EQ(b.system_resets(), 0u);
}

TEST(Examples, TheWatchdogsSecondTimeOutRebootsTheChip) {
    board::Board b(example("watchdog.elf"));
    const std::uint32_t causes = symbol(b, "causes");
    PinLog blue(b, 2);
    b.run_for(seconds(0.02));
    EXPECT_EQ(b.system_resets(), 1u);
    EXPECT_EQ(sram_word(b, causes), board::SysCtl::kResetPor);
    EXPECT_EQ(sram_word(b, causes + 4), board::SysCtl::kResetWdt0);
    EXPECT_TRUE(b.led("blue"));
    // Five feeds 1 ms apart, then two time-outs of 16000 clocks (1 ms each).
    ASSERT_FALSE(blue.changes.empty());
    EXPECT_GT(blue.changes.front().first, seconds(0.007));
    EXPECT_LT(blue.changes.front().first, seconds(0.0072));
}

TEST(Examples, ABlockWithoutAModelFaultsWithItsName) {
    board::Board b(example("no_model.elf"));
    const board::StopInfo stop = b.run_for(seconds(0.001));
    EXPECT_EQ(stop.reason, board::StopReason::Fault);
    EXPECT_NE(stop.message.find("load from 0x40050008 (no model of USB0 at 0x40050000)"), std::string::npos) << stop.message;
    bool named = false;
    for (const auto& v : b.sysctl().violations()) named = named || v.find("no model of USB0 at 0x40050000") != std::string::npos;
    EXPECT_TRUE(named);
}

}  // namespace
}  // namespace systest
