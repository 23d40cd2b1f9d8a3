/*
 * Checks how scenario JSON, time text and sample-byte text turn into signals, register bytes and
 * bus faults, and what message each refused input gives. Most tests parse a literal, ask the
 * result for its value at chosen picosecond times and compare exactly; readings mostly go through
 * sample_at, so they are judged by the five bytes the sensor would hold. Refusals arrive as
 * ScenarioError, or from parse_time_text as a returned string, and are mostly matched by the start
 * of the message. Each test builds its own scenarios, so the tests may run in any order.
 */
#include "scenario/scenario.hpp"

#include "sensor/altimeter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace board {
namespace {

// The sample registers the sensor latches from a scenario at time t.
std::array<std::uint8_t, 5> sample_at(const Scenario& s, Picos t) {
    // Raw bytes win over metres and degrees, the same choice Altimeter::apply_sample makes. The
    // two must stay in step, or these tests would check a mapping the sensor does not use.
    const Scenario::Reading r = s.reading_at(t);
    return r.raw ? *r.raw : Altimeter::encode(r.metres, r.celsius);
}

// Times are counted in picoseconds: 20 ms is 20'000'000'000, already past 32 bits, and the longest
// accepted time, 1000000 s, is 10^18, which still fits in 64.
constexpr Picos kUs = 1'000'000;
constexpr Picos kMs = 1000 * kUs;
constexpr Picos kS = kPicosPerSecond;

using Bytes = std::array<std::uint8_t, 5>;

// Pins the conversion to counts of sixteenths on its own, without a scenario, so that later tests
// can use Altimeter::encode to build the bytes they expect.
TEST(ScenarioEncode, MetresAndDegreesToRegisterBytes) {
    struct Case {
        double metres, celsius;
        Bytes bytes;
    };
    // For the first case 123.5 x 16 = 1976 = 0x007B8, which splits into 00, 7B and 80, and 23.25 x
    // 16 = 372 = 0x174, which gives 17 and 40. A count of -1 is 0xFFFFF in 20 bits, hence FF FF F0
    // for -0.0625 m. The cases of 32767.9375 m and -32768 m are the ends of the 20-bit range,
    // 0x7FFFF and 0x80000.
    const std::vector<Case> cases = {
        {123.5, 23.25, {0x00, 0x7B, 0x80, 0x17, 0x40}},
        {0.0, 0.0, {0x00, 0x00, 0x00, 0x00, 0x00}},
        {-1.0, 255.9375, {0xFF, 0xFF, 0x00, 0xFF, 0xF0}},
        {-0.0625, 0.0625, {0xFF, 0xFF, 0xF0, 0x00, 0x10}},
        {32767.9375, 1.0, {0x7F, 0xFF, 0xF0, 0x01, 0x00}},
        {-32768.0, 1.0, {0x80, 0x00, 0x00, 0x01, 0x00}},
        {0.03125, 0.03125, {0x00, 0x00, 0x10, 0x00, 0x10}},     // half a sixteenth rounds away from zero
        {-0.03125, 0.0, {0xFF, 0xFF, 0xF0, 0x00, 0x00}},
        {10.03, 20.01, {0x00, 0x0A, 0x00, 0x14, 0x00}},         // nearest sixteenth
        {10.04, 20.04, {0x00, 0x0A, 0x10, 0x14, 0x10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.metres) + " m " + std::to_string(c.celsius) + " C");
        EXPECT_EQ(Altimeter::encode(c.metres, c.celsius), c.bytes);
    }
}

// Exact comparison of doubles works here because the inputs and the expected results are all whole
// numbers that a double holds exactly, and the times asked for lie on points, halfway between them
// or outside them.
TEST(ScenarioSignal, RampAndTables) {
    Signal ramp;
    ramp.kind = Signal::Kind::Ramp;
    ramp.from = 100.0;
    ramp.to = 200.0;
    ramp.start = 1 * kS;
    ramp.end = 3 * kS;
    // A ramp holds its first value up to start and its last value from end on. In between it
    // follows the elapsed share: 2 s is halfway from 1 s to 3 s, so 100 + 0.5 x 100 = 150.
    EXPECT_EQ(ramp.at(0), 100.0);
    EXPECT_EQ(ramp.at(1 * kS), 100.0);
    EXPECT_EQ(ramp.at(2 * kS), 150.0);
    EXPECT_EQ(ramp.at(3 * kS), 200.0);
    EXPECT_EQ(ramp.at(10 * kS), 200.0);

    // Interpolation is off until linear is set below, so the table moves in steps.
    Signal table;
    table.kind = Signal::Kind::Table;
    table.points = {{1 * kS, 10.0}, {2 * kS, 20.0}, {4 * kS, 0.0}};
    EXPECT_EQ(table.at(0), 10.0);  // the first value before the first point
    // A step table keeps the value of the latest point reached: 1.5 s lies after the point at 1 s
    // and before the one at 2 s, so it is still 10. A point counts from its own time on, so
    // exactly 2 s gives 20.
    EXPECT_EQ(table.at(1500 * kMs), 10.0);
    EXPECT_EQ(table.at(2 * kS), 20.0);
    EXPECT_EQ(table.at(3 * kS), 20.0);
    EXPECT_EQ(table.at(9 * kS), 0.0);
    // The same points joined by lines: 1.5 s is halfway from 10 to 20, giving 15, and 3 s is
    // halfway from 20 at 2 s down to 0 at 4 s, giving 10. After the last point the value holds and
    // is not extrapolated.
    table.linear = true;
    EXPECT_EQ(table.at(1500 * kMs), 15.0);
    EXPECT_EQ(table.at(3 * kS), 10.0);
    EXPECT_EQ(table.at(9 * kS), 0.0);
}

TEST(ScenarioParse, DefaultsAndSampleBytes) {
    const Scenario d;
    // These are the bytes of 123.5 m and 23.25 degrees, the first case of the encode test, so a
    // change of the default reading shows up here.
    EXPECT_EQ(sample_at(d, 0), (Bytes{0x00, 0x7B, 0x80, 0x17, 0x40}));
    EXPECT_TRUE(d.faults.empty());
    // An empty object means the defaults, and comparing 5 s with 0 also shows that the default
    // reading does not change with time.
    EXPECT_EQ(sample_at(Scenario::parse("{}"), 5 * kS), sample_at(d, 0));

    // The second text mixes the accepted forms: blanks, commas and a tab as separators, an
    // optional 0x prefix, either case, and one-digit bytes, so that a lone 4 is 0x04 and not 0x40.
    EXPECT_EQ(Scenario::parse_sample_bytes("00 7B 80 17 40"), (Bytes{0x00, 0x7B, 0x80, 0x17, 0x40}));
    EXPECT_EQ(Scenario::parse_sample_bytes(" 0x0,0x7b, 80 17\t4 "), (Bytes{0x00, 0x7B, 0x80, 0x17, 0x04}));
    // Bytes given directly hold for the whole run. The low nibbles of the third and fifth byte are
    // 3 and 5, which encode would have made 0, so the bytes are seen to pass through unconverted.
    const Scenario s = Scenario::from_sample_bytes({1, 2, 3, 4, 5});
    EXPECT_EQ(sample_at(s, 0), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(sample_at(s, 100 * kS), (Bytes{1, 2, 3, 4, 5}));

    // One text for each way to fail: nothing at all, too few bytes, too many, a digit that is not
    // hexadecimal, a value over 0xFF, a prefix without digits, and a sign.
    for (const char* bad : {"", "00 7B 80 17", "00 7B 80 17 40 00", "00 7G 80 17 40", "100 00 00 00 00",
                            "0x 00 00 00 00", "-1 00 00 00 00"}) {
        SCOPED_TRACE(bad);
        try {
            (void)Scenario::parse_sample_bytes(bad);
            // Reached only when the bad text was parsed without an exception. ADD_FAILURE records
            // the failure and carries on, so the remaining texts are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const ScenarioError& e) {
            // rfind with position 0 can match only at the very start, so a result of 0 means that
            // the message begins with this text. The refused input must be quoted there in full.
            EXPECT_EQ(std::string(e.what()).rfind("sample bytes \"" + std::string(bad) + "\": ", 0), 0u) << e.what();
        }
    }
}

// One document uses each field and each fault type, with times written both as bare seconds and as
// text with a unit, so that a field dropped or stored in the wrong member shows up.
TEST(ScenarioParse, EveryFieldAndFaultKind) {
    const Scenario s = Scenario::parse(R"({
        "description": "all of it",
        "sample_period": "20 ms",
        "altitude": {"type": "ramp", "from": -10, "to": 30, "start": 1, "end": 3},
        "temperature": {"type": "table", "interpolation": "linear", "points": [[0, 20], ["500 ms", 22.5]]},
        "faults": [
            {"type": "absent", "from": 0.5, "until": "750 ms"},
            {"type": "absent", "address": "0x61", "from_transaction": 3, "until_transaction": 5},
            {"type": "nack_address", "transaction": 7},
            {"type": "nack_data", "at": 0.104},
            {"type": "nack_data", "transaction": 2, "byte": 3},
            {"type": "stretch", "transaction": 4, "duration": "50 us"},
            {"type": "stuck_sda", "at": "2 s"},
            {"type": "arbitration_lost", "transaction": 9, "byte": 1}
        ]
    })",
                                       "all.json");
    // The second argument of parse is kept as the origin. It is also the name put in front of
    // error messages, as the tests of bad input show.
    EXPECT_EQ(s.origin, "all.json");
    EXPECT_EQ(s.description, "all of it");
    EXPECT_EQ(s.sample_period, 20 * kMs);
    EXPECT_EQ(s.altitude.kind, Signal::Kind::Ramp);
    // Halfway through the ramp: -10 + 0.5 x 40 = 10. For the temperature, 250 ms is halfway to the
    // point at 500 ms: 20 + 0.5 x 2.5 = 21.25.
    EXPECT_EQ(s.altitude.at(2 * kS), 10.0);
    EXPECT_EQ(s.temperature.at(250 * kMs), 21.25);
    // At 2 s the temperature table is past its last point and stays at 22.5, while the ramp stands
    // at 10.
    EXPECT_EQ(sample_at(s, 2 * kS), Altimeter::encode(10.0, 22.5));

