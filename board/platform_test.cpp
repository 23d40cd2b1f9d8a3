// The platform table against the microcontroller's and the board's facts.
#include "platform.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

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
        {"timer5", 92, 0x40035000}, {"sysctl", -1, 0x400FE000}, {"wdt0", 18, 0x40000000},
        {"usb0", 44, 0x40050000},  {"can1", 40, 0x40041000},  {"qei1", 38, 0x4002D000},
        {"acmp", 25, 0x4003C000},  {"wtimer2", 98, 0x4004C000}, {"udma", 46, 0x400FF000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        const BlockEntry& b = platform_block(c.block);
        EXPECT_EQ(b.irq, c.irq);
        EXPECT_EQ(b.base, c.base);
        EXPECT_EQ(platform_block_at(c.base + 0x10), &b);
    }
    EXPECT_THROW((void)platform_block("uart8"), std::out_of_range);
    EXPECT_EQ(platform_block_at(0x40002000), nullptr);
    // Blocks listed without a model: named, never ready.
    for (const char* n : {"usb0", "can0", "can1", "qei0", "qei1", "acmp"}) EXPECT_TRUE(platform_block(n).model.absent) << n;
    EXPECT_FALSE(platform_block("wdt1").model.absent);
    // The ports' high-performance apertures.
    EXPECT_EQ(platform_block("gpio_a").ahb_base, 0x40058000u);
    EXPECT_EQ(platform_block("gpio_f").ahb_base, 0x4005D000u);
}

TEST(Platform, GatesFollowTheClassAndInstance) {
    std::set<std::string> names;
    const std::pair<const char*, std::uint32_t> classes[] = {
        {"gpio", 0x08}, {"uart", 0x18}, {"i2c", 0x20}, {"timer", 0x04}, {"wtimer", 0x5C}, {"wdt", 0x00},
        {"ssi", 0x1C},  {"pwm", 0x40},  {"qei", 0x44}, {"adc", 0x38},   {"acmp", 0x3C},   {"can", 0x34},
        {"usb", 0x28},  {"eeprom", 0x58}, {"hib", 0x14}, {"udma", 0x0C}};
    for (const BlockEntry& b : platform_blocks()) {
        names.insert(std::string(b.name));
        if (!b.gate) continue;
        SCOPED_TRACE(std::string(b.name));
        const std::string_view n = b.name;
        std::uint32_t cls = 0xFFFF;
        std::size_t longest = 0;
        for (const auto& [prefix, off] : classes)
            if (n.starts_with(prefix) && std::string_view(prefix).size() > longest) {
                longest = std::string_view(prefix).size();
                cls = off;
            }
        EXPECT_EQ(b.gate->rcgc_offset, cls);
        EXPECT_EQ(b.gate->bit, b.instance);
    }
    // Six ports, eight UARTs, four I2C controllers, six timers, six wide
    // timers, two PWM modules, sysctl, the SCS with SysTick and the debug
    // control block inside it, the core's ITM, DWT, FPB and ROM table, two
    // watchdogs; and the blocks without a model: 4 SSI, 2 QEI, 2 ADC, the
    // comparators, 2 CAN, USB, EEPROM, hibernation, the flash controller, uDMA.
    EXPECT_EQ(names.size(), 6u + 8u + 4u + 6u + 6u + 2u + 4u + 4u + 2u + 4u + 2u + 2u + 1u + 2u + 1u + 1u + 1u + 1u + 1u);
    EXPECT_EQ(platform_block_at(0xE000E018)->name, "systick");
    EXPECT_EQ(platform_block_at(0xE000EDFC)->name, "dcb");
    EXPECT_EQ(platform_block_at(0xE000E100)->name, "scs");
}

TEST(Platform, BoardWiring) {
    const BoardWiring& w = board_wiring();
    EXPECT_EQ(w.console_uart, "uart0");
    EXPECT_EQ(w.sensor_i2c, "i2c1");
    EXPECT_EQ(w.tick_timer, "timer1");
    ASSERT_EQ(w.bus_devices.size(), 1u);
    EXPECT_EQ(w.bus_devices[0].name, "sensor");
    EXPECT_EQ(w.bus_devices[0].i2c, "i2c1");
    EXPECT_EQ(w.bus_devices[0].address, 0x60);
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
