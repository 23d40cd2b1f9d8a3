// The register contract of every model that declares its registers (reset
// value, writable and write-one-to-clear bits, declared access, constants,
// stable reads), checked over every block of the board: a block added to the
// platform table with declared registers is covered without a line here.
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "harness.hpp"
#include "platform.hpp"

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

// Every word of a register, with its index in the register.
template <class Fn>
void each_word(const Register& r, Fn&& fn) {
    for (std::uint32_t k = 0; k < r.count; ++k) fn(r.offset + 4 * k, k);
}

// A register no member holds and no callback serves: it reads what the
// table says.
bool constant(const Register& r) { return !r.stored() && r.peek == nullptr && r.read == nullptr; }

void expect_reset_values(Device& d) {
    for (const Register& r : d.registers()) {
        if (r.access == Access::WriteOnly) continue;
        each_word(r, [&](std::uint32_t off, std::uint32_t k) {
            EXPECT_EQ(d.peek_reg(off), r.reset_of(k)) << d.register_name(off);
        });
    }
}

// The member words of a register that the contract checks one by one: each
// word of an array held in `words`; a field's one word (an array of a
// field, such as GPIO DATA's masked addresses, names it from every word).
template <class Fn>
void each_stored_word(const Register& r, Fn&& fn) {
    if (r.words != nullptr) {
        each_word(r, fn);
    } else if (r.field != nullptr) {
        fn(r.offset, 0u);
    }
}

TEST(Registers, TheBoardHasModelsThatDeclareTheirRegisters) {
    board::Board b(options());
    std::set<std::string_view> names;
    for (Device* d : declaring(b)) names.insert(d->name());
    for (const char* n : {"systick", "gpio_a", "gpio_f", "i2c1", "scs", "dcb", "itm", "dwt", "fpb", "rom_table"})
        EXPECT_TRUE(names.contains(n)) << n;
    // No model with registers serves them by hand.
    for (const auto& d : b.devices()) {
        if (!d->registers().empty()) {
            EXPECT_TRUE(d->declares_registers()) << d->name();
        }
    }
}

TEST(Registers, TablesNameEachWordOnceWithAValueForEachWord) {
    board::Board b(options());
    for (Device* d : declaring(b)) {
        SCOPED_TRACE(std::string(d->name()));
        std::map<std::uint32_t, std::string_view> owner;
        for (const Register& r : d->registers()) {
            SCOPED_TRACE(std::string(r.name));
            EXPECT_EQ(r.offset % 4, 0u);
            EXPECT_GE(r.count, 1u);
            if (!r.resets.empty()) {
                EXPECT_EQ(r.resets.size(), r.count) << "one reset value a word";
            }
            if (!r.writables.empty()) {
                EXPECT_EQ(r.writables.size(), r.count) << "one writable mask a word";
            }
            EXPECT_FALSE(r.field != nullptr && r.words != nullptr) << "held in a field or in words, not both";
            each_word(r, [&](std::uint32_t off, std::uint32_t) {
                const auto [it, added] = owner.emplace(off, r.name);
                EXPECT_TRUE(added) << d->register_name(off) << " also named by " << it->second;
                EXPECT_EQ(d->find_register(off), &r) << d->register_name(off);
            });
            // Distinct words of an array are distinct members.
            if (r.words != nullptr && r.count > 1) {
                EXPECT_NE(d->register_field(r, 0), d->register_field(r, 1));
            }
        }
    }
}

TEST(Registers, ResetValuesReadBackAtStartAndAfterReset) {
    board::Board b(options());
    for (Device* d : declaring(b)) {
        SCOPED_TRACE(std::string(d->name()));
        expect_reset_values(*d);
        // Every register stored with ones, then the model reset.
        for (const Register& r : d->registers())
            if (r.access != Access::ReadOnly)
                each_word(r, [&](std::uint32_t off, std::uint32_t) { d->write(off, 0xFFFFFFFFu, 4); });
        d->reset();
        expect_reset_values(*d);
    }
}

TEST(Registers, StoresChangeOnlyWritableBits) {
    board::Board b(options());
    for (Device* d : declaring(b)) {
        SCOPED_TRACE(std::string(d->name()));
        for (const Register& r : d->registers()) {
            if (r.access == Access::ReadOnly) continue;
            each_stored_word(r, [&](std::uint32_t off, std::uint32_t k) {
                SCOPED_TRACE(d->register_name(off));
                d->reset();
                std::uint32_t& field = *d->register_field(r, k);
                const std::uint32_t reset = r.reset_of(k), writable = r.writable_of(k);
                const std::uint32_t fixed = ~writable & ~r.w1c;
                d->write(off, 0xFFFFFFFFu, 4);
                EXPECT_EQ(field & fixed, reset & fixed);
                if (r.write != nullptr) return;  // the model decides what the writable bits take
                EXPECT_EQ(field, ((reset & ~writable) | writable) & ~r.w1c);
                d->write(off, 0, 4);
                EXPECT_EQ(field, reset & ~writable);
                // A byte store changes its lane alone.
                d->write(off + 1, 0xFF, 1);
                EXPECT_EQ(field, (reset & ~writable) | (writable & ~r.w1c & 0xFF00u));
            });
        }
    }
}

