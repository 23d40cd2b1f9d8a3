// The clock's attention bound in cycles: whatever happens to the clock, the
// bound in cycles is never past the first cycle count at which the time
// reaches the attention bound, so a boundary that tests cycles alone never
// passes something the core must look at; raised at a boundary, it is that
// cycle count exactly.
#include "core/clock.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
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

// The event queue against a plain reference (a map by time, then by the
// order they were scheduled in): each event that runs is the reference's
// first, at its own time, whatever mix of scheduling (now, later, at equal
// times, from inside events), cancelling (pending, already run, from inside
// events) and running comes.
TEST(ClockEvents, RunInTimeThenScheduleOrderLikeAReferenceQueue) {
    for (const unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        Clock clock;
        std::map<std::pair<Picos, std::uint64_t>, int> pending;  // (when, n) -> event
        std::vector<EventId> ids;
        std::uint64_t n = 0, ran = 0;
        std::function<void(int)> cancel_event;
        std::function<void(Picos)> schedule = [&](Picos when) {
            const int event = static_cast<int>(ids.size());
            when = std::max(when, clock.now());
            const std::uint64_t key = ++n;
            ids.push_back(0);
            pending[{when, key}] = event;
            ids.back() = clock.at(when, [&, event, key, when] {
                ++ran;
                ASSERT_FALSE(pending.empty());
                EXPECT_EQ(pending.begin()->second, event);
                EXPECT_EQ(clock.now(), when);
                pending.erase({when, key});
                // Some events schedule another (at once or later) or cancel the one before.
                if (event % 5 == 0) schedule(clock.now() + (event % 3) * 1000);
                if (event % 7 == 0 && event > 0) cancel_event(event - 1);
            });
        };
        cancel_event = [&](int event) {
            clock.cancel(ids[static_cast<std::size_t>(event)]);
            for (auto it = pending.begin(); it != pending.end(); ++it) {
                if (it->second == event) {
                    pending.erase(it);
                    break;
                }
            }
        };
        for (int step = 0; step < 400; ++step) {
            const unsigned what = rng() % 10;
            if (what < 6) {
                schedule(clock.now() + (rng() % 4) * 5000);  // equal times often
            } else if (what < 8 && !ids.empty()) {
                cancel_event(static_cast<int>(rng() % ids.size()));
            } else {
                clock.run_until(clock.now() + (rng() % 3) * 5000);
            }
            EXPECT_EQ(clock.live_events(), pending.size());
            EXPECT_EQ(clock.next_event(), pending.empty() ? kNever : pending.begin()->first.first);
        }
        clock.run_until(clock.now() + 1'000'000);
        EXPECT_TRUE(pending.empty());
        EXPECT_GT(ran, 100u);
    }
}

}  // namespace
}  // namespace board
