// The model kit: register fields, the access-size rule and the unhandled
// register reports the Device base applies to every model, self-cancelling
// events, clock inputs and the state visitor.
#include "core/kit.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/device.hpp"

namespace board {
namespace {

TEST(Kit, FieldsExtractAndDeposit) {
    struct Case {
        std::uint32_t reg, value, extracted, deposited;
    };
    using Wlen = Field<5, 2>;
    const Case cases[] = {
        {0x00000060, 0, 3, 0x00000000},
        {0x000000FF, 1, 3, 0x000000BF},
        {0x00000000, 7, 0, 0x00000060},  // truncated to the field's width
        {0xFFFFFF9F, 2, 0, 0xFFFFFFDF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reg);
        EXPECT_EQ(Wlen::extract(c.reg), c.extracted);
        EXPECT_EQ(Wlen::deposit(c.reg, c.value), c.deposited);
    }
    EXPECT_EQ((Field<0, 32>::mask), 0xFFFFFFFFu);
    EXPECT_EQ((Field<31, 1>::make(1)), 0x80000000u);
    EXPECT_TRUE(Bit<3>::test(0x8));
}

// A block with a merged register, a lane register, a write-one-to-clear
// register and a read-only one; it records the stores it sees.
class Probe final : public Device {
public:
    explicit Probe(Clock& c) : Device(c) {}
    std::string_view name() const override { return "probe"; }
    void reset() override {}
    std::span<const Register> registers() const override { return kRegs; }
    std::uint32_t read_reg(std::uint32_t off) override { return peek_reg(off); }
    std::uint32_t peek_reg(std::uint32_t off) const override {
        return off == 0x0 ? ctl : off == 0x4 ? 0 : off == 0x8 ? status : 0xCAFEF00D;
    }
    void write_reg(std::uint32_t off, std::uint32_t value, std::uint32_t lanes) override {
        stores.push_back({off, value, lanes});
        if (off == 0x0) ctl = value;
        if (off == 0x8) status &= ~value;
    }
    void visit_state(StateVisitor& v) override {
        v("ctl", ctl);
        v("status", status);
    }
    struct Seen {
        std::uint32_t off, value, lanes;
        bool operator==(const Seen&) const = default;
    };
    std::uint32_t ctl = 0x11223344, status = 0xFFFF;
    std::vector<Seen> stores;

private:
    static constexpr Register kRegs[] = {
        {0x0, "CTL"},
        {0x4, "DR", Access::ReadWrite, 1, Store::Lanes},
        {0x8, "ICR", Access::ReadWrite, 1, Store::Lanes},
        {0xC, "ID", Access::ReadOnly},
    };
};

TEST(Kit, AccessSizeRuleAppliedForTheModel) {
    Clock clock;
    Probe p(clock);
    // Loads return their lanes of the word.
    EXPECT_EQ(p.read(0x0, 4), 0x11223344u);
    EXPECT_EQ(p.read(0x1, 1), 0x33u);
    EXPECT_EQ(p.read(0x2, 2), 0x1122u);
    // A byte store to a merged register: the model sees the whole new word.
    p.write(0x2, 0xAB, 1);
    EXPECT_EQ(p.ctl, 0x11AB3344u);
    // A byte store to a lane register: the stored lane alone, with its mask.
    p.write(0x5, 0x7F, 1);
    EXPECT_EQ(p.stores.back(), (Probe::Seen{0x4, 0x7F00, 0xFF00}));
    // Write-one-to-clear by byte clears only the stored bits.
    p.write(0x9, 0x01, 1);
    EXPECT_EQ(p.status, 0xFEFFu);
    EXPECT_TRUE(p.log().entries().empty());
}

TEST(Kit, UnhandledAccessesReportedByNameWithTheTime) {
    Clock clock;
    Probe p(clock);
    std::vector<std::string> echoed;
    p.log().set_echo([&](const Violation& v) { echoed.push_back(v.what); });
    clock.advance_to(1'500'000);  // 1.5 us
    EXPECT_EQ(p.read(0x40, 4), 0u);
    p.write(0x44, 0x5, 4);
    p.write(0xC, 0x1, 4);  // read-only
    ASSERT_EQ(p.violations().size(), 3u);
    EXPECT_EQ(p.violations()[0], "0.000001500 load from unknown offset 0x040 (reads 0)");
    EXPECT_EQ(p.violations()[1], "0.000001500 store of 0x00000005 to unknown offset 0x044 (ignored)");
    EXPECT_EQ(p.violations()[2], "0.000001500 store of 0x00000001 to read-only ID (ignored)");
    EXPECT_EQ(echoed.size(), 3u);
    EXPECT_TRUE(p.stores.empty());
    EXPECT_EQ(p.register_name(0x9), "ICR");
}

// A block of declared register arrays: four words in a member array with
// a writable mask a word, a register that is one element of another array,
// and a table of constants.
class Bank final : public Device {
public:
    explicit Bank(Clock& c) : Device(c) { reset(); }
    std::string_view name() const override { return "bank"; }
    void reset() override { reset_registers(); }
    std::span<const Register> registers() const override { return table(); }
    void visit_state(StateVisitor& v) override { visit_registers(v); }
    static std::span<const Register> table() {
        static constexpr std::array<std::uint32_t, 4> kWritable = {0xFF, 0xFF, 0xFF, 0x0F};
        static constexpr std::array<std::uint32_t, 4> kReset = {0x100, 0x200, 0x300, 0x400};
        static constexpr std::array<std::uint32_t, 3> kIds = {0x0D, 0xF0, 0x05};
        static constexpr Register kRegs[] = {
            {.offset = 0x00, .name = "PRI", .count = 4, .resets = kReset, .writables = kWritable,
             .words = reg_words<&Bank::pri_>()},
            {.offset = 0x10, .name = "MASK2", .reset = 0x7, .writable = 0x1F, .words = reg_words<&Bank::mask_, 2>()},
            {.offset = 0x20, .name = "ID", .access = Access::ReadOnly, .count = 3, .resets = kIds},
        };
        return kRegs;
    }
    std::array<std::uint32_t, 4> pri_{};
    std::array<std::uint32_t, 3> mask_{};
};

TEST(Kit, RegisterArraysKeepTheirWordsInMemberArrays) {
    Clock clock;
    Bank b(clock);
    EXPECT_EQ(b.pri_, (std::array<std::uint32_t, 4>{0x100, 0x200, 0x300, 0x400}));
    EXPECT_EQ(b.mask_, (std::array<std::uint32_t, 3>{0, 0, 0x7}));
    // Each word under its own mask; a byte store merges into its word.
    b.write(0x0, 0xFFFFFFFF, 4);
    b.write(0xC, 0xFFFFFFFF, 4);
    b.write(0x5, 0xAB, 1);  // PRI[1], lane 1: not writable
    b.write(0x4, 0x5A, 1);
    EXPECT_EQ(b.pri_, (std::array<std::uint32_t, 4>{0x1FF, 0x25A, 0x300, 0x40F}));
    EXPECT_EQ(b.read(0xC, 4), 0x40Fu);
    b.write(0x10, 0xFFFFFFFF, 4);
    EXPECT_EQ(b.mask_[2], 0x1Fu);
    EXPECT_EQ(b.read(0x10, 4), 0x1Fu);
    // Constants: a word each, stores refused.
    EXPECT_EQ(b.read(0x24, 4), 0xF0u);
    b.write(0x24, 0, 4);
    EXPECT_EQ(b.read(0x24, 4), 0xF0u);
    EXPECT_EQ(b.register_name(0x28), "ID[0x008]");
    ASSERT_EQ(b.log().entries().size(), 1u);
    EXPECT_EQ(b.log().entries()[0].what, "store of 0x00000000 to read-only ID[0x004] (ignored)");
    // The state lists the array's words and the element, once each.
    StateSaver saver;
    b.visit_state(saver);
    EXPECT_EQ(saver.data().size(), 5 * sizeof(std::uint32_t));
    Bank other(clock);
    StateLoader loader(saver.data());
    other.visit_state(loader);
    ASSERT_TRUE(loader.ok());
    EXPECT_EQ(other.pri_, b.pri_);
    EXPECT_EQ(other.mask_[2], 0x1Fu);
    b.reset();
    EXPECT_EQ(b.read(0x8, 4), 0x300u);
    EXPECT_EQ(b.read(0x10, 4), 0x7u);
}

TEST(Kit, LogKeepsABoundedNumberAndCountsTheRest) {
    DeviceLog log;
    for (std::size_t i = 0; i < DeviceLog::kKept + 5; ++i) log.add(0, "x");
    EXPECT_EQ(log.entries().size(), DeviceLog::kKept);
    EXPECT_EQ(log.dropped(), 5u);
    EXPECT_EQ(log.total(), DeviceLog::kKept + 5);
}

TEST(Kit, EventsRescheduleAndCancelThemselves) {
    Clock clock;
    std::vector<Picos> fired;
    {
        Event e(clock, [&] { fired.push_back(clock.now()); });
        e.at(100);
        e.at(300);  // replaces the pending one
        EXPECT_EQ(e.when(), 300u);
        clock.run_until(1000);
        EXPECT_FALSE(e.pending());
        EXPECT_EQ(e.when(), kNever);
        e.after(50);
        Event gone(clock, [&] { fired.push_back(1); });
        gone.at(1200);
        EXPECT_TRUE(gone.pending());
    }  // both destroyed while pending: neither may run
    clock.run_until(5000);
    EXPECT_EQ(fired, (std::vector<Picos>{300}));
    EXPECT_EQ(clock.next_event(), kNever);
}

TEST(Kit, ClockInputFollowsItsSource) {
    ClockSource sysclk("sysclk", 16'000'000);
    ClockInput in;
    std::vector<std::uint64_t> seen;
    in.on_change([&] { seen.push_back(in.hz()); });
    EXPECT_FALSE(in.connected());
    in.connect(sysclk);
    EXPECT_EQ(in.hz(), 16'000'000u);
    sysclk.set_hz(50'000'000);
    sysclk.set_hz(50'000'000);  // no change, no call
    sysclk.set_hz(80'000'000);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{50'000'000, 80'000'000}));
}

