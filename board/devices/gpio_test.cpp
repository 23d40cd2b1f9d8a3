#include "devices/gpio.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>
#include <vector>

namespace board {
namespace {

using P = GpioPort;

struct DataCase {
    std::uint32_t latch_before;
    std::uint32_t mask;  // address mask
    std::uint32_t value;
    std::uint32_t latch_after;
};

TEST(Gpio, MaskedDataStoreChangesOnlyTheMaskedPins) {
    const DataCase cases[] = {
        {0x00, 0x04, 0xFF, 0x04},  // LED on through the pin-2 mask
        {0xFF, 0x04, 0x00, 0xFB},  // LED off, the others untouched
        {0x00, 0x04, 0x01, 0x00},  // value bit 0 does not line up with pin 2
        {0x5A, 0x00, 0xFF, 0x5A},  // empty mask: nothing changes
        {0x00, 0xFF, 0xA5, 0xA5},
        {0xF0, 0x0F, 0x03, 0xF3},
        {0x81, 0x7E, 0xFF, 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask " << c.mask << " value " << c.value);
        Clock clock;
        P port(clock, 'B');
        port.write(P::kDen, 0xFF, 4);
        port.write(P::kDir, 0xFF, 4);
        port.write(P::data_offset(0xFF), c.latch_before, 4);
        port.write(P::data_offset(c.mask), c.value, 4);
        EXPECT_EQ(port.config().data, c.latch_after);
        EXPECT_EQ(port.read(P::data_offset(0xFF), 4), c.latch_after);
        for (unsigned pin = 0; pin < 8; ++pin) EXPECT_EQ(port.pin_level(pin), ((c.latch_after >> pin) & 1u) != 0);
    }
}

TEST(Gpio, MaskedDataLoadReturnsOnlyTheMaskedPins) {
    Clock clock;
    P port(clock, 'A');
    port.write(P::kDen, 0xFF, 4);
    port.write(P::kDir, 0x0F, 4);
    port.write(P::data_offset(0xFF), 0x05, 4);
    port.set_input_level(4, true);
    port.set_input_level(5, false);
    port.write(P::kPdr, 0x40, 4);  // pin 6 pulled low; pin 7 floats (reads 0)
    port.write(P::kPur, 0x08, 4);  // pin 3 is an output: its pull does not matter
    // Levels: pins 0..7 = 1,0,1,0, 1,0,0,0
    EXPECT_EQ(port.read(P::data_offset(0xFF), 4), 0x15u);
    EXPECT_EQ(port.read(P::data_offset(0x04), 4), 0x04u);
    EXPECT_EQ(port.read(P::data_offset(0x02), 4), 0x00u);
    EXPECT_EQ(port.read(P::data_offset(0xF0), 4), 0x10u);
    port.write(P::kPur, 0x80, 4);  // pin 7 pulled up
    EXPECT_EQ(port.read(P::data_offset(0xF0), 4), 0x90u);
    EXPECT_EQ(port.read(P::data_offset(0x31), 1), 0x11u);
    EXPECT_EQ(port.read(P::data_offset(0xFF) + 1, 1), 0u);  // upper lanes hold no pins
    // Pins without digital enable read 0 whatever their level.
    port.write(P::kDen, 0x0F, 4);
    EXPECT_EQ(port.read(P::data_offset(0xFF), 4), 0x05u);
}

TEST(Gpio, SubWordDataStores) {
    Clock clock;
    P port(clock, 'F');
    port.write(P::kDen, 0xFF, 4);
    port.write(P::kDir, 0xFF, 4);
    port.write(P::data_offset(0x04), 0x04, 1);
    EXPECT_EQ(port.config().data, 0x04u);
    port.write(P::data_offset(0xFF), 0xFFFF, 2);
    EXPECT_EQ(port.config().data, 0xFFu);
    port.write(P::data_offset(0xFF) + 1, 0x00, 1);  // lane 1: no pins
    EXPECT_EQ(port.config().data, 0xFFu);
}

struct LevelCase {
    const char* what;
    std::uint32_t dir, afsel, den, odr, pur, pdr, latch;
    int external;  // -1 none, else the level an outside circuit drives
    bool level;
};

TEST(Gpio, PinLevelRules) {
    const LevelCase cases[] = {
        {"reset: floating input reads 0", 0, 0, 1, 0, 0, 0, 0, -1, false},
        {"input with pull-down", 0, 0, 1, 0, 0, 1, 0, -1, false},
        {"input with pull-up", 0, 0, 1, 0, 1, 0, 0, -1, true},
        {"input driven low from outside beats the pull-up", 0, 0, 1, 0, 1, 0, 0, 0, false},
        {"output low", 1, 0, 1, 0, 0, 0, 0, -1, false},
        {"output high", 1, 0, 1, 0, 0, 1, 1, -1, true},
        {"push-pull output beats the outside driver", 1, 0, 1, 0, 0, 0, 1, 0, true},
        {"output without DEN is not driven", 1, 0, 0, 0, 0, 1, 1, -1, false},
        {"pin given to its peripheral is not driven by DATA", 1, 1, 1, 0, 0, 1, 1, -1, false},
        {"open drain low", 1, 0, 1, 1, 1, 0, 0, -1, false},
        {"open drain released floats to its pull-down", 1, 0, 1, 1, 0, 1, 1, -1, false},
        {"open drain released, pulled up", 1, 0, 1, 1, 1, 0, 1, -1, true},
        {"open drain released, held low outside", 1, 0, 1, 1, 1, 0, 1, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Clock clock;
        P port(clock, 'B');
        const unsigned pin = 3;
        auto bit = [&](std::uint32_t v) { return v << pin; };
        port.write(P::kDir, bit(c.dir), 4);
        port.write(P::kAfsel, bit(c.afsel), 4);
        port.write(P::kDen, bit(c.den), 4);
        port.write(P::kOdr, bit(c.odr), 4);
        port.write(P::kPur, bit(c.pur), 4);
        if (c.pdr) port.write(P::kPdr, bit(c.pdr), 4);
        port.write(P::data_offset(0xFF), bit(c.latch), 4);
        if (c.external >= 0) port.set_input_level(pin, c.external != 0);
        EXPECT_EQ(port.pin_level(pin), c.level);
        EXPECT_EQ(port.is_output(pin), c.dir && !c.afsel && c.den);
        EXPECT_EQ(port.is_open_drain(pin), c.odr != 0);
        if (c.den) {
            EXPECT_EQ(port.read(P::data_offset(bit(1)), 4), c.level ? bit(1) : 0u);
        }
    }
}

TEST(Gpio, ListenerSeesEveryLevelChangeOnce) {
    Clock clock;
    P port(clock, 'F');
    std::vector<std::tuple<unsigned, bool, Picos>> seen;
    port.add_pin_listener([&](unsigned pin, bool level, Picos when) { seen.emplace_back(pin, level, when); });
    using E = std::tuple<unsigned, bool, Picos>;

    // The LED pin becomes a digital output (latch 0): it floated low and
    // stays low, so nothing is reported.
    clock.advance_to(1000);
    port.write(P::kDir, 0x04, 4);
    clock.advance_to(2000);
    port.write(P::kDen, 0x04, 4);
    EXPECT_TRUE(seen.empty());

    clock.advance_to(3000);
    port.write(P::data_offset(0x04), 0x04, 4);
    port.write(P::data_offset(0x04), 0x04, 4);  // no change, no call
    port.write(P::data_offset(0x08), 0xFF, 4);  // pin 3 is an input: latch only
    clock.advance_to(4000);
    port.write(P::data_offset(0x04), 0x00, 4);
    EXPECT_EQ(seen, (std::vector<E>{{2, true, 3000}, {2, false, 4000}}));

    // Released with the latch high: floats low, the pull-up lifts it.
    clock.advance_to(5000);
    port.write(P::data_offset(0x04), 0x04, 4);
    port.write(P::kDir, 0x00, 4);
    port.write(P::kPur, 0x04, 4);
    // An outside circuit and the pulls move an input pin too.
    clock.advance_to(6000);
    port.set_input_level(5, true);
    port.write(P::kPdr, 0x04, 4);
    EXPECT_EQ(seen, (std::vector<E>{{2, true, 3000},
                                    {2, false, 4000},
                                    {2, true, 5000},
                                    {2, false, 5000},
                                    {2, true, 5000},
                                    {5, true, 6000},
                                    {2, false, 6000}}));
}

TEST(Gpio, PinFunctionNeedsAfselDenAndPctl) {
    Clock clock;
    P port(clock, 'A');
    // PA0/PA1 to the UART (function 1), as the pin set-up does it.
    port.write(P::kPctl, (port.read(P::kPctl, 4) & ~0xFFu) | 0x11u, 4);
    EXPECT_EQ(port.pin_function(1), 0u);  // not handed over yet
    port.write(P::kAfsel, port.read(P::kAfsel, 4) | 0x03, 4);
    EXPECT_EQ(port.pin_function(1), 0u);  // not digital yet
    port.write(P::kDen, port.read(P::kDen, 4) | 0x03, 4);
    EXPECT_EQ(port.pin_function(0), 1u);
    EXPECT_EQ(port.pin_function(1), 1u);
    EXPECT_EQ(port.pin_function(2), 0u);
    // PA6/PA7 to I2C1 (function 3) with a byte store into PCTL's top lane.
    port.write(P::kPctl + 3, 0x33, 1);
    port.write(P::kAfsel, 0xC3, 4);
    port.write(P::kDen, 0xC3, 4);
    EXPECT_EQ(port.read(P::kPctl, 4), 0x33000011u);
    EXPECT_EQ(port.pin_function(6), 3u);
    EXPECT_EQ(port.pin_function(7), 3u);
    EXPECT_EQ(port.pin_function(1), 1u);
    EXPECT_EQ(port.pin_function(8), 0u);
    // Taking the pin back from its peripheral.
    port.write(P::kAfsel, 0xC1, 4);
    EXPECT_EQ(port.pin_function(1), 0u);
}

TEST(Gpio, ConfigurationRegisters) {
    Clock clock;
    P port(clock, 'C');
    EXPECT_EQ(port.read(P::kDr2r, 4), 0xFFu);
    EXPECT_EQ(port.read(P::kDr4r, 4), 0u);
    EXPECT_EQ(port.read(P::kLock, 4), 1u);
    EXPECT_EQ(port.read(P::kCr, 4), 0xFFu);
    // Drive strength selections exclude each other, as do the pulls.
    port.write(P::kDr8r, 0x0C, 4);
    EXPECT_EQ(port.read(P::kDr2r, 4), 0xF3u);
    EXPECT_EQ(port.read(P::kDr8r, 4), 0x0Cu);
    port.write(P::kDr4r, 0x04, 4);
    EXPECT_EQ(port.read(P::kDr8r, 4), 0x08u);
    port.write(P::kPur, 0x30, 4);
    port.write(P::kPdr, 0x10, 4);
    EXPECT_EQ(port.read(P::kPur, 4), 0x20u);
    EXPECT_EQ(port.read(P::kPdr, 4), 0x10u);
    // Registers are 8 bits wide (PCTL 32).
    port.write(P::kDir, 0xFFFFFF0F, 4);
    EXPECT_EQ(port.read(P::kDir, 4), 0x0Fu);
    port.write(P::kSlr, 0x01, 4);
    port.write(P::kAmsel, 0x02, 4);
    port.write(P::kIm, 0x03, 4);
    EXPECT_EQ(port.config().slr, 0x01u);
    EXPECT_EQ(port.config().amsel, 0x02u);
    EXPECT_EQ(port.config().im, 0x03u);
    // Commit register writable only while unlocked.
    port.write(P::kCr, 0x00, 4);
    EXPECT_EQ(port.read(P::kCr, 4), 0xFFu);
    port.write(P::kLock, P::kUnlockKey, 4);
    EXPECT_EQ(port.read(P::kLock, 4), 0u);
    port.write(P::kCr, 0x0F, 4);
    EXPECT_EQ(port.read(P::kCr, 4), 0x0Fu);
    port.write(P::kLock, 0, 4);
    EXPECT_EQ(port.read(P::kLock, 4), 1u);
    // Interrupt status reads 0; unknown offsets read 0 and ignore stores.
    EXPECT_EQ(port.read(P::kRis, 4), 0u);
    EXPECT_EQ(port.read(P::kMis, 4), 0u);
    port.write(0x530, 0xFFFFFFFF, 4);
    EXPECT_EQ(port.read(0x530, 4), 0u);
    // Reset restores everything.
    port.reset();
    EXPECT_EQ(port.read(P::kDir, 4), 0u);
    EXPECT_EQ(port.read(P::kDr2r, 4), 0xFFu);
    EXPECT_EQ(port.read(P::kPur, 4), 0u);
}

TEST(Gpio, PortIdentity) {
    Clock clock;
    EXPECT_THROW(P(clock, 'Q'), std::invalid_argument);
    P f(clock, 'f');
    EXPECT_EQ(f.letter(), 'F');
    EXPECT_EQ(f.name(), "gpio_f");
    EXPECT_THROW((void)f.pin_level(8), std::out_of_range);
    EXPECT_THROW(f.set_input_level(9, true), std::out_of_range);
}

}  // namespace
}  // namespace board

namespace board {
namespace {

struct Lines : IrqSink {
    void set_irq_level(unsigned irq, bool high) override { changes.emplace_back(irq, high); }
    std::vector<std::pair<unsigned, bool>> changes;
};

TEST(Gpio, InterruptSenseEdgesAndLevels) {
    struct Case {
        const char* what;
        std::uint32_t is, ibe, iev;
        // RIS bit after: the pin goes low, then high, then (after ICR) stays
        bool after_fall, after_rise, after_clear;
    };
    const Case cases[] = {
        {"falling edge", 0, 0, 0, true, true, false},
        {"rising edge", 0, 0, 1, false, true, false},
        {"both edges", 0, 1, 0, true, true, false},
        {"low level", 1, 0, 0, true, false, false},
        {"high level", 1, 0, 1, false, true, true},  // a level cannot be cleared while it lasts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Clock clock;
        Lines lines;
        P port(clock, 'B', &lines, 1);
        const std::uint32_t pin = 1u << 4;
        port.write(P::kPur, pin, 4);  // input, pulled up: reads 1
        port.write(P::kDen, pin, 4);
        port.write(P::kIs, c.is ? pin : 0, 4);
        port.write(P::kIbe, c.ibe ? pin : 0, 4);
        port.write(P::kIev, c.iev ? pin : 0, 4);
        port.write(P::kIcr, pin, 4);
        port.write(P::kIm, pin, 4);
        lines.changes.clear();
        port.set_input_level(4, false);
        EXPECT_EQ((port.read(P::kRis, 4) & pin) != 0, c.after_fall);
        EXPECT_EQ(port.read(P::kMis, 4), port.read(P::kRis, 4) & pin);
        EXPECT_EQ(port.irq_level(), c.after_fall);
        port.release_input(4);  // back up through the pull-up
        EXPECT_EQ((port.read(P::kRis, 4) & pin) != 0, c.after_rise);
        port.write(P::kIcr, pin, 4);
        EXPECT_EQ((port.read(P::kRis, 4) & pin) != 0, c.after_clear);
        EXPECT_EQ(port.irq_level(), c.after_clear);
        for (const auto& [irq, high] : lines.changes) EXPECT_EQ(irq, 1u);
        // Masked, the line stays low whatever the status.
        port.write(P::kIm, 0, 4);
        EXPECT_FALSE(port.irq_level());
    }
}

TEST(Gpio, LockedPinsIgnoreTheirCommitBitsUntilUnlocked) {
    struct Case {
        char port;
        unsigned pin;
        bool locked;
    };
    const Case cases[] = {{'F', 0, true}, {'D', 7, true}, {'F', 4, false}, {'A', 0, false}, {'D', 6, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.port << c.pin);
        Clock clock;
        P port(clock, c.port);
        const std::uint32_t m = 1u << c.pin;
        EXPECT_EQ((port.read(P::kCr, 4) & m) == 0, c.locked);
        for (std::uint32_t reg : {P::kAfsel, P::kPur, P::kPdr, P::kDen}) {
            port.write(reg, m, 4);
            EXPECT_EQ(port.read(reg, 4) & m, c.locked ? 0u : m) << reg;
            port.write(reg, 0, 4);
        }
        port.write(P::kDir, m, 4);  // DIR is not guarded
        EXPECT_EQ(port.read(P::kDir, 4), m);
        // Unlock, commit, and the pin takes its configuration.
        port.write(P::kLock, P::kUnlockKey, 4);
        port.write(P::kCr, 0xFF, 4);
        port.write(P::kDen, m, 4);
        EXPECT_EQ(port.read(P::kDen, 4) & m, m);
        port.write(P::kLock, 0, 4);
        EXPECT_EQ(port.read(P::kLock, 4), 1u);
    }
}

}  // namespace
}  // namespace board