TEST(Registers, WriteOneToClearClearsTheOnesOnly) {
    board::Board b(options());
    int checked = 0;
    for (Device* d : declaring(b)) {
        SCOPED_TRACE(std::string(d->name()));
        for (const Register& r : d->registers()) {
            if (r.w1c == 0 || !r.stored() || r.access == Access::ReadOnly) continue;
            each_stored_word(r, [&](std::uint32_t off, std::uint32_t k) {
                SCOPED_TRACE(d->register_name(off));
                ++checked;
                d->reset();
                std::uint32_t& field = *d->register_field(r, k);
                field |= r.w1c;
                d->write(off, 0, 4);
                EXPECT_EQ(field & r.w1c, r.w1c) << "a 0 keeps the bit";
                // A byte store to lane 1 holds no ones of lane 0's bits.
                d->write(off + 1, 0xFF, 1);
                EXPECT_EQ(field & r.w1c, r.w1c & ~0xFF00u);
                field |= r.w1c;
                const std::uint32_t lowest = r.w1c & (~r.w1c + 1);
                d->write(off, lowest, 4);
                EXPECT_EQ(field & r.w1c, r.w1c & ~lowest);
                d->write(off, r.w1c, 4);
                EXPECT_EQ(field & r.w1c, 0u);
            });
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
            each_word(r, [&](std::uint32_t off, std::uint32_t) {
                const std::uint64_t before = d->log().total();
                const std::string name = d->register_name(off);
                if (r.access == Access::WriteOnly) {
                    EXPECT_EQ(d->read(off, 4), 0u);
                    ASSERT_EQ(d->log().total(), before + 1);
                    EXPECT_NE(d->log().entries().back().what.find("load from write-only " + name), std::string::npos)
                        << d->log().entries().back().what;
                } else {
                    const std::uint32_t was = d->peek_reg(off);
                    d->write(off, ~was, 4);
                    EXPECT_EQ(d->peek_reg(off), was) << name;
                    ASSERT_EQ(d->log().total(), before + 1);
                    EXPECT_NE(d->log().entries().back().what.find("to read-only " + name), std::string::npos)
                        << d->log().entries().back().what;
                }
            });
        }
    }
}

TEST(Registers, ConstantsReadTheirDeclaredWordsWhateverHappens) {
    // Identification words, entry tables, feature words: each word reads its
    // declared value at start, while the firmware runs and after any store.
    board::Board b(options());
    int checked = 0;
    auto expect_constants = [&](const char* when) {
        SCOPED_TRACE(when);
        for (Device* d : declaring(b)) {
            for (const Register& r : d->registers()) {
                if (!constant(r) || r.write != nullptr || r.access == Access::WriteOnly) continue;
                each_word(r, [&](std::uint32_t off, std::uint32_t k) {
                    ++checked;
                    EXPECT_EQ(d->read(off, 4), r.reset_of(k)) << d->name() << " " << d->register_name(off);
                    // Its bytes and halfwords are those of the word.
                    EXPECT_EQ(d->read(off + 1, 1), (r.reset_of(k) >> 8) & 0xFFu) << d->register_name(off);
                    EXPECT_EQ(d->read(off + 2, 2), r.reset_of(k) >> 16) << d->register_name(off);
                });
            }
        }
    };
    expect_constants("at start");
    b.run_until(seconds(0.3));
    expect_constants("while the firmware runs");
    for (Device* d : declaring(b))
        for (const Register& r : d->registers())
            if (constant(r) && r.write == nullptr)
                each_word(r, [&](std::uint32_t off, std::uint32_t k) {
                    d->write(off, ~r.reset_of(k), 4);
                    d->write(off + 3, 0x5A, 1);
                });
    expect_constants("after stores");
    EXPECT_GT(checked, 0);
}

