// The platform table against the microcontroller's and the board's facts.
#include "platform.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace board {
namespace {

TEST(Platform, DeviceInterruptsAndInstances) {
    struct Case {
        const char* block;
        int irq;
        std::uint32_t base;
    };
    const Case cases[] = {
        {"gpio_a", 0, 0x40004000}, {"gpio_b", 1, 0x40005000}, {"gpio_c", 2, 0x40006000},
        {"gpio_d", 3, 0x40007000}, {"gpio_e", 4, 0x40024000}, {"gpio_f", 30, 0x40025000},
        {"uart0", 5, 0x4000C000},  {"uart1", 6, 0x4000D000},  {"uart2", 33, 0x4000E000},
        {"uart7", 63, 0x40013000}, {"i2c0", 8, 0x40020000},   {"i2c1", 37, 0x40021000},
        {"i2c3", 69, 0x40023000},  {"timer0", 19, 0x40030000}, {"timer1", 21, 0x40031000},
        {"timer2", 23, 0x40032000}, {"timer3", 35, 0x40033000}, {"timer4", 70, 0x40034000},
        {"timer5", 92, 0x40035000}, {"sysctl", -1, 0x400FE000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        const BlockEntry& b = platform_block(c.block);
        EXPECT_EQ(b.irq, c.irq);
        EXPECT_EQ(b.base, c.base);
        EXPECT_EQ(platform_block_at(c.base + 0x10), &b);
    }
    EXPECT_THROW((void)platform_block("uart8"), std::out_of_range);
    EXPECT_EQ(platform_block_at(0x40000000), nullptr);
}

TEST(Platform, GatesFollowTheClassAndInstance) {
    std::set<std::string> names;
    for (const BlockEntry& b : platform_blocks()) {
        names.insert(std::string(b.name));
        if (!b.gate) continue;
        SCOPED_TRACE(std::string(b.name));
        const std::string_view n = b.name;
        const std::uint32_t cls = n.starts_with("gpio") ? 0x08 : n.starts_with("uart") ? 0x18 : n.starts_with("i2c") ? 0x20
                                 : n.starts_with("wtimer") ? 0x5C
                                 : n.starts_with("pwm")    ? 0x40 : 0x04;
        EXPECT_EQ(b.gate->rcgc_offset, cls);
        EXPECT_EQ(b.gate->bit, b.instance);
    }
    // Six ports, eight UARTs, four I2C controllers, six timers, six wide
    // timers, two PWM modules, sysctl, the SCS with SysTick and the debug
    // control block inside it, and the core's ITM, DWT, FPB and ROM table.
    EXPECT_EQ(names.size(), 6u + 8u + 4u + 6u + 6u + 2u + 4u + 4u);
    EXPECT_EQ(platform_block_at(0xE000E018)->name, "systick");
    EXPECT_EQ(platform_block_at(0xE000EDFC)->name, "dcb");
    EXPECT_EQ(platform_block_at(0xE000E100)->name, "scs");
}

TEST(Platform, BoardWiring) {
    const BoardWiring& w = board_wiring();
    EXPECT_EQ(w.console_uart, "uart0");
    EXPECT_EQ(w.sensor_i2c, "i2c1");
    EXPECT_EQ(w.sensor_address, 0x60);
    EXPECT_EQ(w.leds[0].colour, "red");
    EXPECT_EQ(w.leds[0].pin.pin, 1u);
    EXPECT_EQ(w.leds[1].colour, "blue");
    EXPECT_EQ(w.leds[1].pin.pin, 2u);
    EXPECT_EQ(w.leds[2].colour, "green");
    EXPECT_EQ(w.leds[2].pin.pin, 3u);
    EXPECT_EQ(w.buttons[0].name, "SW1");
    EXPECT_EQ(w.buttons[0].pin.pin, 4u);
    EXPECT_EQ(w.buttons[1].name, "SW2");
    EXPECT_EQ(w.buttons[1].pin.pin, 0u);
    const BlockEntry& console = platform_block(w.console_uart);
    EXPECT_EQ(console.pins[0].port, 'A');  // RX PA0
    EXPECT_EQ(console.pins[1].pin, 1u);    // TX PA1
}

}  // namespace
}  // namespace board
