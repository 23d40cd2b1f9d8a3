// Recorded sensor data through the command line: a flight recording in a
// scenario file, a bench recording with --sample-csv, bad recordings refused
// with the file, line and column, and a recording far larger than the run
// read without holding it in memory.
#include "harness.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace systest {
namespace {

const std::string kImage = NORVALE_ELF;

// The altitudes (metres) of the console log's value lines, with their times.
std::vector<std::pair<double, double>> logged_altitudes(const std::string& log) {
    std::vector<std::pair<double, double>> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const auto v = line.find("value=");
        if (v == std::string::npos) continue;
        const auto blank = line.find(' ', v);
        out.emplace_back(std::stod(line.substr(0, line.find(' '))), std::stod(line.substr(blank + 1)) / 10000.0);
    }
    return out;
}

// The recording's rows (time, altitude), header and comments skipped.
std::vector<std::pair<double, double>> recording(const std::string& path) {
    std::vector<std::pair<double, double>> rows;
    std::istringstream in(read_file(path));
    bool header = true;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (header) {
            header = false;
            continue;
        }
        const auto c1 = line.find(',');
        rows.emplace_back(std::stod(line.substr(0, c1)), std::stod(line.substr(c1 + 1)));
    }
    return rows;
}

// The flight in scenarios/: the console shows the recorded altitude, each
// value line one the sensor latched from the recording shortly before.
TEST(CsvScenario, FlightRecordingReachesTheConsole) {
    TempDir dir;
    const auto r = run_sim({"--scenario", std::string(SCENARIO_DIR) + "/flight.json", "--seconds", "14",
                            "--console-log", dir.file("log.txt"), kImage},
                           dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto rows = recording(std::string(SCENARIO_DIR) + "/flight.csv");
    ASSERT_GT(rows.size(), 1000u);
    const auto shown = logged_altitudes(read_file(dir.file("log.txt")));
    ASSERT_GT(shown.size(), 3000u);
    double lowest = 1e9, highest = -1e9;
    for (const auto& [t, alt] : shown) {
        // The recording's range over the last 100 ms (a latch every 20 ms, a
        // line or two of console behind), to the sensor's 1/16 m.
        double lo = 1e9, hi = -1e9;
        for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
            if (rows[i + 1].first < t - 0.1 || rows[i].first > t) continue;
            lo = std::min({lo, rows[i].second, rows[i + 1].second});
            hi = std::max({hi, rows[i].second, rows[i + 1].second});
        }
        ASSERT_GE(alt, lo - 1.0 / 16) << "at " << t << " s";
        ASSERT_LE(alt, hi + 1.0 / 16) << "at " << t << " s";
        lowest = std::min(lowest, alt);
        highest = std::max(highest, alt);
    }
    // On the field at about 312 m, then the climb has begun.
    EXPECT_NEAR(lowest, 312.0, 1.5);
    EXPECT_GT(highest, 316.0);
}

