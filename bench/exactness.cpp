// Differential check of fast-forward: many short runs of the image on random
// scenarios (constant and tabled raw samples, ramps, bus faults), random run
// lengths that end in every phase of a loop turn, each run once with
// fast-forward and once without, each cut into its own random slices (as a
// debugger or the command line's flushing stops and resumes the core). Both
// must give the same console, bus trace, LED trace, VCD, summary (apart from
// its wall-time fields) and final core registers.
//
//   board-exactness [IMAGE.elf] [--cases N] [--jobs J] [--seed S] [--case K] [--max-seconds X]
//   board-exactness --same-summary A.json B.json   (status 0 when they agree)
//
// A failing case prints its number, scenario and run length; --case K runs
// that one alone. Exit status 0 when every case matched, 1 otherwise.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board.hpp"
#include "insight/measurement.hpp"

namespace {

using board::Picos;

// A small generator whose whole state is one 64-bit number. The additions and multiplications
// wrap, as unsigned arithmetic defines, and equal states give equal draws, which lets a case be
// rebuilt from its seed and number.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // n must not be 0. The result runs from 0 to n - 1.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    // Keeps the top 53 bits and divides by 2^53, so the result is at least 0 and below 1, and each
    // value fits a double exactly.
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
    double range(double a, double b) { return a + (b - a) * unit(); }
};

std::string bytes5(Rng& r) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02X %02X %02X %02X %02X", static_cast<unsigned>(r.below(256)),
                  static_cast<unsigned>(r.below(256)), static_cast<unsigned>(r.below(256)),
                  static_cast<unsigned>(r.below(256)), static_cast<unsigned>(r.below(256)));
    return buf;
}

// Fixed notation with nine decimals, so a tiny value never turns into an exponent: 1e-6 becomes
// 0.000001000. The scenario builder uses it for altitudes and temperatures as well as for times.
std::string seconds(double s) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.9f", s);
    return buf;
}

