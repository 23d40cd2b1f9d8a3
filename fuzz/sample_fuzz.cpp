// The command line's sample bytes and times as text on any input: five bytes
// or a ScenarioError with one line; a time or the problem in one line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scenario/scenario.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        (void)board::Scenario::parse_sample_bytes(text);
    } catch (const board::ScenarioError& e) {
        if (std::string_view(e.what()).find('\n') != std::string_view::npos) std::abort();
    }
    for (const bool unit_required : {false, true}) {
        board::Picos t = 0;
        const std::string problem = board::parse_time_text(text, t, unit_required);
        if (problem.find('\n') != std::string::npos) std::abort();
        if (problem.empty() && t > 1'000'000 * board::kPicosPerSecond) std::abort();
    }
    return 0;
}
