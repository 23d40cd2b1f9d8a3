// Memory of the board's long runs and large inputs (not part of the tests):
// the growth of the peak resident size over a long run with a stuck bus
// (thousands of virtual seconds in a few wall seconds, the summary built),
// then over reading a scenario table of a million points.
//
//   memory-bench [IMAGE.elf] [--points N] [--seconds S]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board.hpp"

namespace {

long peak_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::string image = NORVALE_ELF;
    std::size_t points = 1'000'000;
    double seconds = 20000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--points") == 0 && i + 1 < argc) points = std::strtoul(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::strtod(argv[++i], nullptr);
        else image = argv[i];
    }

    board::BoardOptions opt;
    opt.image = image;
    opt.keep_history = false;
    opt.scenario = board::Scenario::parse(R"({"faults": [{"type": "stuck_sda", "at": "0.5 s"}]})", "stuck");
    const long run_before = peak_kb();
    auto t0 = std::chrono::steady_clock::now();
    board::Board b(opt);
    const board::StopInfo stop = b.run_until(static_cast<board::Picos>(seconds * 1e12));
    const std::string summary = b.summary(since(t0), stop).dump(2);
    std::printf("stuck-bus run    : %.0f virtual s in %.2f wall s, summary %zu bytes, peak resident +%ld KB (%ld KB in all)\n",
                seconds, since(t0), summary.size(), peak_kb() - run_before, peak_kb());

    std::string text = R"({"altitude": {"type": "table", "interpolation": "linear", "points": [)";
    for (std::size_t i = 0; i < points; ++i) {
        text += i ? ",[" : "[";
        text += std::to_string(i) + "e-3," + std::to_string(i % 5000) + ".5]";
    }
    text += "]}}";
    const long before = peak_kb();
    t0 = std::chrono::steady_clock::now();
    const board::Scenario table = board::Scenario::parse(text, "table");
    std::printf("scenario table   : %zu points (%zu bytes of text) read in %.2f s, peak resident +%ld KB\n",
                table.altitude.points.size(), text.size(), since(t0), peak_kb() - before);

    return 0;
}
