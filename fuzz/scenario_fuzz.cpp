// The scenario reader on any text: every input must end in a scenario or a
// ScenarioError with one line, never in another exception or a crash; a
// scenario read must give a sample at any time.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scenario/scenario.hpp"
#include "sensor/altimeter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        static constexpr std::string_view kButtons[] = {"SW1", "SW2"};  // as a board's names
        const board::Scenario s = board::Scenario::parse(text, "fuzz.json", kButtons);
        for (const board::Picos t : {board::Picos{0}, board::Picos{1}, board::kPicosPerSecond / 3,
                                     1000 * board::kPicosPerSecond, board::kNever})
        {
            const board::Scenario::Reading r = s.reading_at(t);
            if (!r.raw) (void)board::Altimeter::encode(r.metres, r.celsius);
        }
    } catch (const board::ScenarioError& e) {
        if (std::string_view(e.what()).find('\n') != std::string_view::npos) std::abort();
    }
    return 0;
}
