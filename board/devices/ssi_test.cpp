#include "devices/ssi.hpp"

#include <gtest/gtest.h>

#include "devices/spi_flash.hpp"

namespace board {
namespace {

struct Line : IrqSink {
    bool level = false;
    void set_irq_level(unsigned, bool high) override { level = high; }
};

// A device that answers each frame with the one before (a shift register),
// and records what it saw.
struct Echo : SpiDevice {
    std::vector<std::string>* log;
    std::uint16_t last = 0x5;
    explicit Echo(std::vector<std::string>* l) : log(l) {}
    std::string_view kind() const override { return "echo"; }
    void select(bool s) override { log->push_back(s ? "select" : "release"); }
    std::uint16_t exchange(std::uint16_t in, unsigned bits) override {
        log->push_back(std::to_string(in) + "/" + std::to_string(bits));
        return std::exchange(last, in);
    }
    void reset() override {}
    void visit_state(StateVisitor&) override {}
};

struct SsiTest : testing::Test {
    Clock clock;
    ClockSource sysclk{"sysclk", 16'000'000};
    ClockSource piosc{"piosc", 16'000'000};
    Line line;
    Ssi ssi{clock, sysclk, piosc, 0, nullptr, "ssi0", &line, 7};
    std::vector<std::string> log;
    static constexpr Picos kClk = 62'500;  // one 16 MHz clock

