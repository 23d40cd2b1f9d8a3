// Saved states of the whole board: a board restored from a state is the
// board that was saved (its state saves to the same bytes) and goes on as
// the saved one does; norvale-sim continued from a state file writes exactly
// what the uninterrupted run wrote from that point; a damaged, foreign or
// out-of-date file is refused with one clear line.
#include <random>

#include "harness.hpp"
#include "state_compare.hpp"
#include "snapshot/hash.hpp"
#include "platform.hpp"
#include "snapshot/state_file.hpp"

namespace systest {
namespace {

using board::StateError;

constexpr std::uint64_t kScenarioHash = 0x5EED;

struct Case {
    const char* name;
    board::BoardOptions options;
};

std::vector<Case> cases() {
    return {
        {"default sample", options()},
        {"ramp scenario", options(board::Scenario::load(std::string(SCENARIO_DIR) + "/ramp.json"))},
        {"bus faults", options(board::Scenario::load(std::string(SCENARIO_DIR) + "/faults.json"))},
        {"console input", [] {
             auto o = scenario_options(R"({"console_input": [[0.05, "ab"], [0.3, "xyz"]]})");
             o.image = std::string(TEST_IMAGES) + "/echo.elf";
             return o;
         }()},
        // Two altimeters on the bus, four LEDs, one button.
        {"twin-altimeter board", [] {
             auto o = options(board::Scenario::load(std::string(SCENARIO_DIR) + "/ramp.json"));
             o.wiring = board::find_board("twin-altimeter");
             return o;
         }()},
    };
}

TEST(State, RestoredBoardIsTheSavedOneAndGoesOnAlike) {
    // At random points of each run: save, load into a fresh board, save that
    // again (the same bytes, field for field), then run both on (the same
    // state again, the same console and bus traffic).
    std::mt19937 rng(12);
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        board::Board a(c.options);
        for (int round = 0; round < 2; ++round) {
            const Picos at = a.clock().now() + std::uniform_int_distribution<Picos>(50 * kMs, 700 * kMs)(rng);
            a.run_until(at);
            const auto saved = board::save_state(a, kScenarioHash);
            board::Board b(c.options);
            board::load_state(b, saved, kScenarioHash);
            EXPECT_EQ(state_difference(a, payload_of(a), payload_of(b)), "") << "right after the restore at " << at;
            const Picos on = a.clock().now() + 300 * kMs;
            a.run_until(on);
            b.run_until(on);
            EXPECT_EQ(state_difference(a, payload_of(a), payload_of(b)), "") << "300 ms after the restore at " << at;
            EXPECT_EQ(a.console(), b.console());
            EXPECT_EQ(a.i2c_bus().events().size(), b.i2c_bus().events().size());
            EXPECT_EQ(a.cpu().instructions(), b.cpu().instructions());
            EXPECT_EQ(a.clock().cycles(), b.clock().cycles());
        }
        EXPECT_FALSE(a.console().empty());
    }
}

TEST(State, DamagedForeignAndOtherVersionFilesAreRefused) {
    board::Board b(options());
    b.run_until(300 * kMs);
    const auto good = board::save_state(b, kScenarioHash);
    const auto before = payload_of(b);

    auto with_checksum = [](std::vector<std::uint8_t> f) {
        const std::size_t body = f.size() - 8;
        const std::uint64_t h = board::fnv1a64(std::span<const std::uint8_t>(f.data(), body));
        for (unsigned i = 0; i < 8; ++i) f[body + i] = static_cast<std::uint8_t>(h >> (8 * i));
        return f;
    };
    auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(n)); };
    auto flip = [&](std::size_t at) {
        auto f = good;
        f[at] ^= 0x10;
        return f;
    };
    auto other_version = good;
    other_version[8] = static_cast<std::uint8_t>(board::kStateVersion + 1);
    auto older_version = good;
    older_version[8] = static_cast<std::uint8_t>(board::kStateVersion - 1);
    board::Board echo([] {
        auto o = options();
        o.image = std::string(TEST_IMAGES) + "/echo.elf";
        return o;
    }());
    const auto foreign = board::save_state(echo, kScenarioHash);
    auto longer = good;
    longer.push_back(0);

    struct Bad {
        const char* what;
        std::vector<std::uint8_t> file;
        std::uint64_t scenario;
        const char* says;
    };
    const std::string other_version_message = "state format version " + std::to_string(board::kStateVersion + 1) +
                                              ", this board reads version " + std::to_string(board::kStateVersion);
    const std::string earlier_version_message =
        "state format version " + std::to_string(board::kStateVersion - 1) + ", this board reads version " +
        std::to_string(board::kStateVersion) + " (saved by an earlier build: run it again to save the state anew)";
    std::vector<Bad> bad = {
        {"empty", {}, kScenarioHash, "not a state file"},
        {"not a state", std::vector<std::uint8_t>(100, 'x'), kScenarioHash, "not a state file"},
        {"cut in the magic", cut(5), kScenarioHash, "not a state file"},
        {"cut in the header", cut(40), kScenarioHash, "not a state file"},
        {"header alone", cut(board::kStateHeaderSize + 8), kScenarioHash, "truncated"},
        {"cut in the payload", cut(good.size() / 2), kScenarioHash, "truncated"},
        {"cut in the checksum", cut(good.size() - 3), kScenarioHash, "truncated"},
        {"a byte more", longer, kScenarioHash, "truncated or extended"},
        {"altered magic", flip(2), kScenarioHash, "not a state file"},
        {"altered version", flip(8), kScenarioHash, "version"},
        {"altered image hash", flip(17), kScenarioHash, "checksum"},
        {"altered time", flip(33), kScenarioHash, "checksum"},
        {"altered payload start", flip(board::kStateHeaderSize), kScenarioHash, "checksum"},
        {"altered payload middle", flip(good.size() / 2), kScenarioHash, "checksum"},
        {"altered payload end", flip(good.size() - 9), kScenarioHash, "checksum"},
        {"altered checksum", flip(good.size() - 1), kScenarioHash, "checksum"},
        {"another version", with_checksum(other_version), kScenarioHash, other_version_message.c_str()},
        {"an earlier version", with_checksum(older_version), kScenarioHash, earlier_version_message.c_str()},
        {"another image", foreign, kScenarioHash, "another image"},
        {"another scenario", good, kScenarioHash + 1, "another scenario"},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.what);
        try {
            board::load_state(b, c.file, c.scenario);
            ADD_FAILURE() << "loaded";
        } catch (const StateError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
        }
    }
    // Nothing of the board was touched, and the good file still loads.
    EXPECT_EQ(payload_of(b), before);
    board::Board fresh(options());
    board::load_state(fresh, good, kScenarioHash);
    EXPECT_EQ(payload_of(fresh), before);
}