    using K = BusFault::Kind;
    // Builds an expected fault. Fields not passed in keep their BusFault defaults, so the
    // comparison also demands that the parser leaves unmentioned fields alone.
    auto f = [](K k, Picos at, unsigned txn, unsigned byte = 0) {
        BusFault b;
        b.kind = k;
        b.at = at;
        b.transaction = txn;
        b.byte = byte;
        return b;
    };
    // An absence reuses the trigger fields for its beginning: from lands in at, and
    // from_transaction lands in transaction. A fault placed by time has transaction 0, which
    // cannot be confused with a real one, as the parser refuses a transaction number of 0.
    BusFault absent1 = f(K::Absent, 500 * kMs, 0);
    absent1.until = 750 * kMs;
    BusFault absent2 = f(K::Absent, 0, 3);
    absent2.until_transaction = 5;
    absent2.address = 0x61;
    BusFault stretch = f(K::Stretch, 0, 4);
    stretch.duration = 50 * kUs;
    // The faults must come out in the order of the JSON array. The first nack_data names no byte
    // and must get byte 1, and its 0.104 s must become exactly 104 ms with no rounding error left
    // in the picoseconds.
    const std::vector<BusFault> want = {
        absent1, absent2, f(K::NackAddress, 0, 7), f(K::NackData, 104 * kMs, 0, 1), f(K::NackData, 0, 2, 3),
        stretch, f(K::StuckSda, 2 * kS, 0), f(K::ArbitrationLost, 0, 9, 1),
    };
    // This has to be an ASSERT: the loop indexes both lists by the length of the expected one, and
    // would run past the end of a shorter parsed list.
    ASSERT_EQ(s.faults.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(s.faults[i], want[i]) << "fault " << i;
}

// A raw point may give its bytes as hexadecimal text or as an array of numbers: 240 is 0xF0 and 30
// is 0x1E. The nibbles F and C in the first point would be 0 after encode, so they show that raw
// bytes skip the conversion.
TEST(ScenarioParse, RawBytesOverTime) {
    const Scenario s = Scenario::parse(R"({"raw": {"type": "table", "points": [
        [0, "00 7B 8F 17 4C"], [1, [255, 240, 0, 30, 0]]]}})");
    EXPECT_EQ(sample_at(s, 0), (Bytes{0x00, 0x7B, 0x8F, 0x17, 0x4C}));
    // The raw table changes in steps: 1 ms before the second point the first one still holds in
    // full, and at exactly 1 s the second takes over.
    EXPECT_EQ(sample_at(s, 999 * kMs), (Bytes{0x00, 0x7B, 0x8F, 0x17, 0x4C}));
    EXPECT_EQ(sample_at(s, 1 * kS), (Bytes{0xFF, 0xF0, 0x00, 0x1E, 0x00}));
    // Without a table, a single set of bytes is a constant and is the same at 7 s as at the start.
    EXPECT_EQ(sample_at(Scenario::parse(R"({"raw": "01 02 03 04 05"})"), 7 * kS), (Bytes{1, 2, 3, 4, 5}));
}