// A random scenario for a run of `len` seconds, as scenario JSON.
std::string random_scenario(Rng& r, double len) {
    // Each entry is one complete JSON member. They are joined with commas at the end, so a case
    // that draws nothing gives {}.
    std::vector<std::string> parts;
    switch (r.below(4)) {
    case 0: break;  // the default sensor values
    case 1: parts.push_back("\"raw\": \"" + bytes5(r) + "\""); break;
    case 2: {
        std::string pts;
        // Two to nine points. Times start at 0 and grow by at least 1 us, so they stay in
        // ascending order after rounding to nine decimals. With gaps of up to a third of the run,
        // late points may fall after its end.
        const unsigned n = 2 + static_cast<unsigned>(r.below(8));
        double t = 0;
        for (unsigned i = 0; i < n; ++i) {
            pts += (i ? ", " : "") + std::string("[") + seconds(t) + ", \"" + bytes5(r) + "\"]";
            t += r.range(1e-6, len / 3);
        }
        parts.push_back("\"raw\": {\"type\": \"table\", \"points\": [" + pts + "]}");
        break;
    }
    default: {
        // The end is the start plus a draw that is not negative, so the ramp never runs backwards,
        // though it may still be rising or falling when the run stops.
        const double a = r.range(-500, 3000), b = r.range(-500, 3000), t0 = r.range(0, len), t1 = t0 + r.range(0, len);
        parts.push_back("\"altitude\": {\"type\": \"ramp\", \"from\": " + seconds(a) + ", \"to\": " + seconds(b) +
                        ", \"start\": " + seconds(t0) + ", \"end\": " + seconds(t1) + "}");
        parts.push_back("\"temperature\": {\"type\": \"table\", \"interpolation\": \"linear\", \"points\": [[0, " +
                        seconds(r.range(0, 60)) + "], [" + seconds(r.range(0.001, len)) + ", " + seconds(r.range(0, 60)) +
                        "]]}");
        break;
    }
    }
    // One case in three sets a period. The exponent is drawn evenly, not the period, so short
    // periods come up as often as long ones: an exponent of -3 gives 0.001 s.
    if (r.below(3) == 0) {
        // Sample periods from 1 us (a latch every few bus bits) to 100 ms.
        const double period = std::pow(10.0, r.range(-6, -1));
        parts.push_back("\"sample_period\": " + seconds(period));
    }
    // Two cases in five get one to four faults, at times drawn separately, so the list is not
    // sorted by time.
    if (r.below(5) < 2) {
        std::string faults;
        const unsigned n = 1 + static_cast<unsigned>(r.below(4));
        for (unsigned i = 0; i < n; ++i) {
            const std::string at = seconds(r.range(0, len));
            std::string f;
            switch (r.below(6)) {
            case 0: f = "{\"type\": \"nack_address\", \"at\": " + at + "}"; break;
            case 1: f = "{\"type\": \"nack_data\", \"at\": " + at + "}"; break;
            case 2:
                f = "{\"type\": \"stretch\", \"at\": " + at + ", \"duration\": " + seconds(r.range(1e-6, 2e-3)) + "}";
                break;
            case 3:
                // The end of the absence is drawn from len to twice len while its start lies
                // within len, so the end never comes before the start.
                f = "{\"type\": \"absent\", \"from\": " + at + ", \"until\": " + seconds(r.range(0, len) + len) + "}";
                break;
            case 4: f = "{\"type\": \"arbitration_lost\", \"at\": " + at + "}"; break;
            default: f = "{\"type\": \"stuck_sda\", \"at\": " + at + "}"; break;
            }
            faults += (i ? ", " : "") + f;
        }
        parts.push_back("\"faults\": [" + faults + "]");
    }
    std::string json = "{";
    for (std::size_t i = 0; i < parts.size(); ++i) json += (i ? ", " : "") + parts[i];
    return json + "}";
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The summary without what depends on the host (wall time, speed) or on
// fast-forward itself (its share of the run, the loop it found at the end,
// the busy share, which counts skipped polling turns as idle).
nlohmann::json comparable(nlohmann::json j) {
    j.erase("wall_seconds");
    j.erase("speed");
    j.erase("fast_forward_share");
    // Erasing a key that is not there does nothing, but erasing a key from a value that is not an
    // object throws, hence the type checks on the nested values.
    if (j.contains("final") && j["final"].is_object()) j["final"].erase("polling");
    if (j.contains("interrupts") && j["interrupts"].is_object()) {
        j["interrupts"].erase("cpu_busy_per_second");
        j["interrupts"].erase("cpu_busy_share");
    }
    return j;
}

// Everything compared between two runs, held as text, so a plain string comparison decides each
// part.
struct Outcome {
    std::string console, bus, led, vcd, summary, regs;
};

// One run; slices: 0 in one go, else pseudo-random slices up to that length.
Outcome run_once(const std::string& image, const std::string& scenario, Picos end, bool ff, Picos max_slice,
                 std::uint64_t slice_seed, const std::string& dir) {
    board::BoardOptions opt;
    opt.image = image;
    opt.scenario = board::Scenario::parse(scenario, "random scenario");
    opt.fast_forward = ff;
    opt.keep_history = false;
    opt.trace_bus = dir + "/bus";
    opt.trace_led = dir + "/led";
    opt.vcd = dir + "/vcd";
    Outcome o;
    {
        board::Board b(opt);
        const board::insight::MeasurementFigures figures(b);  // the passes, in the summary
        // The sink writes into o, which is declared outside the block and so outlives the board.
        b.set_console_sink([&o](std::uint8_t c) { o.console.push_back(static_cast<char>(c)); });
        Rng r{slice_seed};
        board::StopInfo stop;
        while (b.clock().now() < end) {
            // The target lies at least 1 ps ahead, so the loop keeps moving, and never beyond the
            // end. A max_slice of 1'000'000 asks for steps of 1 to 1'000'000 ps.
            const Picos target = max_slice == 0 ? end : std::min(end, b.clock().now() + 1 + r.below(max_slice));
            stop = b.run_until(target);
            b.flush_traces();
            // Any other stop ends the run early. The stop goes into the summary, so both runs must
            // also end for the same reason.
            if (stop.reason != board::StopReason::EndOfTime) break;
        }
        nlohmann::json j = b.summary(0.0, stop);
        figures.add_to_summary(j);
        o.summary = comparable(std::move(j)).dump();
        // Relies on the register constants R0 to R12 being consecutive; the other four are named
        // one by one.
        for (int reg = UC_ARM_REG_R0; reg <= UC_ARM_REG_R12; ++reg) o.regs += std::to_string(b.cpu().reg(reg)) + " ";
        for (int reg : {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR}) {
            o.regs += std::to_string(b.cpu().reg(reg)) + " ";
        }
    }
    // Read only after the board has gone out of scope, when its trace writers no longer hold the
    // files.
    o.bus = slurp(dir + "/bus");
    o.led = slurp(dir + "/led");
    o.vcd = slurp(dir + "/vcd");
    return o;
}

// One random case. The run with fast-forward and the one without have their own slice limit and
// seed, so they stop at different moments on the way to the same end.
struct Case {
    std::string scenario;
    Picos end;
    Picos slice_ff, slice_full;
    std::uint64_t seed_ff, seed_full;
};

// Derives everything from the seed, the case number and max_seconds, so it does not matter which
// worker takes a case. Rebuilding one with --case needs the same --seed and --max-seconds, since
// the run length is scaled by the latter.
Case make_case(std::uint64_t seed, std::uint64_t n, double max_seconds) {
    Rng r{seed * 1000003ULL + n};
    Case c;
    const double len = r.range(0.002, max_seconds);
    // Adds up to 999'999 ps, so the end need not fall on a whole microsecond.
    c.end = static_cast<Picos>(len * 1e12) + r.below(1'000'000);
    c.scenario = random_scenario(r, len);
    // In one go, or slices of up to 1 us, 30 us, 1 ms or 20 ms.
    static constexpr Picos kSlices[] = {0, 1'000'000, 30'000'000, 1'000'000'000, 20'000'000'000};
    c.slice_ff = kSlices[r.below(5)];
    c.slice_full = kSlices[r.below(5)];
    // The order of the draws is part of a case's identity: a draw added or moved above changes
    // what existing case numbers produce.
    c.seed_ff = r.next();
    c.seed_full = r.next();
    return c;
}

// Empty when both runs agree, else what differs.
std::string check(const std::string& image, const Case& c, const std::string& dir) {
    // Both runs write the same file names in dir. That works because run_once has read the first
    // run's files into its outcome before the second run starts.
    const Outcome a = run_once(image, c.scenario, c.end, true, c.slice_ff, c.seed_ff, dir);
    const Outcome b = run_once(image, c.scenario, c.end, false, c.slice_full, c.seed_full, dir);
    std::string diff;
    if (a.console != b.console) diff += " console";
    if (a.bus != b.bus) diff += " bus-trace";
    if (a.led != b.led) diff += " led-trace";
    if (a.vcd != b.vcd) diff += " vcd";
    if (a.summary != b.summary) diff += " summary";
    if (a.regs != b.regs) diff += " registers";
    // Quotes only the first differing line. When one trace is merely a longer copy of the other,
    // no pair differs and the plain bus-trace mark stands alone.
    if (!diff.empty() && a.bus != b.bus) {
        std::istringstream x(a.bus), y(b.bus);
        std::string lx, ly;
        while (std::getline(x, lx) && std::getline(y, ly)) {
            if (lx != ly) {
                diff += " (first bus difference: \"" + lx + "\" with fast-forward, \"" + ly + "\" without)";
                break;
            }
        }
    }
    return diff;
}

}  // namespace

