// Soak check (not part of the tests; ./scripts/soak.sh): the real image on the
// board for a long virtual time with random raw samples, every burst read and
// every value line checked as it goes:
//   - each burst read delivers the sample of the latest latch due before its
//     START (a latch due during a transaction lands at its STOP);
//   - each value line is the host decode (firmware/app/decode.hpp) of the
//     bytes of the burst read before it, formatted as the firmware prints it.
// Prints the figures and exits non-zero on any wrong burst or line.
//
//   soak [--seconds S] [--seed N] [--period-us P] [IMAGE.elf]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>

#include "app/decode.hpp"
#include "board.hpp"

namespace {

using board::BusEvent;
using board::Picos;
using Bytes = std::array<std::uint8_t, 5>;

struct Burst {
    Picos end;
    Bytes bytes;
};

std::string hex(const Bytes& b) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02X %02X %02X %02X %02X", b[0], b[1], b[2], b[3], b[4]);
    return buf;
}

std::string expected_line(const Bytes& b) {
    const volatile std::int16_t data[6] = {b[0], b[1], b[2], b[3], b[4], 0};
    float convert[3] = {};
    std::int32_t disp[2] = {};
    norvale::decode(data, convert, disp);
    return "[H0;0 value=" + std::to_string(disp[0]) + " " + std::to_string(disp[1]) + " ";
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 600;
    unsigned seed = 1;
    unsigned period_us = 5000;
    std::string image = NORVALE_ELF;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::strtod(argv[++i], nullptr);
        else if (a == "--seed" && i + 1 < argc) seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--period-us" && i + 1 < argc) period_us = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else image = a;
    }

    // Random raw samples, a new one every 3.7 ms (not a multiple of the
    // latch period, so latches fall everywhere in the bus traffic).
    std::mt19937 rng(seed);
    std::string text = "{\"sample_period\": \"" + std::to_string(period_us) + " us\", \"raw\": {\"type\": \"table\", \"points\": [";
    const auto points = static_cast<std::size_t>(seconds / 0.0037) + 1;
    for (std::size_t i = 0; i < points; ++i) {
        unsigned v[5];
        for (unsigned& x : v) x = static_cast<unsigned>(rng() & 0xFF);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s[\"%zu us\", [%u,%u,%u,%u,%u]]", i ? "," : "", i * 3700, v[0], v[1], v[2],
                      v[3], v[4]);
        text += buf;
    }
    text += "]}}";

    board::BoardOptions opt;
    opt.image = image;
    opt.keep_history = false;
    opt.scenario = board::Scenario::parse(text, "soak scenario");
    text.clear();
    const Picos period = static_cast<Picos>(period_us) * 1'000'000;
    board::Board b(opt);

    std::uint64_t bursts = 0, wrong_bursts = 0, lines = 0, wrong_lines = 0, torn = 0;
    std::deque<Burst> recent;  // the last few burst reads
    Picos active = 0;
    auto activation = [&] {
        if (active == 0) {
            for (const auto& w : b.sensor().writes()) {
                if (w.reg == board::Altimeter::kControl1 && (w.value & 1u) != 0) {
                    active = w.when;
                    break;
                }
            }
        }
        return active;
    };
    // The sample the sensor holds at a burst's START.
    auto expected_sample = [&](Picos start) -> Bytes {
        const Picos a = activation();
        if (a == 0 || start <= a + period) return Bytes{};
        const Picos due = a + (start - a) / period * period;
        const auto r = opt.scenario.reading_at(due);
        return r.raw ? *r.raw : Bytes{};
    };

    std::vector<BusEvent> xfer;
    b.i2c_bus().add_listener([&](const BusEvent& e) {
        if (e.kind == BusEvent::Start) xfer.clear();
        xfer.push_back(e);
        if (e.kind != BusEvent::Stop) return;
        // A burst read: S @C1 R Sr @C1 R x7 P.
        if (xfer.size() != 13 || xfer[0].kind != BusEvent::Start || xfer[3].kind != BusEvent::RepeatedStart) return;
        Bytes got{};
        for (std::size_t i = 0; i < 5; ++i) got[i] = xfer[5 + i].byte;
        ++bursts;
        const Bytes want = expected_sample(xfer[0].when);
        if (got != want) {
            if (++wrong_bursts <= 10) {
                std::fprintf(stderr, "soak: burst read at %s: %s, expected %s\n", board::format_time(xfer[0].when).c_str(),
                             hex(got).c_str(), hex(want).c_str());
            }
        }
        recent.push_back(Burst{e.end, got});
        if (recent.size() > 8) recent.pop_front();
    });

    std::string line;
    Picos line_start = 0;
    bool in_line = false;
    auto finish_line = [&] {
        if (!in_line) return;
        // The burst read the line was made from: the last one ended before it.
        const Burst* from = nullptr;
        for (const auto& r : recent)
            if (r.end <= line_start) from = &r;
        if (from == nullptr || line.rfind("[H0;0 value=", 0) != 0) return;  // before the first pass
        ++lines;
        if (line.size() < 14 || line.back() != ' ') ++torn;
        if (line != expected_line(from->bytes)) {
            if (++wrong_lines <= 10) {
                std::fprintf(stderr, "soak: line at %s \"%s\" from %s, expected \"%s\"\n",
                             board::format_time(line_start).c_str(), line.c_str(), hex(from->bytes).c_str(),
                             expected_line(from->bytes).c_str());
            }
        }
    };
    b.set_console_sink([&](std::uint8_t byte) {
        if (byte == 0x1B) {
            finish_line();
            line.clear();
            line_start = b.clock().now();
            in_line = true;
            return;
        }
        if (in_line) line.push_back(static_cast<char>(byte));
    });

    const auto t0 = std::chrono::steady_clock::now();
    const board::StopInfo stop = b.run_until(static_cast<Picos>(seconds * 1e12));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("soak: %.0f virtual s in %.1f wall s (seed %u, a latch every %u us, a new sample every 3.7 ms)\n",
                seconds, wall, seed, period_us);
    std::printf("soak: %llu burst reads, %llu wrong; %llu value lines, %llu wrong, %llu torn; end: %s\n",
                static_cast<unsigned long long>(bursts), static_cast<unsigned long long>(wrong_bursts),
                static_cast<unsigned long long>(lines), static_cast<unsigned long long>(wrong_lines),
                static_cast<unsigned long long>(torn), stop.reason == board::StopReason::EndOfTime ? "end of time" : stop.message.c_str());
    const bool ok = stop.reason == board::StopReason::EndOfTime && bursts > 0 && lines > 0 && wrong_bursts == 0 &&
                    wrong_lines == 0 && torn == 0;
    return ok ? 0 : 1;
}
