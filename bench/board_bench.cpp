// Board speed (virtual seconds per wall second and per CPU second, with and
// without fast-forward) on three workloads, the blocks and stores the engine
// runs, and the firmware's pass rate against the console bound:
//   - the measurement program on its default scenario;
//   - the same on scenarios/ramp.json (the values change: more formatting);
//   - an interrupt-heavy image (a 10 kHz timer interrupt, little to skip).
//
//   board-bench [IMAGE.elf] [--seconds N] [--slow-seconds M] [--ramp FILE] [--irq-image FILE]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board.hpp"
#include "insight/measurement.hpp"

namespace {

// Adds user and system time of the whole process, so a caller takes two readings and subtracts
// them. The microsecond part is scaled by 1e-6: 2 s and 500000 us give 2.5.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The figures of one run. virtual_s is read back from the board's clock, so a run that stops early
// is rated on the time it covered, not on the time asked for.
struct Result {
    double virtual_s = 0, wall_s = 0, cpu_s = 0;
    std::uint64_t blocks = 0, stores = 0, passes = 0, exceptions = 0;
    board::SecondStats steady;  // whole seconds after the first (bring-up) and before the last
    std::size_t steady_seconds = 0;
};

// Builds a new board for each call, so one run's board state does not reach the next. An empty
// scenario name keeps the default scenario of BoardOptions. Building the board and loading the
// image come before the first time readings and are not measured.
Result run(const std::string& image, const std::string& scenario, double seconds, bool fast_forward) {
    board::BoardOptions opt;
    opt.image = image;
    if (!scenario.empty()) opt.scenario = board::Scenario::load(scenario);
    opt.fast_forward = fast_forward;
    opt.keep_history = false;
    board::Board b(opt);
    // Built before the run because its pass count is read after it. Being declared after the
    // board, it is also destroyed before it.
    const board::insight::MeasurementFigures figures(b);
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    // Picos are picoseconds: 60 s becomes 6e13.
    b.run_until(static_cast<board::Picos>(seconds * 1e12));
    Result r;
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu_s = cpu_seconds() - c0;
    r.virtual_s = static_cast<double>(b.clock().now()) / 1e12;
    r.blocks = b.cpu().blocks_run();
    r.stores = b.cpu().stores_run();
    r.passes = figures.passes();
    r.exceptions = b.cpu().exception_count();
    const auto& per = b.per_second();
    // With 60 entries this sums entries 1 to 58, so steady_seconds is 58. Writing i + 1 < size()
    // rather than i < size() - 1 keeps an empty list from wrapping around.
    for (std::size_t i = 1; i + 1 < per.size(); ++i) {
        r.steady.lines_by_cursor_home += per[i].lines_by_cursor_home;
        r.steady.console_bytes += per[i].console_bytes;
        ++r.steady_seconds;
    }
    if (r.steady_seconds == 0) {
        // A run of a few seconds or less: all of it.
        const auto t = b.totals();
        // steady_seconds stays 0 here, which tells main to divide these sums by the virtual time
        // instead.
        r.steady.lines_by_cursor_home = t.lines_by_cursor_home;
        r.steady.console_bytes = t.console_bytes;
    }
    return r;
}

void print(const char* what, const Result& r) {
    std::printf("%-34s: %8.1f virtual s per wall s, %8.1f per CPU s (%.1f s in %.3f s)\n", what,
                r.virtual_s / r.wall_s, r.virtual_s / r.cpu_s, r.virtual_s, r.wall_s);
    // An image without counted passes gets rates per virtual second, which also avoids a division
    // by zero.
    if (r.passes > 0) {
        std::printf("%-34s  %8.1f blocks a pass, %.1f stores a pass (%llu passes)\n", "",
                    static_cast<double>(r.blocks) / static_cast<double>(r.passes),
                    static_cast<double>(r.stores) / static_cast<double>(r.passes),
                    static_cast<unsigned long long>(r.passes));
    } else {
        std::printf("%-34s  %8.0f blocks and %.0f stores a virtual s, %.0f exceptions a virtual s\n", "",
                    static_cast<double>(r.blocks) / r.virtual_s, static_cast<double>(r.stores) / r.virtual_s,
                    static_cast<double>(r.exceptions) / r.virtual_s);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string image = NORVALE_ELF, ramp = RAMP_SCENARIO, irq = IRQ_IMAGE;
    double fast_s = 60, slow_s = 5;
    // An option given last, without its value, matches none of the value branches and ends in the
    // usage message because it starts with a dash.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
            fast_s = std::atof(argv[++i]);
        } else if (!std::strcmp(argv[i], "--slow-seconds") && i + 1 < argc) {
            slow_s = std::atof(argv[++i]);
        } else if (!std::strcmp(argv[i], "--ramp") && i + 1 < argc) {
            ramp = argv[++i];
        } else if (!std::strcmp(argv[i], "--irq-image") && i + 1 < argc) {
            irq = argv[++i];
        } else if (argv[i][0] != '-') {
            image = argv[i];
        } else {
            std::fprintf(stderr,
                         "usage: board-bench [IMAGE.elf] [--seconds N] [--slow-seconds M] [--ramp FILE] "
                         "[--irq-image FILE]\n");
            return 2;
        }
    }
    // atof returns 0 for text that is not a number, so such a value is refused here too.
    if (fast_s <= 0 || slow_s <= 0) {
        std::fprintf(stderr, "board-bench: --seconds and --slow-seconds must be above 0\n");
        return 2;
    }
    (void)run(image, "", 1.0, true);  // warm up: caches, clock frequency
    const Result fast = run(image, "", fast_s, true);
    const Result slow = run(image, "", slow_s, false);
    const Result ramp_fast = run(image, ramp, fast_s, true);
    // The interrupt runs are capped: with the defaults of 60 and 5 they last 10 and 2 virtual
    // seconds.
    const Result irq_fast = run(irq, "", std::min(fast_s, 10.0), true);
    const Result irq_slow = run(irq, "", std::min(slow_s, 2.0), false);
    print("board speed, fast-forward on", fast);
    print("board speed, fast-forward off", slow);
    print("ramp scenario, fast-forward on", ramp_fast);
    print("10 kHz interrupts, fast-forward on", irq_fast);
    print("10 kHz interrupts, fast-forward off", irq_slow);
    if (fast.steady.lines_by_cursor_home > 0) {
        const double secs = fast.steady_seconds > 0 ? static_cast<double>(fast.steady_seconds) : fast.virtual_s;
        const double lines_per_s = static_cast<double>(fast.steady.lines_by_cursor_home) / secs;
        const double bytes_per_line =
            static_cast<double>(fast.steady.console_bytes) / static_cast<double>(fast.steady.lines_by_cursor_home);
        // The most lines a second the console could carry at the measured line length. At 20 bytes
        // a line the bound is 576, and a rate of 288 would print as 0.5000.
        const double bound = 11520.0 / bytes_per_line;
        std::printf("firmware pass rate           : %8.1f value lines per virtual s, %.2f bytes a line\n", lines_per_s,
                    bytes_per_line);
        std::printf("console bound                : %8.1f lines per s (11520 bytes/s); rate / bound = %.4f\n", bound,
                    lines_per_s / bound);
    }
    return 0;
}