int main(int argc, char** argv) {
    std::string image = NORVALE_ELF;
    std::uint64_t cases = 200, seed = 1;
    long only = -1;
    // hardware_concurrency may return 0 when the count is unknown, so at least one worker is
    // forced.
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    double max_seconds = 0.8;
    if (argc == 4 && std::strcmp(argv[1], "--same-summary") == 0) {
        // Compares two summary files as the check compares summaries.
        const auto a = nlohmann::json::parse(slurp(argv[2]), nullptr, false);
        const auto b = nlohmann::json::parse(slurp(argv[3]), nullptr, false);
        if (a.is_discarded() || b.is_discarded()) return 2;
        return comparable(a) == comparable(b) ? 0 : 1;
    }
    for (int i = 1; i < argc; ++i) {
        // Returns the option's value and steps i over it, or null when the name differs or no
        // value follows. In the second case the option falls through to the usage message.
        auto value = [&](const char* name) -> const char* {
            if (std::strcmp(argv[i], name) != 0 || i + 1 >= argc) return nullptr;
            return argv[++i];
        };
        if (const char* v = value("--cases")) {
            cases = std::strtoull(v, nullptr, 10);
        } else if (const char* v = value("--jobs")) {
            jobs = std::max(1u, static_cast<unsigned>(std::strtoul(v, nullptr, 10)));
        } else if (const char* v = value("--seed")) {
            seed = std::strtoull(v, nullptr, 10);
        } else if (const char* v = value("--case")) {
            only = std::strtol(v, nullptr, 10);
        } else if (const char* v = value("--max-seconds")) {
            max_seconds = std::atof(v);
        } else if (argv[i][0] != '-') {
            image = argv[i];
        } else {
            std::fprintf(stderr,
                         "usage: board-exactness [IMAGE.elf] [--cases N] [--jobs J] [--seed S] [--case K] "
                         "[--max-seconds X]\n");
            return 2;
        }
    }
    // 0.002 s is the shortest run make_case draws, so a limit at or below it, including 0 from
    // unreadable text, goes back to the default.
    if (max_seconds <= 0.002) max_seconds = 0.8;
    char tmpl[] = "/tmp/board-exactness-XXXXXX";
    // mkdtemp fills in the template in place and returns a pointer to it, so root stays valid only
    // as long as tmpl.
    const char* root = mkdtemp(tmpl);
    if (root == nullptr) {
        std::perror("board-exactness: temporary directory");
        return 1;
    }
    const std::uint64_t first = only >= 0 ? static_cast<std::uint64_t>(only) : 0;
    const std::uint64_t last = only >= 0 ? first + 1 : cases;
    std::atomic<std::uint64_t> next{first}, failed{0}, done{0};
    std::mutex print;
    auto worker = [&](unsigned w) {
        // A directory for each worker keeps the trace files of parallel cases apart.
        const std::string dir = std::string(root) + "/" + std::to_string(w);
        std::filesystem::create_directories(dir);
        // The atomic counter hands each number to one worker. Every worker draws one number past
        // the end before it stops, which is why done is counted separately.
        for (std::uint64_t n = next++; n < last; n = next++) {
            const Case c = make_case(seed, n, max_seconds);
            std::string diff;
            // An exception leaving a thread's function would end the whole process, so it is
            // turned into a failed case and the worker goes on.
            try {
                diff = check(image, c, dir);
            } catch (const std::exception& e) {
                diff = std::string(" error: ") + e.what();
            }
            ++done;
            if (!diff.empty()) {
                ++failed;
                // The lock keeps reports of different workers from mixing.
                const std::lock_guard<std::mutex> lock(print);
                std::printf("case %llu differs:%s\n  run %s s, slices %llu/%llu ps, scenario %s\n",
                            static_cast<unsigned long long>(n), diff.c_str(), board::format_time(c.end).c_str(),
                            static_cast<unsigned long long>(c.slice_ff), static_cast<unsigned long long>(c.slice_full),
                            c.scenario.c_str());
                std::fflush(stdout);
            }
        }
    };
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < jobs; ++w) threads.emplace_back(worker, w);
    for (auto& t : threads) t.join();
    std::filesystem::remove_all(root);
    std::printf("fast-forward differential check: %llu cases (seed %llu), %llu differ\n",
                static_cast<unsigned long long>(done.load()), static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(failed.load()));
    return failed == 0 ? 0 : 1;
}