TEST(State, ContinuedRunWritesWhatTheUninterruptedOneWrote) {
    // One run saves its state at 1.013 s and goes on to 2 s (without
    // fast-forward: 0.513 s, 1.3 s); another starts from that state. The
    // second one's console, bus trace, LED trace, VCD and summary are the
    // first one's from the saved time on.
    TempDir dir;
    const std::string ramp = std::string(SCENARIO_DIR) + "/ramp.json";
    auto outputs = [&](const std::string& p) {
        return std::vector<std::string>{"--serial", "file:" + dir.file(p + ".con"), "--trace-bus", dir.file(p + ".bus"),
                                        "--trace-led", dir.file(p + ".led"), "--summary", dir.file(p + ".json"),
                                        "--quiet"};
    };
    auto args = [&](std::vector<std::string> a, const std::string& p) {
        a.insert(a.begin(), NORVALE_ELF);
        for (auto& x : outputs(p)) a.push_back(x);
        return a;
    };
    // With fast-forward and without: the state holds what it has learned.
    struct Config {
        bool fast_forward;
        const char* seconds;
        const char* at;
    };
    auto with = [&](const Config& c, std::vector<std::string> a) {
        for (const char* x : {"--seconds", c.seconds, "--scenario", ramp.c_str()}) a.emplace_back(x);
        if (!c.fast_forward) a.emplace_back("--no-fast-forward");
        return a;
    };
    const std::string state = dir.file("s.state");
    for (const Config& c : {Config{true, "2", "1.013"}, Config{false, "1.3", "0.513"}}) {
        SCOPED_TRACE(c.fast_forward ? "fast-forward" : "no fast-forward");
        const auto whole = run_sim(args(with(c, {"--save-state", state, "--at", c.at}), "a"), dir);
        ASSERT_EQ(whole.exit_code, 0) << whole.err;
        const auto bytes = read_file(state);
        ASSERT_GT(bytes.size(), board::kStateHeaderSize);
        Picos saved_at = 0;
        for (unsigned i = 0; i < 8; ++i) saved_at |= Picos{static_cast<std::uint8_t>(bytes[32 + i])} << (8 * i);
        EXPECT_GE(saved_at, seconds(std::stod(c.at)));
        EXPECT_LT(saved_at, seconds(std::stod(c.at) + 0.001));
        const std::string from = std::to_string(saved_at / 1000) + " ns";
        const auto vcd_whole =
            run_sim(with(c, {NORVALE_ELF, "--vcd", dir.file("a.vcd"), "--vcd-from", from, "--quiet"}), dir);
        ASSERT_EQ(vcd_whole.exit_code, 0) << vcd_whole.err;

        auto cont = args(with(c, {"--load-state", state, "--vcd", dir.file("b.vcd")}), "b");
        const auto rest = run_sim(cont, dir);
        ASSERT_EQ(rest.exit_code, 0) << rest.err;

        auto tail = [](const std::string& whole_text, const std::string& part) {
            return whole_text.size() >= part.size() ? whole_text.substr(whole_text.size() - part.size()) : std::string("<shorter>");
        };
        for (const char* ext : {".con", ".bus"}) {
            SCOPED_TRACE(ext);
            const std::string a = read_file(dir.file(std::string("a") + ext)), b = read_file(dir.file(std::string("b") + ext));
            EXPECT_GT(b.size(), 1000u);
            EXPECT_LT(b.size(), a.size());
            EXPECT_EQ(tail(a, b), b);
        }
        // The LED trace after its first line (each file has its own header).
        const std::string led_b = read_file(dir.file("b.led"));
        const std::string led_b_body = led_b.substr(led_b.find('\n') + 1);
        EXPECT_GT(count_lines(led_b_body), 2u);
        EXPECT_EQ(tail(read_file(dir.file("a.led")), led_b_body), led_b_body);
        EXPECT_EQ(read_file(dir.file("b.vcd")), read_file(dir.file("a.vcd")));
        auto summary = [&](const char* p) {
            auto j = nlohmann::json::parse(read_file(dir.file(p)));
            j.erase("wall_seconds");
            j.erase("speed");
            if (j.contains("console")) j["console"].erase("target");  // the file's own name
            return j;
        };
        EXPECT_EQ(summary("b.json"), summary("a.json"));
        // Both are the summary of the run that never stopped to save.
        const auto plain = run_sim(args(with(c, {}), "p"), dir);
        ASSERT_EQ(plain.exit_code, 0) << plain.err;
        EXPECT_EQ(summary("a.json"), summary("p.json"));
    }

    // A state saved with other inputs is refused with its own exit status.
    const auto other = run_sim({NORVALE_ELF, "--seconds", "2", "--load-state", state, "--quiet"}, dir);
    EXPECT_EQ(other.exit_code, 12);
    EXPECT_NE(other.err.find("another scenario"), std::string::npos) << other.err;
}

