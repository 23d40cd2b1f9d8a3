// The register contract of every model that declares its registers (reset
// value, writable and write-one-to-clear bits, declared access, stable
// reads), checked over every block of the board: a block added to the
// platform table with declared registers is covered without a line here.
#include <map>
#include <set>

#include "harness.hpp"

namespace systest {
namespace {

using board::Access;
using board::Device;
using board::Register;

// Every model of the board that declares its registers.
std::vector<Device*> declaring(board::Board& b) {
    std::vector<Device*> out;
    for (const auto& d : b.devices())
        if (d->declares_registers()) out.push_back(d.get());
    return out;
}

// Every word of a register.
template <class Fn>
void each_word(const Register& r, Fn&& fn) {
    for (std::uint32_t k = 0; k < r.count; ++k) fn(r.offset + 4 * k);
}

void expect_reset_values(Device& d) {
    for (const Register& r : d.registers()) {
        if (r.access == Access::WriteOnly) continue;
        each_word(r, [&](std::uint32_t off) { EXPECT_EQ(d.peek_reg(off), r.reset) << d.register_name(off); });
    }
}

TEST(Registers, TheBoardHasModelsThatDeclareTheirRegisters) {
    board::Board b(options());
    std::set<std::string_view> names;
    for (Device* d : declaring(b)) names.insert(d->name());
    for (const char* n : {"systick", "gpio_a", "gpio_f", "i2c1"}) EXPECT_TRUE(names.contains(n)) << n;
}

TEST(Registers, ResetValuesReadBackAtStartAndAfterReset) {
    board::Board b(options());
    for (Device* d : declaring(b)) {
        SCOPED_TRACE(std::string(d->name()));
        expect_reset_values(*d);
        // Every register stored with ones, then the model reset.
        for (const Register& r : d->registers())
            if (r.access != Access::ReadOnly) each_word(r, [&](std::uint32_t off) { d->write(off, 0xFFFFFFFFu, 4); });
        d->reset();
        expect_reset_values(*d);
    }
}

TEST(Registers, StoresChangeOnlyWritableBits) {
    board::Board b(options());
    for (Device* d : declaring(b)) {
        SCOPED_TRACE(std::string(d->name()));
        for (const Register& r : d->registers()) {
            if (r.access == Access::ReadOnly || r.field == nullptr) continue;
            SCOPED_TRACE(std::string(r.name));
            d->reset();
            std::uint32_t& field = *d->register_field(r);
            const std::uint32_t fixed = ~r.writable & ~r.w1c;
            d->write(r.offset, 0xFFFFFFFFu, 4);
            EXPECT_EQ(field & fixed, r.reset & fixed);
            if (r.write != nullptr) continue;  // the model decides what the writable bits take
            EXPECT_EQ(field, ((r.reset & ~r.writable) | r.writable) & ~r.w1c);
            d->write(r.offset, 0, 4);
            EXPECT_EQ(field, r.reset & ~r.writable);
            // A byte store changes its lane alone.
            d->write(r.offset + 1, 0xFF, 1);
            EXPECT_EQ(field, (r.reset & ~r.writable) | (r.writable & ~r.w1c & 0xFF00u));
        }
    }
}

TEST(Registers, WriteOneToClearClearsTheOnesOnly) {
    board::Board b(options());
    int checked = 0;
    for (Device* d : declaring(b)) {
        SCOPED_TRACE(std::string(d->name()));
        for (const Register& r : d->registers()) {
            if (r.w1c == 0 || r.field == nullptr || r.access == Access::ReadOnly) continue;
            SCOPED_TRACE(std::string(r.name));
            ++checked;
            d->reset();
            std::uint32_t& field = *d->register_field(r);
            field |= r.w1c;
            d->write(r.offset, 0, 4);
            EXPECT_EQ(field & r.w1c, r.w1c) << "a 0 keeps the bit";
            // A byte store to lane 1 holds no ones of lane 0's bits.
            d->write(r.offset + 1, 0xFF, 1);
            EXPECT_EQ(field & r.w1c, r.w1c & ~0xFF00u);
            field |= r.w1c;
            const std::uint32_t lowest = r.w1c & (~r.w1c + 1);
            d->write(r.offset, lowest, 4);
            EXPECT_EQ(field & r.w1c, r.w1c & ~lowest);
            d->write(r.offset, r.w1c, 4);
            EXPECT_EQ(field & r.w1c, 0u);
        }
    }
    EXPECT_GT(checked, 0) << "no model declares a write-one-to-clear register";
}

TEST(Registers, AccessAgainstTheDeclaredKindIsReportedByName) {
    board::Board b(options());
    for (Device* d : declaring(b)) {
        SCOPED_TRACE(std::string(d->name()));
        for (const Register& r : d->registers()) {
            if (r.access == Access::ReadWrite) continue;
            const std::uint64_t before = d->log().total();
            if (r.access == Access::WriteOnly) {
                EXPECT_EQ(d->read(r.offset, 4), 0u);
                ASSERT_EQ(d->log().total(), before + 1);
                EXPECT_NE(d->log().entries().back().what.find("load from write-only " + std::string(r.name)),
                          std::string::npos)
                    << d->log().entries().back().what;
            } else {
                const std::uint32_t was = d->peek_reg(r.offset);
                d->write(r.offset, ~was, 4);
                EXPECT_EQ(d->peek_reg(r.offset), was) << r.name;
                ASSERT_EQ(d->log().total(), before + 1);
                EXPECT_NE(d->log().entries().back().what.find("to read-only " + std::string(r.name)), std::string::npos)
                    << d->log().entries().back().what;
            }
        }
    }
}

TEST(Registers, AStableLoadChangesNothingUntilTheNextEvent) {
    // The measurement program under way: timers running, the bus busy.
    board::Board b(options());
    b.run_until(seconds(0.3));
    for (Device* d : declaring(b)) {
        SCOPED_TRACE(std::string(d->name()));
        // Everything a load could read, before the loads.
        std::map<std::uint32_t, std::uint32_t> before;
        for (const Register& r : d->registers())
            if (r.access != Access::WriteOnly) each_word(r, [&](std::uint32_t off) { before[off] = d->peek_reg(off); });
        const std::uint64_t reports = d->log().total();
        for (const Register& r : d->registers()) {
            if (r.access == Access::WriteOnly || !r.stable) continue;
            each_word(r, [&](std::uint32_t off) {
                ASSERT_TRUE(d->read_is_stable(off));
                const std::uint32_t first = d->read(off, 4);
                EXPECT_EQ(first, before[off]) << d->register_name(off);
                EXPECT_EQ(d->read(off, 4), first) << d->register_name(off);
            });
        }
        EXPECT_EQ(d->log().total(), reports);
        for (const auto& [off, value] : before) EXPECT_EQ(d->peek_reg(off), value) << d->register_name(off);
    }
}

}  // namespace
}  // namespace systest
