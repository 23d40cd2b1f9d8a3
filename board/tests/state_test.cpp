// Every model's state declaration: a board in the middle of the measurement
// program, each model's state copied into a fresh board through the state
// visitor, must read back the same through every register of every model;
// and the whole board (the core and the memory map with what fast-forward
// has learned, time and its events, every model) loaded over a board that
// has run elsewhere must go on in step with the one it was saved from.
#include <random>

#include "harness.hpp"
#include "snapshot/state_file.hpp"
#include "state_compare.hpp"

namespace systest {
namespace {

TEST(State, EveryModelCopiesThroughItsStateVisitor) {
    board::Board a(options());
    a.run_until(seconds(0.3));
    board::Board b(options());
    b.clock().advance_to(a.clock().now());  // virtual time belongs to the board, not to a model
    ASSERT_EQ(a.devices().size(), b.devices().size());
    for (std::size_t i = 0; i < a.devices().size(); ++i) {
        board::Device& from = *a.devices()[i];
        board::Device& to = *b.devices()[i];
        SCOPED_TRACE(std::string(from.name()));
        board::StateSaver saved;
        from.visit_state(saved);
        board::StateLoader load(saved.data());
        to.visit_state(load);
        EXPECT_TRUE(load.ok());
        board::StateSaver again;
        to.visit_state(again);
        EXPECT_EQ(again.data(), saved.data());
        for (const board::Register& r : from.registers())
            for (std::uint32_t k = 0; k < r.count; ++k) {
                const std::uint32_t off = r.offset + 4 * k;
                EXPECT_EQ(from.peek_reg(off), to.peek_reg(off)) << from.register_name(off);
            }
    }
    // The sensor on the bus and what the scenario drives are state too.
    {
        board::StateSaver saved;
        a.sensor().visit_state(saved);
        a.visit_host_state(saved);
        board::StateLoader load(saved.data());
        b.sensor().visit_state(load);
        b.visit_host_state(load);
        EXPECT_TRUE(load.ok());
        for (unsigned r = 0; r < 256; ++r) EXPECT_EQ(a.sensor().reg(static_cast<std::uint8_t>(r)), b.sensor().reg(static_cast<std::uint8_t>(r))) << r;
        EXPECT_EQ(a.sensor().samples_latched(), b.sensor().samples_latched());
        EXPECT_GT(b.sensor().samples_latched(), 0u);
    }
    // The copy is of a board that has done something: the sensor's bus
    // controller is enabled and the console UART runs.
    EXPECT_NE(b.i2c1().peek_reg(board::I2cMaster::kMcr), 0u);
    EXPECT_NE(b.uart0().peek_reg(board::Uart::kCtl) & board::Uart::kCtlUarten, 0u);
}

TEST(State, WholeBoardLoadedOverAnotherRunGoesOnInStep) {
    // The state is loaded into a fresh board and into one that has run to
    // another time: there, its pending events, the loops and reads its
    // fast-forward has learned, its clock rate, gates and caches all belong
    // to that other moment, so whatever the state leaves out keeps a wrong
    // value. All three boards run on side by side for 60 ms in 1 ms steps,
    // compared whole after each step. One state is saved 20 us after reset,
    // the others at random in the measurement loop.
    struct Case {
        const char* name;
        board::BoardOptions options;
    };
    const std::vector<Case> cases = {
        {"default sample", options()},
        {"ramp scenario", options(board::Scenario::load(std::string(SCENARIO_DIR) + "/ramp.json"))},
        {"bus faults", options(board::Scenario::load(std::string(SCENARIO_DIR) + "/faults.json"))},
        {"console input", [] {
             auto o = scenario_options(R"({"console_input": [[0.05, "ab"], [0.3, "xyz"], [0.55, "q"]]})");
             o.image = std::string(TEST_IMAGES) + "/echo.elf";
             return o;
         }()},
    };
    std::mt19937 rng(7);
    auto random_time = [&] { return std::uniform_int_distribution<Picos>(20 * kMs, 800 * kMs)(rng); };
    for (const bool fast_forward : {true, false}) {
        for (std::size_t k = 0; k < cases.size(); ++k) {
            if (!fast_forward && k % 2 == 1) continue;  // slower: half the cases
            const Case& c = cases[k];
            SCOPED_TRACE(std::string(c.name) + (fast_forward ? ", fast-forward" : ", no fast-forward"));
            auto opt = c.options;
            opt.fast_forward = fast_forward;
            const Picos saved_at = k == 0 ? 20 * kUs : random_time();
            const Picos other_at = random_time();
            board::Board a(opt), fresh(opt), other(opt);
            a.run_until(saved_at);
            other.run_until(other_at);
            const auto state = board::save_state(a, 1);
            board::load_state(fresh, state, 1);
            board::load_state(other, state, 1);
            const std::string at = "saved at " + board::format_time(a.clock().now()) + ", ";
            const std::string over = "loaded over a board at " + board::format_time(other_at) + ": ";
            ASSERT_EQ(state_difference(a, payload_of(a), payload_of(fresh)), "") << at << "loaded fresh";
            ASSERT_EQ(state_difference(a, payload_of(a), payload_of(other)), "") << at << over;
            const Picos from = a.clock().now();
            bool parted = false;
            for (Picos t = from + kMs; t <= from + 60 * kMs && !parted; t += kMs) {
                a.run_until(t);
                fresh.run_until(t);
                other.run_until(t);
                const auto want = payload_of(a);
                const std::string after = " after " + std::to_string((t - from) / kMs) + " ms";
                for (auto* b : {&fresh, &other}) {
                    const std::string diff = state_difference(a, want, payload_of(*b));
                    if (diff.empty()) continue;
                    ADD_FAILURE() << at << (b == &fresh ? "loaded fresh: " : over) << diff << after;
                    parted = true;
                }
            }
            for (auto* b : {&fresh, &other}) {
                EXPECT_EQ(a.console(), b->console());
                EXPECT_EQ(a.cpu().fast_forwarded(), b->cpu().fast_forwarded());
                EXPECT_EQ(a.cpu().instructions(), b->cpu().instructions());
            }
            if (fast_forward) {
                EXPECT_GT(a.cpu().fast_forwarded(), 0u);
            }
        }
    }
}

}  // namespace
}  // namespace systest
