// The bring-up as the devices see it: the order of the register accesses in
// the board's access log, each peripheral clocked and ready before its first
// access, and the settings that the devices end up with.
#include "harness.hpp"

#include <memory>

namespace systest {
namespace {

constexpr std::uint32_t kCpacr = 0xE000ED88, kFpccr = 0xE000EF34, kIser0 = 0xE000E100;
// Block bases from the platform table; register offsets as the register
// contract gives them.
const std::uint32_t kSysCtl = board::platform_block("sysctl").base, kRcc = kSysCtl + 0x060, kRcc2 = kSysCtl + 0x070;
const std::uint32_t kRcgcTimer = kSysCtl + 0x604, kRcgcGpio = kSysCtl + 0x608, kRcgcUart = kSysCtl + 0x618,
                    kRcgcI2c = kSysCtl + 0x620;
const std::uint32_t kGpioA = board::platform_block("gpio_a").base, kGpioF = board::platform_block("gpio_f").base,
                    kUart0 = board::platform_block("uart0").base, kI2c1 = board::platform_block("i2c1").base,
                    kTimer1 = board::platform_block("timer1").base;

class BringUp : public ::testing::Test {
protected:
    // One run of the bring-up and a few passes, with every register access
    // logged, shared by the tests of this suite.
    static void SetUpTestSuite() {
        auto opt = options();
        opt.record_io = true;
        board_ = std::make_unique<board::Board>(opt);
        stop_ = board_->run_for(seconds(0.3));
    }
    static void TearDownTestSuite() { board_.reset(); }

    static const std::vector<board::IoAccess>& log() { return board_->memory().access_log(); }

    // Index in the log of the first access matching `pred`; fails the test if none.
    template <typename Pred>
    static std::size_t first(Pred pred, const char* what) {
        const auto& l = log();
        for (std::size_t i = 0; i < l.size(); ++i) {
            if (pred(l[i])) return i;
        }
        ADD_FAILURE() << "no access: " << what;
        return l.size();
    }
    static std::size_t first_write(std::uint32_t address, std::uint32_t bits, const char* what) {
        return first([&](const board::IoAccess& a) { return a.write && a.address == address && (a.value & bits) == bits; },
                     what);
    }
    static std::size_t first_in_block(std::uint32_t base, const char* what) {
        return first([&](const board::IoAccess& a) { return a.address >= base && a.address < base + 0x1000; }, what);
    }
    static std::size_t last(std::uint32_t address, bool write) {
        const auto& l = log();
        std::size_t found = l.size();
        for (std::size_t i = 0; i < l.size(); ++i) {
            if (l[i].address == address && l[i].write == write) found = i;
        }
        return found;
    }
    static Picos time_of(std::size_t index) { return index < log().size() ? log()[index].when : board::kNever; }