// Each message must begin with the file name and then, where a field is at fault, the path to it,
// such as altitude.points[1][0], with indexes counted from 0.
TEST(ScenarioParse, BadInputsNameTheFileAndTheField) {
    struct Bad {
        const char* text;
        const char* message;  // after "bad.json: "
    };
    // Expected messages are beginnings, so a case may stop before details it does not pin. The
    // limits follow from the registers: -524288 / 16 = -32768 and 524287 / 16 = 32767.9375 m, and
    // 4095 / 16 = 255.9375 degrees. The parser refuses values outside them, where
    // Altimeter::encode would clamp them.
    const std::vector<Bad> cases = {
        {"not json", "invalid JSON: "},
        {"[]", "expected a JSON object at the top level"},
        {R"({"altitde": 1})", "altitde: unknown key"},
        {R"({"altitude": "high"})", "altitude: expected a number or an object"},
        {R"({"altitude": 40000})", "altitude: 40000 is out of range (-32768 .. 32767.9375 m)"},
        {R"({"altitude": -32768.1})", "altitude: -32768.1 is out of range"},
        {R"({"altitude": 32767.95})", "altitude: 32767.95 is out of range"},
        {R"({"temperature": -1})", "temperature: -1 is out of range (0 .. 255.9375 degrees C)"},
        {R"({"temperature": 256})", "temperature: 256 is out of range"},
        {R"({"sample_period": -0.1})", "sample_period: must not be negative"},
        {R"({"sample_period": 0})", "sample_period: must be positive"},
        {R"({"sample_period": "0.5 us"})", "sample_period: must be at least 1 us"},
        {R"({"sample_period": 2e6})", "sample_period: too large"},
        {R"({"sample_period": "10 min"})", "sample_period: \"10 min\": unit must be s, ms, us or ns"},
        {R"({"sample_period": "soon"})", "sample_period: \"soon\" is not a time"},
        {R"({"sample_period": true})", "sample_period: expected a time"},
        {R"({"sample_period": "nan s"})", "sample_period: \"nan s\" is not a number"},
        {R"({"sample_period": "0x10 s"})", "sample_period: \"0x10 s\" is not a decimal number"},
        {R"({"sample_period": "inf s"})", "sample_period: \"inf s\" is not a time"},
        {R"({"description": 5})", "description: expected a string"},
        {R"({"altitude": {"from": 0}})", "altitude.type: missing"},
        {R"({"altitude": {"type": "wave"}})", "altitude.type: \"wave\" is not one of constant, ramp, table"},
        {R"({"altitude": {"type": "constant", "value": 1, "extra": 2}})", "altitude.extra: unknown key"},
        {R"({"altitude": {"type": "constant"}})", "altitude.value: missing"},
        {R"({"altitude": {"type": "ramp", "from": 0, "to": 10}})", "altitude.end: missing"},
        {R"({"altitude": {"type": "ramp", "from": 0, "to": 10, "start": 2, "end": 1}})",
         "altitude.end: must not be before start"},
        {R"({"altitude": {"type": "ramp", "from": 0, "to": 1e5, "end": 1}})", "altitude.to: 100000 is out of range"},
        {R"({"altitude": {"type": "table", "points": []}})", "altitude.points: expected a non-empty array"},
        {R"({"altitude": {"type": "table", "points": [[0, 1], [0, 2]]}})", "altitude.points[1][0]: times must increase"},
        {R"({"altitude": {"type": "table", "points": [[0, 1], 5]}})", "altitude.points[1]: expected a [time, value] pair"},
        {R"({"altitude": {"type": "table", "points": [[-1, 1]]}})", "altitude.points[0][0]: must not be negative"},
        {R"({"altitude": {"type": "table", "interpolation": "cubic", "points": [[0, 1]]}})",
         "altitude.interpolation: must be \"step\" or \"linear\""},
        {R"({"temperature": {"type": "table", "points": [[0, 20], [1, 300]]}})",
         "temperature.points[1][1]: 300 is out of range"},
        {R"({"raw": "00 7B 80 17"})", "raw: expected 5 hexadecimal bytes, found 4"},
        {R"({"raw": [0, 1, 2, 3, 256]})", "raw[4]: 256 is out of range (0 .. 255)"},
        {R"({"raw": [0, 1, 2, 3, -4]})", "raw[4]: must not be negative"},
        {R"({"raw": [0, 1, 2, 3]})", "raw: expected 5 bytes, found 4"},
        {R"({"raw": "00 7B 80 17 40", "altitude": 1})", "raw: cannot be combined with altitude or temperature"},
        {R"({"raw": {"type": "table", "points": [[0.5, "00 00 00 00 00"], [0.1, "00 00 00 00 00"]]}})",
         "raw.points[1][0]: times must increase"},
        {R"({"raw": {"type": "table", "interpolation": "linear", "points": [[0, "00 00 00 00 00"]]}})",
         "raw.interpolation: unknown key"},
        {R"({"faults": {}})", "faults: expected an array of fault objects"},
        {R"({"faults": [3]})", "faults[0]: expected an object"},
        {R"({"faults": [{"at": 1}]})", "faults[0].type: missing"},
        {R"({"faults": [{"type": "melt", "at": 1}]})", "faults[0].type: \"melt\" is not one of"},
        {R"({"faults": [{"type": "nack_address"}]})", "faults[0]: give exactly one of \"at\""},
        {R"({"faults": [{"type": "nack_address", "at": 1, "transaction": 2}]})", "faults[0]: give exactly one of"},
        {R"({"faults": [{"type": "nack_data", "transaction": 0}]})", "faults[0].transaction: 0 is out of range"},
        {R"({"faults": [{"type": "nack_data", "transaction": 1.5}]})", "faults[0].transaction: expected an integer"},
        {R"({"faults": [{"type": "nack_data", "transaction": 1, "byte": 0}]})", "faults[0].byte: 0 is out of range"},
        {R"({"faults": [{"type": "nack_data", "at": 1, "byte": 2}]})", "faults[0].byte: only with \"transaction\""},
        {R"({"faults": [{"type": "stretch", "at": 1}]})", "faults[0].duration: missing"},
        {R"({"faults": [{"type": "stretch", "at": 1, "duration": 0}]})", "faults[0].duration: must be positive"},
        {R"({"faults": [{"type": "stuck_sda", "at": -1}]})", "faults[0].at: must not be negative"},
        {R"({"faults": [{"type": "stuck_sda", "at": 1, "byte": 1}]})", "faults[0].byte: unknown key"},
        {R"({"faults": [{"type": "absent", "from": 2, "until": 1}]})", "faults[0].until: must be after from"},
        {R"({"faults": [{"type": "absent", "address": 128}]})", "faults[0].address: 128 is out of range (0 .. 127)"},
        {R"({"faults": [{"type": "absent", "address": "sensor"}]})", "faults[0].address: expected an integer"},
        {R"({"faults": [{"type": "absent", "from": 1, "from_transaction": 2}]})", "faults[0]: give from/until or"},
        {R"({"faults": [{"type": "absent", "from_transaction": 4, "until_transaction": 4}]})",
         "faults[0].until_transaction: must be after from_transaction"},
        {R"({"faults": [{"type": "absent", "at": 1}]})", "faults[0].at: unknown key"},
        // Numbers beyond a double, anywhere.
        {R"({"altitude": 1e309})", "altitude: \"1e309\" is out of range (not a finite number)"},
        {R"({"altitude": -1e309})", "altitude: \"-1e309\" is out of range"},
        {R"({"altitude": {"type": "table", "points": [[0, 1], [1, -1e400]]}})", "altitude.points[1][1]: \"-1e400\" is out of range"},
        {R"({"temperature": {"type": "table", "points": [[1e999, 1]]}})", "temperature.points[0][0]: \"1e999\" is out of range"},
        {R"({"faults": [{"type": "stretch", "at": 1, "duration": 1e999}]})", "faults[0].duration: \"1e999\" is out of range"},
        {R"({"raw": [0, 1, 2, 3, 1e999]})", "raw[4]: \"1e999\" is out of range"},
        {"1e999", "\"1e999\" is out of range"},
        // Each key once.
        {R"({"altitude": 1, "altitude": 2})", "altitude: duplicate key"},
        {R"({"altitude": {"type": "table", "type": "ramp"}})", "altitude.type: duplicate key"},
        {R"({"faults": [{"type": "nack_address", "at": 1}, {"type": "nack_address", "at": 1, "at": 2}]})",
         "faults[1].at: duplicate key"},
        {R"({"raw": {"type": "table", "points": [[0, "00 00 00 00 00"]], "points": []}})", "raw.points: duplicate key"},
        // Nothing after the value; nothing nested deeper than a scenario goes.
        {R"({"altitude": 1} {"altitude": 2})", "invalid JSON: "},
        {R"({"altitude": 1},)", "invalid JSON: "},
        {R"({"altitude": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}])",
         "altitude[0][0][0]"},
        // What the input says is quoted on one line.
        {"{\"a\\nb\": 1}", "\"a\\x0Ab\": unknown key"},
        {R"({"altitude": {"type": "w\u001bave"}})", "altitude.type: \"w\\x1Bave\" is not one of"},
        {R"({"sample_period": "1\n s"})", "sample_period: \"1\\x0A s\": unit must be"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            (void)Scenario::parse(c.text, "bad.json");
            ADD_FAILURE() << "accepted";
        } catch (const ScenarioError& e) {
            const std::string what = e.what();
            // Anchored at position 0, so the wanted text must open the message and not merely
            // occur in it.
            EXPECT_EQ(what.rfind(std::string("bad.json: ") + c.message, 0), 0u) << what;
            // Holds for each case, but matters most for inputs that contain a line break
            // themselves: it has to appear as the four characters \x0A, keeping the message on one
            // line.
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
}

// A NUL byte ends the text for the JSON reader; here it is an error, with
// whatever follows it.
TEST(ScenarioParse, NulBytesAreRefused) {
    // The lengths are given because a std::string built from a plain literal would stop at the NUL
    // and the test would parse harmless text. The middle one is 15 characters, the NUL and 15
    // more, 31 in all. The NUL thus sits at the end, in the middle and at the start.
    for (const std::string& text : {std::string("{}\0", 3), std::string("{\"altitude\": 1}\0{\"altitude\": 2}", 31),
                                   std::string("\0{}", 3)}) {
        try {
            (void)Scenario::parse(text, "bad.json");
            ADD_FAILURE() << "accepted";
        } catch (const ScenarioError& e) {
            // The match stops before the position, so the number itself is not pinned.
            EXPECT_EQ(std::string(e.what()).rfind("bad.json: invalid JSON: a NUL byte at byte ", 0), 0u) << e.what();
        }
    }
}

// Long tables are converted as they are read, point by point, with the same
// checks and the same field names as short ones.
TEST(ScenarioParse, LongTables) {
    constexpr std::size_t kPoints = 30'000;
    // Both texts are left open at the end of the points array, so that they can be closed as valid
    // documents or first extended by one bad point.
    std::string alt = R"({"altitude": {"type": "table", "interpolation": "linear", "points": [)";
    std::string raw = R"({"raw": {"type": "table", "points": [)";
    for (std::size_t i = 0; i < kPoints; ++i) {
        // The exponent makes the index a count of milliseconds: 1234e-3 is 1.234 s, so point i
        // lies at i ms and the times increase strictly.
        const std::string t = std::to_string(i) + "e-3";
        // The values are quarters from 0 to 249.75, which six decimals and a double both hold
        // exactly, so the checks below need no tolerance.
        alt += (i ? "," : "") + ("[" + t + "," + std::to_string(static_cast<double>(i % 1000) / 4) + "]");
        raw += (i ? "," : "") + ("[" + t + ",[" + std::to_string(i % 256) + ",1,2,3,4]]");
    }
    const Scenario a = Scenario::parse(alt + "]}}");
    ASSERT_EQ(a.altitude.points.size(), kPoints);
    // 1234 % 1000 = 234, and 234 / 4 = 58.5. Half a millisecond later, midway to the next point at
    // 58.75, the line gives 58.625.
    EXPECT_EQ(a.altitude.points[1234], (Signal::Point{1234 * kMs, 234.0 / 4}));
    EXPECT_EQ(a.altitude.at(1234 * kMs + kMs / 2), (234.0 / 4 + 235.0 / 4) / 2);
    // The last point has 29999 % 1000 = 999, so 249.75 m. The text sets no temperature, so the
    // default one fills the other two bytes.
    EXPECT_EQ(sample_at(a, 29'999 * kMs), Altimeter::encode(999.0 / 4, Scenario::kDefaultTemperature));
    const Scenario r = Scenario::parse(raw + "]}}");
    ASSERT_EQ(r.raw.size(), kPoints);
    // One picosecond past the point its bytes still hold. The first byte is 27000 - 105 x 256 =
    // 120.
    EXPECT_EQ(sample_at(r, 27'000 * kMs + 1), (Bytes{27'000 % 256, 1, 2, 3, 4}));
    // A bad point deep in a long table is named by its index.
    try {
        (void)Scenario::parse(alt + ",[1e9, 5]]}}", "long.json");
        ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& e) {
        // The generated points have indexes 0 to 29999, so the added one is 30000. Its time of 1e9
        // s is later than the others but over the limit. STREQ compares the whole message.
        EXPECT_STREQ(e.what(), "long.json: altitude.points[30000][0]: too large (at most 1000000 s)");
    }
    // The time of 1000 s is after the last generated point at 29.999 s and within the limit, so
    // the only thing wrong is the array of four bytes.
    try {
        (void)Scenario::parse(raw + ",[1000, [1,2,3,4]]]}}", "long.json");
        ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& e) {
        EXPECT_STREQ(e.what(), "long.json: raw.points[30000][1]: expected 5 bytes, found 4");
    }
}

// Times as text, as a scenario and the command line write them: plain decimal
// numbers with a unit, or bare seconds where that is allowed.
TEST(ScenarioTime, TextFormsAndTheirRefusals) {
    // With unit_required a bare number is refused; without it the number counts as seconds. That
    // is why "10" is accepted below as 10 s while "5" is among the bad texts.
    struct Good {
        const char* text;
        bool unit_required;
        Picos want;
    };
    // Blanks around the number and before the unit are optional. 1000000 s is the limit itself and
    // still allowed, and -0 passes as 0 although negative times are refused.
    const std::vector<Good> good = {
        {"0.25", false, 250 * kMs}, {"250 ms", true, 250 * kMs}, {"50us", true, 50 * kUs},
        {" 1e-3 s ", true, kMs},    {"1000000 s", true, 1'000'000 * kS}, {"0", false, 0},
        {".5 s", true, 500 * kMs},  {"7 ns", true, 7000},        {"10", false, 10 * kS},
        {"-0 s", true, 0},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.text);
        // Starts from a value that no case expects, so a call that reports success without storing
        // a result is caught, even where the answer is 0.
        Picos t = 12345;
        // An empty string means success; otherwise the returned text describes the problem.
        EXPECT_EQ(parse_time_text(c.text, t, c.unit_required), "");
        EXPECT_EQ(t, c.want);
    }
    struct Bad {
        const char* text;
        bool unit_required;
        const char* problem;
    };
    // Hexadecimal numbers, nan and inf are forms the C library's strtod would accept, so each is
    // listed with and without a unit. In "1..5 s" the complaint is about the unit and not about
    // the number.
    const std::vector<Bad> bad = {
        {"0x10", false, "\"0x10\" is not a decimal number"},
        {"0x10 s", true, "\"0x10 s\" is not a decimal number"},
        {"nan", false, "\"nan\" is not a number"},
        {"nan s", true, "\"nan s\" is not a number"},
        {"-nan s", true, "\"-nan s\" is not a number"},
        {"inf", false, "\"inf\" is not a time"},
        {"-inf s", true, "\"-inf s\" is not a time"},
        {"infinity s", true, "\"infinity s\" is not a time"},
        {"+1 s", true, "\"+1 s\" is not a time"},
        {"", false, "\"\" is not a time"},
        {"s", true, "\"s\" is not a time"},
        {"1 s extra", true, "\"1 s extra\": unit must be s, ms, us or ns"},
        {"1 min", false, "\"1 min\": unit must be s, ms, us or ns"},
        {"5", true, "\"5\": unit must be s, ms, us or ns"},
        {"1e309 s", true, "\"1e309 s\": too large"},
        {"2e6", false, "\"2e6\": too large (at most 1000000 s)"},
        {"-1", false, "\"-1\": must not be negative"},
        {"1..5 s", true, "\"1..5 s\": unit must be"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        Picos t = 12345;
        const std::string problem = parse_time_text(c.text, t, c.unit_required);
        EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
        EXPECT_EQ(t, 12345u) << "a refused time must leave the result alone";
    }
}

TEST(ScenarioLoad, FilesAndTheExamples) {
    // A file that cannot be opened is reported by the same exception type as bad content, with the
    // path in front, so callers need only one handler.
    try {
        (void)Scenario::load("/nonexistent/dir/s.json");
        ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& e) {
        EXPECT_STREQ(e.what(), "/nonexistent/dir/s.json: cannot open scenario file");
    }
    // SCENARIO_DIR must be defined by the build as a string naming the directory that holds the
    // example files.
    const std::string dir = SCENARIO_DIR;
    const Scenario ramp = Scenario::load(dir + "/ramp.json");
    // Only broad traits of the examples are checked, so their figures may change freely, but
    // ramp.json has to keep a ramp altitude and no faults, and faults.json at least one fault.
    EXPECT_EQ(ramp.origin, dir + "/ramp.json");
    EXPECT_EQ(ramp.altitude.kind, Signal::Kind::Ramp);
    EXPECT_TRUE(ramp.faults.empty());
    const Scenario faults = Scenario::load(dir + "/faults.json");
    EXPECT_FALSE(faults.faults.empty());
}

}  // namespace
}  // namespace board