TEST(Registers, UnnamedOffsetsAreReportedByOffset) {
    board::Board b(options());
    for (Device* d : declaring(b)) {
        SCOPED_TRACE(std::string(d->name()));
        // The first word the table does not name, below its last register.
        std::uint32_t off = 0;
        while (d->find_register(off) != nullptr) off += 4;
        const Register* last = nullptr;
        for (const Register& r : d->registers())
            if (last == nullptr || r.offset > last->offset) last = &r;
        if (last == nullptr || off > last->offset) continue;  // the table leaves no gap
        char name[16];
        std::snprintf(name, sizeof name, "offset 0x%03X", off);
        const std::uint64_t before = d->log().total();
        EXPECT_EQ(d->read(off, 4), 0u);
        d->write(off + 2, 0x1234, 2);
        ASSERT_EQ(d->log().total(), before + 2);
        const auto& e = d->log().entries();
        EXPECT_EQ(e[e.size() - 2].what, "load from unknown " + std::string(name) + " (reads 0)");
        EXPECT_EQ(e.back().what, "store of 0x12340000 to unknown " + std::string(name) + " (ignored)");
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
            if (r.access != Access::WriteOnly)
                each_word(r, [&](std::uint32_t off, std::uint32_t) { before[off] = d->peek_reg(off); });
        const std::uint64_t reports = d->log().total();
        for (const Register& r : d->registers()) {
            if (r.access == Access::WriteOnly || !r.stable) continue;
            each_word(r, [&](std::uint32_t off, std::uint32_t) {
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

namespace systest {
namespace {

// A load through the bus as the firmware makes it (the memory map's device
// path, not a debugger's): the value, or nothing when the block does not
// respond.
std::optional<std::uint32_t> bus_load(board::MemoryMap& mem, std::uint32_t address, unsigned size) {
    std::array<std::uint8_t, 4> bytes{};
    if (!mem.debug_read(address, bytes.data(), size, "")) return std::nullopt;
    std::uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= std::uint32_t{bytes[i]} << (8 * i);
    return v;
}

// Every readable word of every declared block, loaded through the bus in
// every size and lane, against what the model's own load reads, with the
// fast-forward bookkeeping a stable or a moving register needs; loads of
// write-only registers still reported; a block whose clock gate is off
// still not responding.
void expect_bus_loads_match(board::Board& b, const char* when) {
    SCOPED_TRACE(when);
    board::MemoryMap& mem = b.memory();
    struct Lane {
        std::uint32_t at;
        unsigned size;
    };
    static constexpr Lane kLanes[] = {{0, 4}, {0, 2}, {2, 2}, {0, 1}, {1, 1}, {2, 1}, {3, 1}};
    int loads = 0;
    for (Device* d : declaring(b)) {
        SCOPED_TRACE(std::string(d->name()));
        std::uint32_t base = 0;
        bool found = false;
        for (const auto& range : mem.device_ranges()) {
            if (range.name != d->name()) continue;
            base = range.base;  // the first: the block's own aperture
            found = true;
            break;
        }
        ASSERT_TRUE(found);
        const board::BlockEntry* block = board::platform_block_at(base);
        const std::optional<board::Gate> gate = block != nullptr ? block->gate : std::nullopt;
        for (const Register& r : d->registers()) {
            if (r.read != nullptr) continue;  // a load with a side effect (a FIFO pop): its own model's tests
            each_word(r, [&](std::uint32_t off, std::uint32_t) {
                for (const Lane& lane : kLanes) {
                    SCOPED_TRACE(d->register_name(off) + " +" + std::to_string(lane.at) + " size " +
                                 std::to_string(lane.size));
                    const std::uint32_t address = base + off + lane.at;
                    const std::uint64_t reports = d->log().total(), reads = mem.stable_reads(),
                                        epoch = mem.io_epoch();
                    const std::optional<std::uint32_t> got = bus_load(mem, address, lane.size);
                    if (!got) {
                        ASSERT_TRUE(gate.has_value()) << "an ungated block always responds";
                        EXPECT_FALSE(b.sysctl().peripheral_ready(*gate)) << "a ready block responds";
                        continue;
                    }
                    ++loads;
                    if (r.access == Access::WriteOnly) {
                        EXPECT_EQ(*got, 0u);
                        EXPECT_EQ(d->log().total(), reports + 1);
                        EXPECT_EQ(mem.stable_reads(), reads);
                        EXPECT_GT(mem.io_epoch(), epoch);
                        continue;
                    }
                    const std::uint32_t mask = lane.size == 4 ? ~0u : (1u << (8 * lane.size)) - 1;
                    EXPECT_EQ(*got, (d->peek_reg(off) >> (8 * lane.at)) & mask);
                    EXPECT_EQ(d->log().total(), reports);
                    if (d->read_is_stable(off + lane.at)) {
                        EXPECT_EQ(mem.stable_reads(), reads + 1);
                        EXPECT_EQ(mem.last_read_address(), address);
                        EXPECT_EQ(mem.last_read_value(), *got);
                        EXPECT_EQ(mem.io_epoch(), epoch);
                    } else {
                        EXPECT_EQ(mem.stable_reads(), reads);
                        EXPECT_GT(mem.io_epoch(), epoch);
                    }
                }
            });
        }
    }
    EXPECT_GT(loads, 0);
}

TEST(Registers, BusLoadsReadWhatTheModelReads) {
    board::Board b(options());
    expect_bus_loads_match(b, "at start");
    // Stored registers given other values by the model's own stores (every
    // writable bit set, write-one-to-clear bits cleared, then all cleared):
    // the bus reads the member words as they are now.
    for (const int pass : {0, 1}) {
        for (Device* d : declaring(b))
            for (const Register& r : d->registers())
                if (r.stored() && r.write == nullptr && r.then == nullptr && r.access != Access::ReadOnly)
                    each_word(r, [&](std::uint32_t off, std::uint32_t) { d->write(off, pass == 0 ? ~0u : 0u, 4); });
        expect_bus_loads_match(b, pass == 0 ? "after stores of ones" : "after stores of zeros");
    }
    // The measurement program under way: gates on, timers running, the bus busy.
    board::Board running(options());
    running.run_until(seconds(0.3));
    expect_bus_loads_match(running, "while the firmware runs");
}

}  // namespace
}  // namespace systest