// A bench recording given with --sample-csv: a step at 0.5 s (two rows a
// millisecond apart, linear in between) shows on the
// console after it.
TEST(CsvScenario, SampleCsvShortcut) {
    TempDir dir;
    write_file(dir.file("bench.csv"), "time,altitude,temperature\n0,100,20\n0.499,100,20\n0.5,-50.5,31.25\n");
    const auto r = run_sim({"--sample-csv", dir.file("bench.csv"), "--expect-line", "value=200000 1000000 ",
                            "--expect-line", "value=312500 -505000 ", "--timeout", "2", "--summary",
                            dir.file("s.json"), kImage},
                           dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto s = nlohmann::json::parse(read_file(dir.file("s.json")));
    const double met = s.at("expectations")[1].at("met_at");
    EXPECT_GT(met, 0.5);
    EXPECT_LT(met, 0.6);
    // Linear between the rows by default: halfway, halfway between.
    write_file(dir.file("ramp.csv"), "time [ms],altitude [m],temperature [C]\n0,0,0\n1000,200,20\n");
    const auto ramp = run_sim({"--sample-csv", dir.file("ramp.csv"), "--seconds", "0.55", "--console-log",
                               dir.file("log.txt"), kImage},
                              dir);
    ASSERT_EQ(ramp.exit_code, 0) << ramp.err;
    const auto shown = logged_altitudes(read_file(dir.file("log.txt")));
    ASSERT_FALSE(shown.empty());
    EXPECT_NEAR(shown.back().second, 100.0, 200.0 * 0.05);
    // --sample-csv is a scenario of its own.
    const auto both = run_sim({"--sample-csv", dir.file("ramp.csv"), "--sample", "00 7B 80 17 40", kImage}, dir);
    EXPECT_EQ(both.exit_code, 2);
}

TEST(CsvScenario, BadRecordingsExitFourNamingFileLineAndColumn) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> in_message;
    };
    const Case cases[] = {
        {"missing column", "time,altitude\n0,100\n", {"line 1", "no column named \"temperature\""}},
        {"unsorted times", "time,altitude,temperature\n0,1,20\n2,2,20\n1,3,20\n", {"line 4, column 1 (time)"}},
        {"bad number", "time,altitude,temperature\n0,1,20\n1,2,2O\n", {"line 3, column 3 (temperature)", "\"2O\""}},
        {"empty file", "", {"empty file"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("bad.csv");
        write_file(path, c.text);
        // As --sample-csv, and as a signal of a scenario file beside it.
        write_file(dir.file("bad.json"),
                   R"({"temperature": {"type": "csv", "file": "bad.csv", "time": "time", "column": "temperature"}})");
        for (const auto& args : {std::vector<std::string>{"--sample-csv", path},
                                 std::vector<std::string>{"--scenario", dir.file("bad.json")}}) {
            auto full = args;
            full.insert(full.end(), {"--seconds", "0.1", kImage});
            const auto r = run_sim(full, dir);
            EXPECT_EQ(r.exit_code, 4) << r.err;
            EXPECT_EQ(count_lines(r.err), 1u) << r.err;
            EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
            for (const auto& part : c.in_message) EXPECT_NE(r.err.find(part), std::string::npos) << part << " in " << r.err;
            EXPECT_TRUE(r.out.empty());
        }
    }
}

// A recording of 600000 rows (about 12 MB) for a one-second run: the run
// takes the memory it takes with a recording of three rows, not the file's.
TEST(CsvScenario, HugeRecordingIsStreamed) {
    TempDir dir;
    write_file(dir.file("small.csv"), "time,altitude,temperature\n0,100,20\n0.5,150,20\n600,150,20\n");
    {
        std::ofstream big(dir.file("big.csv"), std::ios::binary);
        big << "time,altitude,temperature\n";
        std::string row;
        for (int i = 0; i < 600000; ++i) {
            // 100 m at 0 s to 150 m at 0.5 s, then 150 m: the small file's values.
            const double alt = i < 500 ? 100.0 + 0.1 * i : 150.0;
            row = std::to_string(i / 1000) + "." + std::to_string(1000 + i % 1000).substr(1) + "," +
                  std::to_string(alt) + ",20\n";
            big << row;
        }
    }
    std::vector<std::string> consoles;
    std::vector<long> rss;
    for (const char* file : {"small.csv", "big.csv"}) {
        SCOPED_TRACE(file);
        const int out = ::open(dir.file(std::string(file) + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        Sim sim({"--sample-csv", dir.file(file), "--seconds", "1", kImage}, out, dir.file("err"));
        ::close(out);
        ASSERT_EQ(sim.wait(), 0) << read_file(dir.file("err"));
        rss.push_back(sim.max_rss_kib());
        consoles.push_back(read_file(dir.file(std::string(file) + ".out")));
    }
    EXPECT_GT(value_lines(consoles[1]).size(), 300u);
    EXPECT_EQ(consoles[0], consoles[1]);
    // Held in memory, the big file's two columns alone would take 19 MB.
    EXPECT_LT(rss[1] - rss[0], 6 * 1024) << rss[0] << " KiB, then " << rss[1] << " KiB";
}

}  // namespace
}  // namespace systest
