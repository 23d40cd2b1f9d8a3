// The uDMA controller as firmware drives it at register level
// (examples/udma.c): memory-to-memory copies in auto mode by software
// request, one word every 2 system clocks, and ADC0's sequencer 3 feeding a
// ping-pong pair of buffers, a half every 32 conversions of 1 us.
#include "devices/udma.hpp"
#include "harness.hpp"

namespace systest {
namespace {

std::uint32_t word_at(board::Board& b, std::uint32_t address) {
    std::uint32_t v = 0;
    EXPECT_TRUE(b.memory().peek(address, &v, 4));
    return v;
}

TEST(UdmaExample, AutoCopiesTakeTwoClocksAWordAndPingPongFollowsTheConverter) {
    board::BoardOptions o;
    o.image = std::string(EXAMPLES_DIR) + "/udma.elf";
    board::Board b(o);
    b.run_for(seconds(0.002));
    const std::uint32_t done = symbol(b, "done");
    ASSERT_EQ(word_at(b, done), 1u);
    const auto& udma = dynamic_cast<const board::Udma&>(b.device("udma"));
    EXPECT_TRUE(udma.violations().empty()) << udma.violations().front();
    EXPECT_TRUE(b.device("adc0").violations().empty()) << b.device("adc0").violations().front();
    EXPECT_FALSE(b.cpu().first_fault().has_value());

    // Both copies are whole; 64 + 256 words and 4 halves of 32 samples.
    EXPECT_EQ(word_at(b, symbol(b, "copies")), 2u);
    EXPECT_EQ(word_at(b, symbol(b, "copied_ok")), 1u);
    // (The channel goes on into the half given back until the fourth
    // half's interrupt disables it.)
    EXPECT_GE(udma.items(), 64u + 256u + 4u * 32u);
    EXPECT_LT(udma.items(), 64u + 256u + 5u * 32u);

    // From the SWREQ store to the interrupt: the same path but for the
    // words moved, 2 clocks each.
    const std::uint32_t start = symbol(b, "copy_start"), end = symbol(b, "copy_end");
    const std::uint32_t d64 = word_at(b, end) - word_at(b, start);
    const std::uint32_t d256 = word_at(b, end + 4) - word_at(b, start + 4);
    EXPECT_EQ(d256 - d64, (256u - 64u) * board::Udma::kItemClocks);
    EXPECT_GE(d64, 64u * board::Udma::kItemClocks);

    // A half every 32 conversions: 32 us of the 16 MHz clock.
    const std::uint32_t halves = symbol(b, "half_end");
    for (unsigned i = 1; i < 4; ++i)
        EXPECT_EQ(word_at(b, halves + 4 * i) - word_at(b, halves + 4 * (i - 1)), 32u * 16u) << "half " << i;
    // The samples are the temperature sensor's codes.
    std::uint16_t ping = 0, pong = 0;
    ASSERT_TRUE(b.memory().peek(symbol(b, "first_ping"), &ping, 2));
    ASSERT_TRUE(b.memory().peek(symbol(b, "first_pong"), &pong, 2));
    EXPECT_GT(ping, 0u);
    EXPECT_LT(ping, 4096u);
    EXPECT_EQ(ping, pong);
}

// UART0's transmit requests (examples/udma_uart.c): the message reaches the
// console whole and in order, and the end of the transfer is UART0's
// interrupt.
TEST(UdmaExample, UartTransmitRequestsFeedTheConsole) {
    TempDir dir;
    const auto r = run_sim({"--seconds", "0.01", std::string(EXAMPLES_DIR) + "/udma_uart.elf"}, dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "sent by the uDMA, four bytes a burst\r\nand this by the processor\r\n");
}

}  // namespace
}  // namespace systest
