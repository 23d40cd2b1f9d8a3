// The CSV reader of recorded sensor data on any file: as `--sample-csv`
// reads it (columns time, altitude and temperature, linear), and as one
// series in steps with times in milliseconds. Every input must end in a
// scenario or a ScenarioError with one line naming the file, never in another
// exception or a crash; a recording read gives, at any time and going back
// in time, a value within its signal's range.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mem_file.hpp"
#include "scenario/csv_series.hpp"
#include "scenario/scenario.hpp"
#include "sensor/altimeter.hpp"

namespace {

constexpr board::Picos kTimes[] = {0, 1, board::kPicosPerSecond / 3, 1000 * board::kPicosPerSecond, board::kNever, 0};

void check_error(const board::ScenarioError& e, const std::string& path) {
    const std::string_view m = e.what();
    if (m.find('\n') != std::string_view::npos || !m.starts_with(path)) std::abort();
}

void check_value(double v, double lo, double hi) {
    const double slack = 1e-6 * (hi - lo);
    if (!std::isfinite(v) || v < lo - slack || v > hi + slack) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::MemFile file(data, size);
    if (!file.ok()) return 0;
    try {
        const board::Scenario s = board::Scenario::from_sample_csv(file.path());
        for (const board::Picos t : kTimes) {
            const board::Scenario::Reading r = s.reading_at(t);
            check_value(r.metres, board::Scenario::kMinAltitude, board::Scenario::kMaxAltitude);
            check_value(r.celsius, board::Scenario::kMinTemperature, board::Scenario::kMaxTemperature);
            (void)board::Altimeter::encode(r.metres, r.celsius);
        }
    } catch (const board::ScenarioError& e) {
        check_error(e, file.path());
    }
    board::CsvSeries::Source source;
    source.path = file.path();
    source.time_column = "time";
    source.value_column = "altitude";
    source.time_unit = "ms";
    source.linear = false;
    source.unit = "m";
    source.lo = board::Scenario::kMinAltitude;
    source.hi = board::Scenario::kMaxAltitude;
    try {
        const auto series = board::CsvSeries::open(source);
        for (const board::Picos t : kTimes) check_value(series->at(t), source.lo, source.hi);
    } catch (const board::ScenarioError& e) {
        check_error(e, file.path());
    }
    return 0;
}
