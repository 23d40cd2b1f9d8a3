// Board speed (virtual seconds per wall second, with and without
// fast-forward) and the firmware's pass rate against the console bound.
//
//   board-bench [IMAGE.elf] [--seconds N] [--slow-seconds M]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board.hpp"

namespace {

struct Result {
    double virtual_s, wall_s;
    board::SecondStats steady;  // seconds 1 .. end-1 (bring-up and the last partial second left out)
    std::size_t steady_seconds;
};

Result run(const std::string& image, double seconds, bool fast_forward) {
    board::BoardOptions opt;
    opt.image = image;
    opt.fast_forward = fast_forward;
    opt.keep_history = false;
    board::Board b(opt);
    const auto t0 = std::chrono::steady_clock::now();
    b.run_until(static_cast<board::Picos>(seconds * 1e12));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    Result r{seconds, wall, {}, 0};
    const auto& per = b.per_second();
    for (std::size_t i = 1; i + 1 < per.size(); ++i) {
        r.steady.lines_by_cursor_home += per[i].lines_by_cursor_home;
        r.steady.console_bytes += per[i].console_bytes;
        r.steady.passes += per[i].passes;
        ++r.steady_seconds;
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::string image = NORVALE_ELF;
    double fast_s = 60, slow_s = 5;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
            fast_s = std::atof(argv[++i]);
        } else if (!std::strcmp(argv[i], "--slow-seconds") && i + 1 < argc) {
            slow_s = std::atof(argv[++i]);
        } else if (argv[i][0] != '-') {
            image = argv[i];
        } else {
            std::fprintf(stderr, "usage: board-bench [IMAGE.elf] [--seconds N] [--slow-seconds M]\n");
            return 2;
        }
    }
    const Result fast = run(image, fast_s, true);
    const Result slow = run(image, slow_s, false);
    std::printf("board speed, fast-forward on : %8.1f virtual s per wall s (%.0f s in %.3f s)\n",
                fast.virtual_s / fast.wall_s, fast.virtual_s, fast.wall_s);
    std::printf("board speed, fast-forward off: %8.1f virtual s per wall s (%.0f s in %.3f s)\n",
                slow.virtual_s / slow.wall_s, slow.virtual_s, slow.wall_s);
    if (fast.steady_seconds > 0 && fast.steady.lines_by_cursor_home > 0) {
        const double lines_per_s = static_cast<double>(fast.steady.lines_by_cursor_home) / static_cast<double>(fast.steady_seconds);
        const double bytes_per_line =
            static_cast<double>(fast.steady.console_bytes) / static_cast<double>(fast.steady.lines_by_cursor_home);
        const double bound = 11520.0 / bytes_per_line;
        std::printf("firmware pass rate           : %8.1f value lines per virtual s, %.2f bytes a line\n", lines_per_s,
                    bytes_per_line);
        std::printf("console bound                : %8.1f lines per s (11520 bytes/s); rate / bound = %.4f\n", bound,
                    lines_per_s / bound);
    }
    return 0;
}
