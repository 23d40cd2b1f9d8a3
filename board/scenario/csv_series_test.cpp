// Sensor values read from a CSV recording: the header's units, interpolation,
// errors that name the file, line and column, and a long file read a little
// at a time as virtual time goes on.
#include "scenario/csv_series.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "scenario/scenario.hpp"

namespace board {
namespace {

// Picoseconds in one second, so that times below read as multiples: kS / 2 is half a second and 10
// * kS is ten.
constexpr Picos kS = kPicosPerSecond;

// Writes its text to a file in the temporary folder and removes it when it goes out of scope. The
// path is made of the process id and the name, so two objects alive at once in a test need
// different names, or the second would overwrite the first and the first destructor would delete
// the file of both.
class CsvFile {
public:
    explicit CsvFile(std::string_view text, std::string name = "rec.csv")
        : path_((std::filesystem::temp_directory_path() / ("norvale-csv-" + std::to_string(::getpid()) + "-" + name)).string()) {
        // The stream is a temporary, closed and flushed at the end of this statement, so the file
        // is complete when the constructor returns. Binary mode keeps CR LF line ends just as the
        // cases give them.
        std::ofstream(path_, std::ios::binary) << text;
    }
    // A copy would delete the file in its destructor while the other object still needs it.
    CsvFile(const CsvFile&) = delete;
    CsvFile& operator=(const CsvFile&) = delete;
    ~CsvFile() { std::filesystem::remove(path_); }
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The defaults fit the header "t,alt" that most cases use. The time unit stays empty, so the
// header or the cells decide it, and interpolation stays linear unless a test changes the result.
CsvSeries::Source altitude(const std::string& path, std::string time = "t", std::string column = "alt") {
    CsvSeries::Source s;
    s.path = path;
    s.time_column = std::move(time);
    s.value_column = std::move(column);
    s.unit = "m";
    s.lo = Scenario::kMinAltitude;
    s.hi = Scenario::kMaxAltitude;
    return s;
}

TEST(CsvSeries, ReadsRecordingsAsTheyComeWritten) {
    struct Case {
        const char* what;
        const char* text;
        bool linear;
        std::vector<std::pair<double, double>> expect;  // seconds, value
    };
    // Some expectations worked out: 1000 ft is 304.8 m, so halfway up is 152.4. With cells of 0 s,
    // 500 ms and 1500000us, 1 s lies midway between 20 and 40, giving 30. From -150 at 0 s to 50
    // at 10 s, the value at 5 s is -50.
    const Case cases[] = {
        {"seconds, linear", "t,alt\n0,100\n2,200\n", true, {{0, 100}, {1, 150}, {1.5, 175}, {2, 200}, {9, 200}}},
        {"steps", "t,alt\n0,100\n2,200\n", false, {{0, 100}, {1.999, 100}, {2, 200}}},
        {"before the first row: its value", "t,alt\n1,100\n2,200\n", true, {{0, 100}, {1, 100}}},
        {"header units ms and ft", "t [ms],alt (ft)\n0,0\n1000,1000\n", true, {{0.5, 152.4}, {1, 304.8}}},
        {"each cell with its unit", "t,alt\n0 s,10\n500 ms,20\n1500000us,40\n", true, {{0.25, 15}, {1, 30}}},
        {"other columns, quotes, comments, blank lines, CR LF",
         "# logged by hand\r\n\r\n\"t\",note,\"alt\"\r\n0,\"a, b\",5\r\n# pause\r\n1, x ,  7 \r\n", true,
         {{0.5, 6}, {1, 7}}},
        {"negative altitudes and exponents", "t,alt\n0,-1.5e2\n1e1,50\n", true, {{5, -50}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CsvFile f(c.text);
        auto source = altitude(f.path());
        source.linear = c.linear;
        auto s = CsvSeries::open(source);
        for (const auto& [seconds, value] : c.expect) {
            // Rounds to the nearest picosecond, because a product such as 1.999 * 1e12 need not
            // come out as a whole number, and a plain cast would cut it down.
            EXPECT_NEAR(s->at(static_cast<Picos>(std::llround(seconds * 1e12))), value, 1e-9) << seconds << " s";
        }
        // Going back in time reads the file again: the same values.
        const auto [seconds, value] = c.expect.front();
        // Each list starts with its earliest time, so after a list of several entries this asks
        // for a time behind the reading position.
        EXPECT_NEAR(s->at(static_cast<Picos>(std::llround(seconds * 1e12))), value, 1e-9);
    }
}

TEST(CsvSeries, ProblemsNameTheFileLineAndColumn) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> in_message;
    };
    const Case cases[] = {
        {"empty file", "", {"empty file"}},
        {"only comments", "# nothing\n\n", {"empty file"}},
        {"header only", "t,alt\n", {"no rows of values"}},
        {"missing column", "t,altitude\n0,1\n", {"line 1", "no column named \"alt\"", "t, altitude"}},
        {"missing time column", "time,alt\n0,1\n", {"line 1", "no column named \"t\""}},
        {"two columns of one name", "t,alt,alt\n0,1,2\n", {"line 1", "two columns"}},
        {"unsorted times", "t,alt\n0,1\n2,2\n1,3\n", {"line 4, column 1 (t)", "increase"}},
        {"a repeated time", "t,alt\n0,1\n0,2\n", {"line 3, column 1 (t)", "increase"}},
        {"a bad number", "t,alt\n0,1\n1,12.x\n", {"line 3, column 2 (alt)", "\"12.x\" is not a number"}},
        {"an empty cell", "t,alt\n0,\n", {"line 2, column 2 (alt)", "not a number"}},
        {"hexadecimal", "t,alt\n0,0x10\n", {"line 2, column 2", "not a number"}},
        {"nan", "t,alt\n0,nan\n", {"line 2, column 2", "not a number"}},
        {"inf", "t,alt\n0,inf\n", {"line 2, column 2", "not a number"}},
        {"a bad time", "t,alt\n0,1\nsoon,2\n", {"line 3, column 1 (t)", "soon"}},
        {"a negative time", "t,alt\n-1,1\n", {"line 2, column 1 (t)", "negative"}},
        {"a time too late", "t,alt\n0,1\n2000000,2\n", {"line 3, column 1 (t)", "too large"}},
        {"out of range", "t,alt\n0,1\n1,40000\n", {"line 3, column 2 (alt)", "40000 is out of range"}},
        {"a short row", "t,note,alt\n0,a,1\n1,b\n", {"line 3", "expected 3 columns, found 2"}},
        {"an unknown time unit", "t [min],alt\n0,1\n", {"line 1, column 1 (t)", "\"min\""}},
        {"an unknown value unit", "t,alt [furlong]\n0,1\n", {"line 1, column 2 (alt)", "\"furlong\"", "m or ft"}},
        {"an open quote", "t,alt\n0,\"1\n", {"line 2", "quote"}},
        {"a control byte", std::string("t,alt\n0,1\x01\n"), {"line 2, column 2", "\\x01"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CsvFile f(c.text);
        try {
            (void)CsvSeries::open(altitude(f.path()));
            ADD_FAILURE() << "accepted";
        } catch (const ScenarioError& e) {
            const std::string m = e.what();
            // With a start position of 0, rfind can only match at the beginning, so this checks
            // that the message starts with the file's path.
            EXPECT_EQ(m.rfind(f.path() + ": ", 0), 0u) << m;
            // Messages must stay on one line, even when they quote a cell that holds a control
            // byte.
            EXPECT_EQ(m.find('\n'), std::string::npos) << m;
            for (const auto& part : c.in_message) EXPECT_NE(m.find(part), std::string::npos) << part << " in " << m;
        }
    }
    try {
        (void)CsvSeries::open(altitude("/no/such/file.csv"));
        ADD_FAILURE() << "accepted a missing file";
    } catch (const ScenarioError& e) {
        EXPECT_NE(std::string(e.what()).find("/no/such/file.csv: cannot open"), std::string::npos) << e.what();
    }
}

// A recording far longer than the run: the values come from the rows around
// the time asked for, and reading never gets far ahead of it.
TEST(CsvSeries, LongRecordingIsReadAsTimeGoesOn) {
    std::string text = "t [ms],alt\n";
    constexpr int kRows = 200000;  // 200 s at 1 kHz, about 3 MB
    // A row takes at most 13 bytes (six digits, a comma, three digits, ".5" and the line end), so
    // 16 per row avoids growing the string again.
    text.reserve(kRows * 16);
    for (int i = 0; i < kRows; ++i) text += std::to_string(i) + "," + std::to_string(i % 1000) + ".5\n";
    CsvFile f(text);
    auto s = CsvSeries::open(altitude(f.path()));
    EXPECT_EQ(s->rows(), static_cast<std::uint64_t>(kRows));
    // Row 500 lies exactly at 0.5 s and holds 500 % 1000 plus .5.
    EXPECT_NEAR(s->at(kS / 2), 500.5, 1e-9);
    // Opening has already gone through the whole file, so this also shows that the count starts
    // again for the reading. The first 500 rows take about 5 KB.
    EXPECT_LT(s->bytes_read(), 16u * 1024);
    // A 4000th of a second is 0.25 ms, a quarter of the way from row 10000 (0.5) to row 10001
    // (1.5), hence 0.75.
    EXPECT_NEAR(s->at(10 * kS + kS / 4000), 0.75, 1e-9);  // halfway between 0.5 and 1.5
    // Ten of 200 seconds is a twentieth of the rows; a tenth of the bytes leaves room for reading
    // slightly ahead.
    EXPECT_LT(s->bytes_read(), text.size() / 10);
    EXPECT_NEAR(s->at(500 * kS), 999.5, 1e-9);  // after the last row
    EXPECT_EQ(s->bytes_read(), text.size());
}

// In a scenario file: the recording's file is found beside it, and its
// problems come with the field that names it.
TEST(CsvSeries, ScenarioSignalFromARecording) {
    // The time column is called "time", the name a scenario uses when it gives none, so the JSON
    // below need not mention it.
    CsvFile rec("time,alt,temp\n0,100,20\n10,300,30\n", "flight-test.csv");
    // Only the file name goes into the JSON, which makes the loader look for the recording in the
    // scenario file's own folder.
    const std::string name = std::filesystem::path(rec.path()).filename().string();
    CsvFile scenario(R"({"altitude": {"type": "csv", "file": ")" + name + R"(", "column": "alt"},
                         "temperature": {"type": "csv", "file": ")" + name + R"(", "column": "temp",
                                         "interpolation": "step"}})",
                     "flight-test.json");
    const Scenario s = Scenario::load(scenario.path());
    // Altitude is linear by default, so midway it is 200; the stepped temperature keeps 20 until
    // the row at 10 s.
    EXPECT_NEAR(s.altitude.at(5 * kS), 200.0, 1e-9);
    EXPECT_NEAR(s.temperature.at(5 * kS), 20.0, 1e-9);
    const auto r = s.reading_at(10 * kS);
    EXPECT_DOUBLE_EQ(r.metres, 300.0);
    EXPECT_DOUBLE_EQ(r.celsius, 30.0);

    const std::pair<std::string, std::string> bad[] = {
        {R"({"altitude": {"type": "csv", "column": "alt"}})", "altitude.file: missing"},
        {R"({"altitude": {"type": "csv", "file": ")" + name + R"("}})", "altitude.column: missing"},
        {R"({"altitude": {"type": "csv", "file": ")" + name + R"(", "column": "height"}})",
         "altitude: " + rec.path() + ": line 1: no column named \"height\""},
        {R"({"temperature": {"type": "csv", "file": ")" + name + R"(", "column": "alt"}})",
         "temperature: " + rec.path() + ": line 3, column 2 (alt): 300 is out of range"},
        {R"({"altitude": {"type": "csv", "file": ")" + name + R"(", "column": "alt", "time_unit": "h"}})",
         "altitude.time_unit"},
        {R"({"altitude": {"type": "csv", "file": ")" + name + R"(", "column": "alt", "interpolation": "cubic"}})",
         "altitude.interpolation"},
    };
    for (const auto& [json, part] : bad) {
        SCOPED_TRACE(json);
        // The scenario file is written anew and removed again in each round, under a name that
        // does not clash with the two files still alive.
        CsvFile f(json, "flight-bad.json");
        try {
            (void)Scenario::load(f.path());
            ADD_FAILURE() << "accepted";
        } catch (const ScenarioError& e) {
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace board
