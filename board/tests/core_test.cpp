// The core as a debugger sees it: the vector table in flash, the state at the
// entry of main, the floating-point context across interrupts, the spinning
// handlers of every unexpected exception, and the stack's extent.
#include "harness.hpp"

#include <functional>
#include <iostream>
#include <set>

namespace systest {
namespace {

constexpr std::uint32_t kStackBase = 0x20000000, kStackTop = 0x20000200;

TEST(Core, VectorTable) {
    board::Board b(options());
    const auto thumb = [&](const char* name) { return code_address(b, name) | 1u; };
    std::array<std::uint32_t, 155> table{};
    ASSERT_TRUE(b.memory().peek(0, table.data(), sizeof table));
    EXPECT_EQ(symbol(b, "g_pfnVectors"), 0u);

    std::set<unsigned> empty = {7, 8, 9, 10, 13, 58, 68, 69, 123, 124, 130, 131};
    for (unsigned n = 80; n <= 83; ++n) empty.insert(n);
    for (unsigned n = 88; n <= 107; ++n) empty.insert(n);
    ASSERT_EQ(empty.size(), 36u);

    EXPECT_EQ(table[0], kStackTop);
    EXPECT_EQ(table[1], thumb("ResetISR"));
    EXPECT_EQ(table[2], thumb("NmiSR"));
    EXPECT_EQ(table[3], thumb("FaultISR"));
    EXPECT_EQ(table[37], thumb("Timer1IntHandler"));
    unsigned defaults = 0;
    for (unsigned n = 4; n < table.size(); ++n) {
        if (n == 37) continue;
        if (empty.count(n) != 0) {
            EXPECT_EQ(table[n], 0u) << "entry " << n;
        } else {
            EXPECT_EQ(table[n], thumb("IntDefaultHandler")) << "entry " << n;
            ++defaults;
        }
    }
    EXPECT_EQ(defaults, 114u);
}

// SRAM as it may power up: full of ones and zeros. At the entry of main every
// static variable reads zero, the stack pointer is exactly the top of the
// stack (nothing was pushed on the way), the coprocessors are open and no
// exception has been taken.
TEST(Core, StateAtTheEntryOfMain) {
    board::Board b(options());
    auto sram = b.memory().sram();
    std::fill(sram.begin(), sram.end(), std::uint8_t{0xA5});

    const std::uint32_t bss_start = symbol(b, "__bss_start"), bss_end = symbol(b, "__bss_end");
    ASSERT_LT(bss_start, bss_end);
    EXPECT_EQ(bss_start, kStackTop) << "the program's variables come first above the stack";
    bool at_main = false;
    std::uint32_t sp = 0, low_water = 0;
    std::vector<std::uint8_t> statics(bss_end - bss_start);
    std::size_t exceptions = 99;
    b.cpu().add_breakpoint(code_address(b, "main"), [&] {
        at_main = true;
        sp = b.cpu().reg(UC_ARM_REG_SP);
        low_water = b.cpu().stack_low_water();
        EXPECT_TRUE(b.memory().peek(bss_start, statics.data(), statics.size()));
        exceptions = b.cpu().exceptions().size();
        return false;
    });
    const auto stop = b.run_for(seconds(0.1));
    ASSERT_TRUE(at_main) << "main was never entered";
    EXPECT_EQ(stop.reason, board::StopReason::Breakpoint);

    EXPECT_EQ(sp, kStackTop);
    EXPECT_EQ(sp % 8, 0u);
    EXPECT_GE(low_water, kStackTop) << "something was pushed before main";
    for (std::size_t i = 0; i < statics.size(); ++i) EXPECT_EQ(statics[i], 0) << "static byte at +" << i;
    EXPECT_GE(statics.size(), 36u);  // data, convert, disp and the console's port
    EXPECT_TRUE(b.scs().fp_access()) << "coprocessors 10 and 11 must be open before main";
    EXPECT_EQ(exceptions, 0u);
    EXPECT_FALSE(b.cpu().first_fault().has_value());
    EXPECT_TRUE(b.console().empty());
}

// Interrupts taken at every point of the pass, decode included, change
// nothing the firmware computes: the core preserves the floating-point
// context (lazily, in extended frames). The decode of this sample needs
// single-precision rounding, which a corrupted register would show.
TEST(Core, FloatingPointContextSurvivesInterrupts) {
    board::Board b(sample_options({0x07, 0xD0, 0x30, 0xFF, 0xF0}));
    ASSERT_EQ(b.run_for(seconds(0.13)).reason, board::StopReason::EndOfTime);
    const Picos storm_end = b.clock().now() + seconds(1.0);
    // A tick pended every 37.31 us, a period unrelated to anything in the pass.
    std::function<void()> pend = [&] {
        b.cpu().inject(systest::timer1_vector());
        if (b.clock().now() < storm_end) b.clock().after(37'310'000, pend);
    };
    b.clock().after(0, pend);
    ASSERT_EQ(b.run_for(seconds(1.1)).reason, board::StopReason::EndOfTime);

    const auto lines = value_lines(b.console());
    ASSERT_GT(lines.size(), 200u);
    for (const auto& l : lines) ASSERT_EQ(l, value_line(2559375, 20001876));

    std::size_t taken = 0;
    for (const auto& e : b.cpu().exceptions()) {
        ASSERT_EQ(e.number, systest::timer1_vector());
        EXPECT_TRUE(e.extended_frame) << "at " << board::format_time(e.when);
        ++taken;
    }
    EXPECT_GT(taken, 20000u);
    EXPECT_FALSE(b.cpu().first_fault().has_value());

    const std::uint32_t low = b.cpu().stack_low_water();
    EXPECT_GE(low, kStackBase) << "the stack left its region";
    EXPECT_LT(low, kStackTop);
    char text[64];
    std::snprintf(text, sizeof text, "0x%08X (%u bytes used)", low, kStackTop - low);
    RecordProperty("stack_low_water", text);
    std::cout << "[          ] stack low-water mark under interrupts: " << text << '\n';
}

TEST(Core, StackStaysInItsRegion) {
    board::Board b(options());
    ASSERT_EQ(b.run_for(seconds(2.0)).reason, board::StopReason::EndOfTime);
    const std::uint32_t low = b.cpu().stack_low_water();
    EXPECT_GE(low, kStackBase);
    EXPECT_LT(low, kStackTop);
    char text[64];
    std::snprintf(text, sizeof text, "0x%08X (%u bytes used)", low, kStackTop - low);
    RecordProperty("stack_low_water", text);
    std::cout << "[          ] stack low-water mark: " << text << '\n';
}

// Any exception but the tick: the core enters its handler, which spins; the
// LED keeps its level, the console falls silent once the UART has sent what
// it holds, the tick is no longer taken. By default the board ends the run
// there and names the exception.
struct Unexpected {
    const char* what;
    std::function<void(board::Board&)> trigger;
    unsigned exception;
    const char* handler;
    const char* reported;  // in the board's stop message
};

std::ostream& operator<<(std::ostream& os, const Unexpected& u) { return os << u.what; }

void pend(board::Board& b, unsigned exception) { b.cpu().inject(exception); }
void pend_device(board::Board& b, unsigned irq) {
    b.scs().write(0x100 + 4 * (irq / 32), 1u << (irq % 32), 4);  // NVIC ISER
    b.cpu().inject(board::exc::kFirstDevice + irq);
}

const Unexpected kUnexpected[] = {
    {"nmi", [](board::Board& b) { pend(b, board::exc::kNmi); }, board::exc::kNmi, "NmiSR", "NMI"},
    {"pendsv", [](board::Board& b) { pend(b, board::exc::kPendSv); }, board::exc::kPendSv, "IntDefaultHandler",
     "PendSV"},
    {"systick", [](board::Board& b) { pend(b, board::exc::kSysTick); }, board::exc::kSysTick, "IntDefaultHandler",
     "SysTick"},
    {"gpio_port_a_interrupt", [](board::Board& b) { pend_device(b, 0); }, 16, "IntDefaultHandler", "interrupt 16"},
    {"uart0_interrupt", [](board::Board& b) { pend_device(b, 5); }, 21, "IntDefaultHandler", "interrupt 21"},
    {"timer1_timer_b_interrupt", [](board::Board& b) { pend_device(b, 22); }, 38, "IntDefaultHandler",
     "interrupt 38"},
    // A debugger switches I2C1's clock off: the next access to it is a bus
    // fault, which escalates to the hard fault.
    {"bus_fault", [](board::Board& b) { b.sysctl().write(0x620, 0, 4); }, board::exc::kHardFault, "FaultISR",
     "hard fault"},
};

class UnexpectedException : public ::testing::TestWithParam<Unexpected> {};

TEST_P(UnexpectedException, SpinsInItsHandler) {
    const Unexpected& u = GetParam();
    auto opt = options();
    opt.stop_on_fault = false;
    board::Board b(opt);
    ASSERT_EQ(b.run_for(seconds(0.6)).reason, board::StopReason::EndOfTime);
    const Picos t0 = b.clock().now();
    const std::size_t console_before = b.console().size();
    const std::size_t led_before = b.led_changes().size();
    const bool level_before = led_at(b, t0);
    const std::size_t ticks_before = b.tick_times().size();
    u.trigger(b);
    ASSERT_EQ(b.run_for(seconds(0.8)).reason, board::StopReason::EndOfTime);

    ASSERT_FALSE(b.cpu().exceptions().empty());
    const auto& last = b.cpu().exceptions().back();
    EXPECT_EQ(last.number, u.exception);
    EXPECT_LT(last.when, t0 + 5 * kMs);
    EXPECT_EQ(b.cpu().reg(UC_ARM_REG_PC), code_address(b, u.handler)) << "not spinning in " << u.handler;
    ASSERT_TRUE(b.cpu().first_fault().has_value());

    // LED frozen, console silent after the FIFO and the line have drained, the
    // timer still timing out but its interrupt no longer taken.
    EXPECT_EQ(b.led_changes().size(), led_before);
    EXPECT_EQ(b.gpio_f().pin_level(systest::status_led_pin()), level_before);
    EXPECT_LE(b.console().size(), console_before + board::Uart::kFifoDepth + 1);
    EXPECT_GE(b.tick_times().size(), ticks_before + 3);
    for (const auto& e : b.cpu().exceptions()) {
        if (e.when > last.when) ADD_FAILURE() << "exception " << e.number << " taken while the handler spins";
    }
}

TEST_P(UnexpectedException, EndsTheRunByDefault) {
    const Unexpected& u = GetParam();
    board::Board b(options());
    ASSERT_EQ(b.run_for(seconds(0.6)).reason, board::StopReason::EndOfTime);
    u.trigger(b);
    const auto stop = b.run_for(seconds(0.5));
    EXPECT_EQ(stop.reason, board::StopReason::Fault);
    EXPECT_NE(stop.message.find(u.reported), std::string::npos) << stop.message;
    EXPECT_LT(b.clock().now(), seconds(0.6) + 5 * kMs) << "the run should stop at the exception";
}

INSTANTIATE_TEST_SUITE_P(Core, UnexpectedException, ::testing::ValuesIn(kUnexpected),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace systest