    static std::unique_ptr<board::Board> board_;
    static board::StopInfo stop_;
};

std::unique_ptr<board::Board> BringUp::board_;
board::StopInfo BringUp::stop_;

TEST_F(BringUp, RunsWithoutFaultOrRuleViolation) {
    EXPECT_EQ(stop_.reason, board::StopReason::EndOfTime) << stop_.message;
    EXPECT_FALSE(board_->cpu().first_fault().has_value());
    EXPECT_TRUE(board_->sysctl().violations().empty()) << board_->sysctl().violations().front();
    EXPECT_TRUE(board_->uart0().violations().empty()) << board_->uart0().violations().front();
    EXPECT_TRUE(board_->timer1().violations().empty()) << board_->timer1().violations().front();
}

TEST_F(BringUp, StepsReachTheDevicesInOrder) {
    const auto& bus = board_->i2c_bus().events();
    ASSERT_FALSE(bus.empty());
    const auto xfers = transfers(bus);
    ASSERT_GE(xfers.size(), 6u);

    // The UART data register stores, in order: the markers' letters.
    std::vector<std::size_t> dr;
    for (std::size_t i = 0; i < log().size(); ++i) {
        if (log()[i].write && log()[i].address == kUart0) dr.push_back(i);
    }
    ASSERT_GE(dr.size(), 10u);

    struct Step {
        const char* what;
        std::size_t index;
    };
    const std::vector<Step> steps = {
        {"coprocessor access granted (CPACR)", first_write(kCpacr, 0x00F00000, "CPACR")},
        {"lazy floating-point preservation (FPCCR)", first_write(kFpccr, 0xC0000000, "FPCCR")},
        {"clock set-up (RCC)", first([](const auto& a) { return a.write && (a.address == kRcc || a.address == kRcc2); },
                                     "RCC")},
        {"port F clocked", first_write(kRcgcGpio, 0x20, "RCGCGPIO bit 5")},
        {"LED pin an output", first_write(kGpioF + 0x400, 0x04, "GPIOF DIR bit 2")},
        {"LED pin digital", first_write(kGpioF + 0x51C, 0x04, "GPIOF DEN bit 2")},
        {"port A clocked", first_write(kRcgcGpio, 0x01, "RCGCGPIO bit 0")},
        {"UART0 clocked", first_write(kRcgcUart, 0x01, "RCGCUART bit 0")},
        {"PA0/PA1 to UART0", first_write(kGpioA + 0x52C, 0x11, "GPIOA PCTL 0x11")},
        {"UART0 baud clock source", first_write(kUart0 + 0xFC8, 5, "UARTCC")},
        {"UART0 enabled", first_write(kUart0 + 0x030, 0x101, "UARTCTL UARTEN|TXE")},
        {"first marker", dr[0]},
        {"PA6/PA7 to I2C1", first_write(kGpioA + 0x52C, 0x33000000, "GPIOA PCTL 0x33")},
        {"I2C1 clocked", first_write(kRcgcI2c, 0x02, "RCGCI2C bit 1")},
        {"I2C1 master enabled", first_write(kI2c1 + 0x020, 0x10, "I2CMCR MFE")},
        {"I2C1 bus rate", first_write(kI2c1 + 0x00C, 24, "I2CMTPR 24")},
        {"Timer 1 clocked", first_write(kRcgcTimer, 0x02, "RCGCTIMER bit 1")},
        {"Timer 1 periodic", first_write(kTimer1 + 0x004, 0x02, "TAMR periodic")},
        {"Timer 1 load value", first_write(kTimer1 + 0x028, 0, "TAILR")},
        {"Timer 1 interrupt at the NVIC", first_write(kIser0, 1u << 21, "ISER0 bit 21")},
        {"Timer 1 time-out unmasked", first_write(kTimer1 + 0x018, 0x01, "TAIMR")},
        {"Timer 1 started", first_write(kTimer1 + 0x00C, 0x01, "TACTL TAEN")},
    };
    for (std::size_t i = 1; i < steps.size(); ++i) {
        EXPECT_LT(steps[i - 1].index, steps[i].index) << steps[i - 1].what << " should come before " << steps[i].what;
    }
    // Both floating-point steps before the clock: no CPACR or FPCCR store after
    // the first RCC store.
    EXPECT_LT(last(kCpacr, true), steps[2].index);
    EXPECT_LT(last(kFpccr, true), steps[2].index);

    // The first marker's four letters before the I2C set-up; the bus traffic
    // only after the timer runs; the second marker after the identity read and
    // before the configuration writes.
    const Picos timer_started = time_of(steps.back().index);
    EXPECT_LT(time_of(dr[3]), time_of(steps[12].index));
    EXPECT_GT(bus.front().when, timer_started);
    EXPECT_GE(time_of(dr[4]), xfers[0].end()) << "\"test\\n\" must follow the identity read";
    EXPECT_LE(time_of(dr[9]), xfers[1].begin()) << "\"test\\n\" must precede the first configuration write";
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(log()[dr[i]].value & 0xFF, static_cast<std::uint8_t>(kMarkers[i])) << "marker byte " << i;
    }

