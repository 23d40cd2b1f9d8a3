// A scenario: what the altimeter sensor measures over virtual time and which
// faults the I2C bus shows. Loaded from a JSON file (format: docs/scenario.md),
// built from five sample bytes (the command line's --sample), or the default
// (a constant 123.5 m and 23.25 degrees C).
//
// The sensor latches a sample every `sample_period` while it is active: it
// takes reading_at(latch time) and encodes it into its registers 0x01..0x05
// (sensor/altimeter.hpp); in raw mode the five bytes come from the scenario
// as they are.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "i2c/bus.hpp"
#include "scenario/csv_series.hpp"

namespace board {

// A scenario that cannot be used; the message is one line naming the file
// (or the text's origin) and the offending field.
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A physical quantity over virtual time.
struct Signal {
    enum class Kind { Constant, Ramp, Table, Csv };
    struct Point {
        Picos at;
        double value;
        bool operator==(const Point&) const = default;
    };

    Kind kind = Kind::Constant;
    double value = 0.0;          // Constant
    double from = 0.0;           // Ramp: `from` until `start`, then linear to
    double to = 0.0;             //   `to` at `end`, `to` afterwards
    Picos start = 0;
    Picos end = 0;
    std::vector<Point> points;   // Table: times strictly increasing; the first
    bool linear = false;         //   value before the first point, the last after
                                 //   the last; in between a step or a line.
    std::shared_ptr<CsvSeries> csv;  // Csv: read from its file as time goes on

    static Signal constant(double v);
    [[nodiscard]] double at(Picos t) const;
    bool operator==(const Signal&) const = default;
};

// The sample registers 0x01..0x05 as they are, over time (steps).
struct RawPoint {
    Picos at;
    std::array<std::uint8_t, 5> bytes;
    bool operator==(const RawPoint&) const = default;
};

struct Scenario {
    static constexpr double kDefaultAltitude = 123.5;      // metres
    static constexpr double kDefaultTemperature = 23.25;   // degrees C
    static constexpr Picos kDefaultSamplePeriod = 50 * kPicosPerSecond / 1000;  // 50 ms

    static constexpr double kMinAltitude = -32768.0;
    static constexpr double kMaxAltitude = 32767.9375;
    static constexpr double kMinTemperature = 0.0;
    static constexpr double kMaxTemperature = 255.9375;

    std::string origin = "default scenario";  // file name, for messages
    std::string description;
    Picos sample_period = kDefaultSamplePeriod;
    Signal altitude = Signal::constant(kDefaultAltitude);
    Signal temperature = Signal::constant(kDefaultTemperature);
    std::vector<RawPoint> raw;  // non-empty: raw mode, altitude/temperature unused
    std::vector<BusFault> faults;

    // Bytes the host sends to the console UART's RX line, from a time on
    // (times not decreasing); they go out one frame after another.
    struct ConsoleInput {
        Picos at;
        std::string text;
        bool operator==(const ConsoleInput&) const = default;
    };
    std::vector<ConsoleInput> console_input;
    // A button of the board ("SW1") held down from `press` to `release`.
    struct ButtonPress {
        std::string button;
        Picos press;
        Picos release;
        bool operator==(const ButtonPress&) const = default;
    };
    std::vector<ButtonPress> buttons;
    // A voltage on an analog input pin of the microcontroller ("PE3"), 0 to
    // 3.3 V, over time; pins not listed read 0 V.
    struct AnalogInput {
        char port = 0;
        unsigned pin = 0;
        Signal volts;
        bool operator==(const AnalogInput&) const = default;
    };
    std::vector<AnalogInput> analog;
    static constexpr double kDefaultDieTemperature = 25.0;  // degrees C
    static constexpr double kMinDieTemperature = -40.0;
    static constexpr double kMaxDieTemperature = 150.0;
    // The microcontroller's own temperature (its ADC's temperature sensor).
    Signal die_temperature = Signal::constant(kDefaultDieTemperature);

    // `h` (the fingerprint of the scenario as given) with the contents of
    // every CSV recording its signals read folded in; `h` itself when it
    // reads none. A saved state is checked against it.
    [[nodiscard]] std::uint64_t with_recordings(std::uint64_t h) const;

    // Reads a scenario file; throws ScenarioError. A button press names
    // one of `buttons`, the board's buttons ("SW1", "SW2"); without them the
    // names are not checked here (the board checks them when it is built).
    static Scenario load(const std::string& path, std::span<const std::string_view> buttons = {});
    // Parses scenario text; `origin` names it in error messages.
    static Scenario parse(std::string_view text, std::string_view origin = "scenario",
                          std::span<const std::string_view> buttons = {});
    // Altitude and temperature from the columns time, altitude and
    // temperature of a CSV file (csv_series.hpp); throws ScenarioError.
    static Scenario from_sample_csv(const std::string& path);
    // Registers 0x01..0x05 fixed to these bytes, no faults.
    static Scenario from_sample_bytes(std::array<std::uint8_t, 5> bytes);
    // "00 7B 80 17 40": five hexadecimal bytes (1 or 2 digits, optional 0x),
    // separated by blanks or commas; throws ScenarioError.
    static std::array<std::uint8_t, 5> parse_sample_bytes(std::string_view text);

    // What the sensor measures at time t: an altitude and a temperature,
    // or (raw mode) the sample registers' bytes as they are.
    struct Reading {
        std::optional<std::array<std::uint8_t, 5>> raw;
        double metres = 0.0;
        double celsius = 0.0;
    };
    [[nodiscard]] Reading reading_at(Picos t) const;
};

// A time written as text: a plain decimal number and a unit s, ms, us or ns,
// with or without blanks between ("250 ms", "50us", "1e-3 s"); without
// `unit_required` a bare number is seconds ("0.25"). Anything else is refused:
// hexadecimal, nan, inf, a sign other than '-', trailing characters, times
// below 0 or above 1000000 s. On success `out` is the time to the nearest
// picosecond and the result is empty; otherwise the result is the problem in
// a few words (suitable after "FIELD: ").
std::string parse_time_text(std::string_view text, Picos& out, bool unit_required = false);

// Text from an input file, quoted for a one-line message: control bytes shown
// as \xNN, at most `limit` bytes of it.
std::string quote_for_message(std::string_view text, std::size_t limit);

}  // namespace board