// A state saved from a recording (--sample-csv, or a scenario whose signal
// names a CSV file) holds what the recording said: it goes on only with the
// same recording, unchanged.
TEST(State, SavedFromARecordingLoadsOnlyWithThatRecording) {
    TempDir dir;
    const std::string bench = dir.file("bench.csv"), other = dir.file("other.csv"), state = dir.file("s.state");
    const std::string rows = "time,altitude,temperature\n0,100,20\n0.5,-50.5,31.25\n";
    write_file(bench, rows);
    write_file(other, "time,altitude,temperature\n0,100,20\n0.5,-50.5,31.5\n");
    write_file(dir.file("scenario.json"),
               R"({"altitude": {"type": "csv", "file": "bench.csv", "time": "time", "column": "altitude"}})");
    const std::vector<std::string> csv_run = {"--sample-csv", bench};
    const std::vector<std::string> scenario_run = {"--scenario", dir.file("scenario.json")};
    auto sim = [&](std::vector<std::string> inputs, const std::vector<std::string>& more) {
        inputs.insert(inputs.begin(), NORVALE_ELF);
        for (const char* x : {"--seconds", "0.4", "--quiet"}) inputs.emplace_back(x);
        inputs.insert(inputs.end(), more.begin(), more.end());
        return run_sim(inputs, dir);
    };
    for (const auto& given : {csv_run, scenario_run}) {
        SCOPED_TRACE(given.front());
        write_file(bench, rows);
        const auto saved = sim(given, {"--save-state", state, "--at", "0.2"});
        ASSERT_EQ(saved.exit_code, 0) << saved.err;
        const auto same = sim(given, {"--load-state", state});
        EXPECT_EQ(same.exit_code, 0) << same.err;

        struct Refused {
            const char* what;
            std::vector<std::string> inputs;
        };
        const Refused refused[] = {
            {"no scenario", {}},
            {"another recording", {"--sample-csv", other}},
        };
        for (const auto& r : refused) {
            SCOPED_TRACE(r.what);
            const auto out = sim(r.inputs, {"--load-state", state});
            EXPECT_EQ(out.exit_code, 12);
            EXPECT_NE(out.err.find("another scenario or recording"), std::string::npos) << out.err;
            EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
        }
        // The same file, one value changed since the save.
        write_file(bench, "time,altitude,temperature\n0,100,20\n0.5,-50.5,31.0\n");
        const auto changed = sim(given, {"--load-state", state});
        EXPECT_EQ(changed.exit_code, 12) << changed.err;
        EXPECT_NE(changed.err.find("CSV files unchanged"), std::string::npos) << changed.err;
    }
}

// Whatever --load-state names, a state it cannot use ends the run with exit
// status 12 and one line naming the file.
TEST(State, LoadStateThatIsNoStateFileExitsTwelve) {
    TempDir dir;
    write_file(dir.file("empty.state"), "");
    struct Case {
        const char* what;
        std::string path;
        const char* says;
    };
    const Case cases[] = {
        {"a directory", dir.path().string(), "a directory"},
        {"a missing file", dir.file("missing.state"), "cannot open"},
        {"an empty file", dir.file("empty.state"), "not a state file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run_sim({NORVALE_ELF, "--seconds", "0.1", "--load-state", c.path, "--quiet"}, dir);
        EXPECT_EQ(r.exit_code, 12) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.path), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("internal error"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace systest