    // i2c_setup ends with its 0.6 ms delay (10000 turns of three cycles)
    // before the timer set-up begins.
    EXPECT_GE(time_of(steps[16].index) - time_of(steps[15].index), 30'000 * kCycle50);

    // The system clock is 50 MHz before I2C1 and Timer 1 derive their rates.
    const auto& changes = board_->sysctl().clock_changes();
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back().hz, 50'000'000u);
    EXPECT_LT(changes.back().when, time_of(steps[15].index));
    EXPECT_LT(changes.back().when, time_of(steps[18].index));
}

TEST_F(BringUp, EachPeripheralIsReadyBeforeItsFirstAccess) {
    struct Gated {
        const char* name;
        std::uint32_t base;
        std::uint32_t rcgc;
        std::uint32_t bit;
    };
    const Gated gated[] = {
        {"GPIO port F", kGpioF, kRcgcGpio, 1u << 5}, {"GPIO port A", kGpioA, kRcgcGpio, 1u << 0},
        {"UART0", kUart0, kRcgcUart, 1u << 0},       {"I2C1", kI2c1, kRcgcI2c, 1u << 1},
        {"Timer 1", kTimer1, kRcgcTimer, 1u << 1},
    };
    for (const auto& g : gated) {
        const std::size_t enable = first_write(g.rcgc, g.bit, g.name);
        const std::size_t access = first_in_block(g.base, g.name);
        EXPECT_LT(enable, access) << g.name << " accessed before its clock was enabled";
        // Ready three system clocks after the enable; the clock is 50 MHz by then.
        EXPECT_GE(time_of(access), time_of(enable) + 3 * kCycle50) << g.name << " accessed before it was ready";
    }
}

TEST_F(BringUp, ClockConsoleBusAndTimerSettings) {
    board::Board& b = *board_;
    EXPECT_EQ(b.sysctl().sysclk_hz(), 50'000'000u);
    EXPECT_TRUE(b.sysctl().piosc_enabled()) << "the console's baud clock must keep running";
    EXPECT_EQ(b.clock().cycle_ps(), kCycle50);

    // UART0: 115200 baud from the 16 MHz internal oscillator (divisor 8 + 44/64), 8N1.
    const auto line = b.uart0().line_settings();
    EXPECT_EQ(line.source_hz, 16'000'000u);
    EXPECT_NEAR(line.baud, 16e6 / (16.0 * (8.0 + 44.0 / 64.0)), 0.01);
    EXPECT_NEAR(line.baud, 115200.0, 115200.0 * 0.001);
    EXPECT_EQ(line.data_bits, 8u);
    EXPECT_EQ(line.parity, 'N');
    EXPECT_EQ(line.stop_bits, 1u);
    EXPECT_EQ(b.uart0().bit_time_ps(), 8'687'500u);
    EXPECT_EQ(log()[first_write(kUart0 + 0x024, 0, "UARTIBRD")].value, 8u);
    EXPECT_EQ(log()[first_write(kUart0 + 0x028, 0, "UARTFBRD")].value, 44u);
    EXPECT_EQ(log()[first_write(kUart0 + 0x02C, 0x60, "UARTLCRH")].value & 0xEEu, 0x60u);

    // I2C1: master at 100 kbit/s (TPR 24 at 50 MHz) on PA6 (push-pull) and PA7
    // (open drain), no internal pulls.
    EXPECT_TRUE(b.i2c1().master_enabled());
    EXPECT_EQ(b.i2c1().tpr(), 24u);
    EXPECT_EQ(b.i2c1().scl_period(), 10 * kUs);
    EXPECT_TRUE(b.i2c1().pins_routed());
    const auto& a = b.gpio_a().config();
    EXPECT_EQ(a.pctl, 0x33000011u);
    EXPECT_EQ(a.afsel, 0xC3u);
    EXPECT_EQ(a.den, 0xC3u);
    EXPECT_EQ(a.odr, 0x80u);
    EXPECT_EQ(a.pur & 0xC0u, 0u);
    EXPECT_EQ(a.pdr & 0xC0u, 0u);
    EXPECT_EQ(a.amsel, 0u);

    // Timer 1: full width, periodic, counting down, a quarter of 50 MHz, its
    // time-out the only interrupt enabled.
    EXPECT_EQ(log()[first_write(kTimer1 + 0x000, 0, "TACFG")].value, 0u);
    EXPECT_EQ(log()[first_write(kTimer1 + 0x004, 0x02, "TAMR")].value & 0x13u, 0x02u);
    EXPECT_EQ(log()[first_write(kTimer1 + 0x028, 0, "TAILR")].value, 12'500'000u);
    EXPECT_TRUE(b.timer1().running());
    for (unsigned irq = 0; irq < board::Scs::kDeviceIrqs; ++irq) {
        EXPECT_EQ(b.scs().is_enabled_irq(irq), static_cast<int>(irq) == board::platform_block("timer1").irq) << "device interrupt " << irq;
    }

    // The LED pin: a push-pull output of port F, dark until the first tick.
    EXPECT_TRUE(b.gpio_f().is_output(systest::status_led_pin()));
    EXPECT_FALSE(b.gpio_f().is_open_drain(systest::status_led_pin()));
    ASSERT_FALSE(b.led_changes().empty());
    ASSERT_FALSE(b.tick_times().empty());
    EXPECT_TRUE(b.led_changes().front().second);
    EXPECT_GE(b.led_changes().front().first, b.tick_times().front());
}

}  // namespace
}  // namespace systest