    void run(Picos until) { clock.run_until(until); }
    void w(std::uint32_t off, std::uint32_t v) { ssi.write(off, v, 4); }
    std::uint32_t r(std::uint32_t off) { return ssi.read(off, 4); }
    // 8-bit frames, CPSDVSR 2, SCR 1: 4 clocks a bit.
    void configure(std::uint32_t cr0_extra, std::uint32_t cr1) {
        w(Ssi::kCpsr, 2);
        w(Ssi::kCr0, (1u << 8) | 7u | cr0_extra);
        w(Ssi::kCr1, cr1 | Ssi::Sse::mask);
    }
};

TEST_F(SsiTest, LoopbackReturnsEachWordAfterItsBitsAndTheFifosHoldEight) {
    configure(0, Ssi::Lbm::mask);
    EXPECT_EQ(ssi.bit_time_ps(), 4 * kClk);
    for (std::uint32_t i = 0; i < 10; ++i) w(Ssi::kDr, 0xA0 + i);
    EXPECT_EQ(ssi.lost_words(), 1u);  // one went out at once, eight wait, the tenth is lost
    EXPECT_EQ(r(Ssi::kSr) & (Ssi::kSrTnf | Ssi::kSrBsy), Ssi::kSrBsy);
    // 8 bits of 4 clocks, then FSS high for a bit (SPH = 0): 9 bits a frame.
    run(8 * 4 * kClk - 1);
    EXPECT_EQ(r(Ssi::kSr) & Ssi::kSrRne, 0u);
    run(8 * 4 * kClk);
    EXPECT_EQ(r(Ssi::kSr) & Ssi::kSrRne, Ssi::kSrRne);
    run(9 * 4 * kClk + 8 * 4 * kClk);
    EXPECT_EQ(ssi.frames(), 2u);
    run(kPicosPerSecond / 1000);
    // Eight in the FIFO, the ninth lost: ROR.
    EXPECT_EQ(r(Ssi::kSr) & (Ssi::kSrRff | Ssi::kSrBsy), Ssi::kSrRff);
    EXPECT_EQ(r(Ssi::kRis) & Ssi::kIntRor, Ssi::kIntRor);
    for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(r(Ssi::kDr), 0xA0 + i);
    EXPECT_EQ(r(Ssi::kDr), 0u);  // empty
    w(Ssi::kIcr, Ssi::kIntRor);
    EXPECT_EQ(r(Ssi::kRis) & Ssi::kIntRor, 0u);
}

TEST_F(SsiTest, Sph1KeepsTheTransactionWhileWordsWaitAndTheDeviceAnswersEachFrame) {
    ssi.attach(std::make_unique<Echo>(&log));
    configure(Ssi::Sph::mask | Ssi::Spo::mask, 0);
    w(Ssi::kDr, 1);
    w(Ssi::kDr, 2);
    w(Ssi::kDr, 3);
    // Back to back: 3 x 8 bits, no gap.
    run(3 * 8 * 4 * kClk);
    EXPECT_EQ(ssi.frames(), 3u);
    EXPECT_EQ(r(Ssi::kSr) & Ssi::kSrBsy, Ssi::kSrBsy);  // FSS rises half a bit later
    run(3 * 8 * 4 * kClk + 2 * kClk);
    EXPECT_EQ(r(Ssi::kSr) & Ssi::kSrBsy, 0u);
    EXPECT_EQ(log, (std::vector<std::string>{"select", "1/8", "2/8", "3/8", "release"}));
    EXPECT_EQ(r(Ssi::kDr), 5u);
    EXPECT_EQ(r(Ssi::kDr), 1u);
    EXPECT_EQ(r(Ssi::kDr), 2u);
    // SPH = 0: each frame is a transaction of its own.
    log.clear();
    w(Ssi::kCr1, 0);
    configure(0, 0);
    w(Ssi::kDr, 4);
    w(Ssi::kDr, 5);
    run(clock.now() + 2 * 9 * 4 * kClk);
    EXPECT_EQ(log, (std::vector<std::string>{"select", "4/8", "release", "select", "5/8", "release"}));
}

TEST_F(SsiTest, InterruptsFollowTheFifosAndTheReceiveTimeOut) {
    configure(0, Ssi::Lbm::mask);
    EXPECT_EQ(r(Ssi::kRis), Ssi::kIntTx);  // transmit FIFO half empty or less
    w(Ssi::kIm, Ssi::kIntRx | Ssi::kIntRt);
    EXPECT_FALSE(line.level);
    for (int i = 0; i < 4; ++i) w(Ssi::kDr, i);
    run(4 * 9 * 4 * kClk);
    EXPECT_TRUE(line.level);  // four received: half full
    EXPECT_EQ(r(Ssi::kMis), Ssi::kIntRx);
    r(Ssi::kDr);
    EXPECT_FALSE(line.level);
    // Three waiting, nothing for 32 bits: RT.
    run(clock.now() + 32 * 4 * kClk);
    EXPECT_TRUE(line.level);
    EXPECT_EQ(r(Ssi::kMis), Ssi::kIntRt);
    w(Ssi::kIcr, Ssi::kIntRt);
    EXPECT_FALSE(line.level);
    // EOT: TX means the last frame is done.
    w(Ssi::kCr1, Ssi::Lbm::mask | Ssi::Sse::mask | Ssi::Eot::mask);
    w(Ssi::kDr, 9);
    EXPECT_EQ(r(Ssi::kRis) & Ssi::kIntTx, 0u);
    run(clock.now() + 9 * 4 * kClk);
    EXPECT_EQ(r(Ssi::kRis) & Ssi::kIntTx, Ssi::kIntTx);
}

TEST_F(SsiTest, DmaRequestsFollowTheFifosAndDmaCtl) {
    configure(0, Ssi::Lbm::mask);
    EXPECT_FALSE(ssi.dma_level(1).single);
    w(Ssi::kDmaCtl, Ssi::kDmaRx | Ssi::kDmaTx);
    EXPECT_TRUE(ssi.dma_level(1).single && ssi.dma_level(1).burst);
    EXPECT_FALSE(ssi.dma_level(0).single);
    for (int i = 0; i < 6; ++i) w(Ssi::kDr, i);
    EXPECT_FALSE(ssi.dma_level(1).burst);  // five waiting: not half empty
    EXPECT_TRUE(ssi.dma_level(1).single);
    run(kPicosPerSecond / 10000);
    EXPECT_TRUE(ssi.dma_level(0).single && ssi.dma_level(0).burst);
}

TEST_F(SsiTest, MisuseIsReported) {
    w(Ssi::kCpsr, 3);
    EXPECT_EQ(r(Ssi::kCpsr), 2u);
    w(Ssi::kCpsr, 0);
    w(Ssi::kCr1, Ssi::Sse::mask | Ssi::Ms::mask);
    w(Ssi::kDr, 1);
    run(kPicosPerSecond / 1000);
    EXPECT_EQ(ssi.frames(), 0u);
    const auto v = ssi.violations();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_NE(v[0].find("CPSDVSR 3 is odd"), std::string::npos) << v[0];
    EXPECT_NE(v[1].find("below 2"), std::string::npos) << v[1];
    EXPECT_NE(v[2].find("slave mode"), std::string::npos) << v[2];
}

TEST(SpiFlashTest, IdentityReadProgramAndErase) {
    SpiFlash f;
    auto command = [&f](std::vector<std::uint8_t> bytes) {
        std::vector<std::uint8_t> out;
        f.select(true);
        for (auto b : bytes) out.push_back(static_cast<std::uint8_t>(f.exchange(b, 8)));
        f.select(false);
        return out;
    };
    EXPECT_EQ(command({0x9F, 0, 0, 0}), (std::vector<std::uint8_t>{0xFF, 0xEF, 0x40, 0x10}));
    command({0x02, 0x00, 0x01, 0xFE, 0x12, 0x34, 0x56});  // without write enable: ignored
    EXPECT_EQ(command({0x03, 0x00, 0x01, 0xFE, 0})[4], 0xFF);
    command({0x06});
    EXPECT_EQ(command({0x05, 0})[1], 0x02);
    command({0x02, 0x00, 0x01, 0xFE, 0x12, 0x34, 0x56});  // wraps within the page
    EXPECT_EQ(command({0x05, 0})[1], 0x00);
    EXPECT_EQ(command({0x03, 0x00, 0x01, 0xFE, 0, 0})[4], 0x12);
    EXPECT_EQ(f.contents()[0x1FF], 0x34);
    EXPECT_EQ(f.contents()[0x100], 0x56);
    command({0x06});
    command({0x20, 0x00, 0x01, 0x00});
    EXPECT_EQ(f.contents()[0x1FE], 0xFF);
}

}  // namespace
}  // namespace board