TEST(Kit, StateRoundTripIncludingPendingEvents) {
    Clock clock;
    std::deque<std::uint8_t> fifo{1, 2, 3};
    std::uint32_t reg = 0xDEADBEEF;
    int fired = 0;
    Event e(clock, [&] { ++fired; });
    e.at(700);
    struct Model {
        std::deque<std::uint8_t>& fifo;
        std::uint32_t& reg;
        Event& e;
        void visit(StateVisitor& v) {
            v("fifo", fifo);
            v("reg", reg);
            v("e", e);
        }
    } m{fifo, reg, e};
    StateSaver save;
    m.visit(save);
    fifo = {9};
    reg = 0;
    e.cancel();
    StateLoader load(save.data());
    m.visit(load);
    EXPECT_TRUE(load.ok());
    EXPECT_EQ(fifo, (std::deque<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(reg, 0xDEADBEEFu);
    EXPECT_EQ(e.when(), 700u);
    clock.run_until(1000);
    EXPECT_EQ(fired, 1);
    // Short input is refused.
    std::vector<std::uint8_t> truncated(save.data().begin(), save.data().end() - 1);
    StateLoader bad(truncated);
    m.visit(bad);
    EXPECT_FALSE(bad.ok());
}

// A vector of plain values travels as its count and then its elements'
// bytes in order, as a deque of the same values does; it comes back whole,
// and a load that runs short fails.
TEST(Kit, VectorStateIsItsElementsInOrder) {
    std::vector<std::uint16_t> vec{0x1122, 0x3344, 0x5566};
    std::deque<std::uint16_t> deq(vec.begin(), vec.end());
    StateSaver as_vector, as_deque;
    as_vector("v", vec);
    as_deque("v", deq);
    EXPECT_EQ(as_vector.data(), as_deque.data());
    ASSERT_EQ(as_vector.data().size(), 8u + 6u);
    EXPECT_EQ(as_vector.data()[8], 0x22);
    EXPECT_EQ(as_vector.data()[13], 0x55);

    std::vector<std::uint16_t> back{7};
    StateLoader load(as_vector.data());
    load("v", back);
    EXPECT_TRUE(load.ok());
    EXPECT_EQ(back, vec);
    std::vector<std::uint8_t> truncated(as_vector.data().begin(), as_vector.data().end() - 1);
    StateLoader bad(truncated);
    bad("v", back);
    EXPECT_FALSE(bad.ok());
}

TEST(Kit, RestoredEventsKeepTheirOrderAmongEqualTimes) {
    // Three events due at the same time, scheduled c, a, b; the restore
    // visits them a, b, c into a clock with stale events of its own. They
    // must run c, a, b again, then a later one scheduled after the restore.
    struct Side {
        Clock clock;
        std::vector<int> order;
        Event a{clock, [this] { order.push_back(0); }};
        Event b{clock, [this] { order.push_back(1); }};
        Event c{clock, [this] { order.push_back(2); }};
        Event later{clock, [this] { order.push_back(3); }};
        void visit(StateVisitor& v) {
            clock.visit_state(v);
            v("a", a);
            v("b", b);
            v("c", c);
            v("later", later);
        }
    };
    Side one;
    one.clock.run_until(100);
    one.c.at(500);
    one.a.at(500);
    one.b.at(500);
    StateSaver save;
    one.visit(save);

    Side two;
    two.b.at(200);
    two.later.at(300);
    two.a.at(500);
    two.a.cancel();
    StateLoader load(save.data());
    two.visit(load);
    two.clock.finish_restore();
    ASSERT_TRUE(load.ok());
    EXPECT_EQ(two.clock.now(), 100u);
    EXPECT_EQ(two.clock.live_events(), 3u);
    EXPECT_FALSE(two.later.pending());
    two.later.at(500);  // after the restore: behind the restored ones
    two.clock.run_until(1000);
    EXPECT_EQ(two.order, (std::vector<int>{2, 0, 1, 3}));
}

}  // namespace
}  // namespace board
