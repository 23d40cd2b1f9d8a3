// The clock's attention bound in cycles: whatever happens to the clock, the
// bound in cycles is never past the first cycle count at which the time
// reaches the attention bound, so a boundary that tests cycles alone never
// passes something the core must look at; raised at a boundary, it is that
// cycle count exactly.
#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace board {
namespace {

// The first cycle count at which now() reaches attention() at the current rate.
std::uint64_t exact_bound(const Clock& c) {
    const Picos a = c.attention();
    if (a <= c.now()) return c.cycles();
    return c.cycles() + (a - c.now() + c.cycle_ps() - 1) / c.cycle_ps();
}

TEST(ClockCycleBound, NeverPastTheAttentionBoundWhateverHappens) {
    struct Step {
        std::string what;
        std::function<void(Clock&)> run;
    };
    const std::vector<Step> steps = {
        {"the bound set", [](Clock& c) { c.set_attention(c.now() + 1'000'000); }},
        {"raised", [](Clock& c) { c.arm_cycle_bound(~std::uint64_t{0}); }},
        {"cycles charged", [](Clock& c) { c.advance_cycles(7); }},
        {"an event before the bound", [](Clock& c) { c.at(c.now() + 123'457, [] {}); }},
        {"raised again", [](Clock& c) { c.arm_cycle_bound(~std::uint64_t{0}); }},
        {"a slower rate", [](Clock& c) { c.set_cycle_ps(62'500); }},
        {"raised at the new rate", [](Clock& c) { c.arm_cycle_bound(~std::uint64_t{0}); }},
        {"a faster rate", [](Clock& c) { c.set_cycle_ps(12'500); }},
        {"raised, at most 10 cycles on", [](Clock& c) { c.arm_cycle_bound(10); }},
        {"a jump in time", [](Clock& c) { c.advance_to(c.now() + 4'321); }},
        {"raised after the jump", [](Clock& c) {
             c.set_attention(c.next_event());
             c.arm_cycle_bound(~std::uint64_t{0});
         }},
        // Events an event schedules run while now() is the event's own time.
        {"an event scheduling one", [](Clock& c) {
             c.at(c.now() + 100, [&c] { c.at(c.now() + 20'001, [] {}); });
             c.advance_cycles(1);
             c.set_attention(c.next_event());
             c.arm_cycle_bound(~std::uint64_t{0});
             c.advance_cycles(5);
             c.run_due();
         }},
        {"an event after the bound", [](Clock& c) { c.at(c.attention() + 1, [] {}); }},
        {"a stop request", [](Clock& c) { c.attend_now(); }},
        {"cycles charged at the stop", [](Clock& c) { c.advance_cycles(3); }},
    };
    Clock clock;
    clock.set_cycle_ps(20'000);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.run(clock);
        EXPECT_LE(clock.cycle_bound(), exact_bound(clock));
        if (s.what.starts_with("raised")) {
            const std::uint64_t expected = s.what.find("at most 10") != std::string::npos
                                               ? std::min(exact_bound(clock), clock.cycles() + 10)
                                               : exact_bound(clock);
            EXPECT_EQ(clock.cycle_bound(), expected) << "as high as it may be";
        }
    }
}

}  // namespace
}  // namespace board
