// The waveforms the board writes, decoded as a logic analyser's protocol
// decoders would (our own, and sigrok's through sigrok-cli on the file the
// command line wrote): UART0's TX line at 115200 8N1 must carry exactly the
// console's bytes, and SCL/SDA exactly the bus traffic, with the LED wire
// following the pin.
#include <map>

#include "harness.hpp"

namespace systest {
namespace {

struct Wave {
    std::vector<std::pair<std::uint64_t, bool>> changes;  // (time in ns, level), first at 0
    [[nodiscard]] bool at(std::uint64_t t) const {
        bool level = changes.front().second;
        for (const auto& [when, l] : changes) {
            if (when > t) break;
            level = l;
        }
        return level;
    }
};

// Reads a VCD file of one-bit wires: name within the top scope, its inner
// scopes joined by '.' ("i2c1.scl"), -> its changes.
std::map<std::string, Wave> read_vcd(const std::string& path) {
    std::ifstream in(path);
    std::map<std::string, std::string> names;  // id -> name
    std::map<std::string, Wave> waves;
    std::vector<std::string> scopes;
    std::string line;
    std::uint64_t now = 0;
    while (std::getline(in, line)) {
        if (line.rfind("$scope", 0) == 0) {
            std::istringstream ss(line);
            std::string kw, type, name;
            ss >> kw >> type >> name;
            scopes.push_back(name);
        } else if (line.rfind("$upscope", 0) == 0) {
            if (!scopes.empty()) scopes.pop_back();
        } else if (line.rfind("$var", 0) == 0) {
            std::istringstream ss(line);
            std::string var, type, width, id, name;
            ss >> var >> type >> width >> id >> name;
            std::string full;
            for (std::size_t i = 1; i < scopes.size(); ++i) full += scopes[i] + ".";
            EXPECT_EQ(name.find('.'), std::string::npos) << "a plain name within its scope: " << name;
            names[id] = full + name;
        } else if (!line.empty() && line[0] == '#') {
            now = std::stoull(line.substr(1));
        } else if (!line.empty() && (line[0] == '0' || line[0] == '1')) {
            const auto it = names.find(line.substr(1));
            if (it != names.end()) waves[it->second].changes.emplace_back(now, line[0] == '1');
        }
    }
    return waves;
}

// 8N1 frames: a falling edge starts a frame; bits sampled mid-bit.
std::string decode_uart(const Wave& tx, double bit_ns) {
    std::string bytes;
    bool prev = true;
    std::uint64_t busy_until = 0;
    for (const auto& [t, level] : tx.changes) {
        if (t >= busy_until && prev && !level) {
            unsigned byte = 0;
            for (int i = 0; i < 8; ++i) {
                if (tx.at(t + static_cast<std::uint64_t>((1.5 + i) * bit_ns))) byte |= 1u << i;
            }
            EXPECT_TRUE(tx.at(t + static_cast<std::uint64_t>(9.5 * bit_ns))) << "stop bit at " << t;
            bytes.push_back(static_cast<char>(byte));
            busy_until = t + static_cast<std::uint64_t>(9.6 * bit_ns);
        }
        prev = level;
    }
    return bytes;
}

// I2C: START/STOP from SDA edges while SCL is high, bits on SCL's rising edges.
std::vector<std::string> decode_i2c(const Wave& scl, const Wave& sda) {
    std::vector<std::pair<std::uint64_t, int>> edges;  // 0 scl rise, 1 sda fall, 2 sda rise
    bool s = true;
    for (const auto& [t, l] : scl.changes) {
        if (l && !s) edges.emplace_back(t, 0);
        s = l;
    }
    bool d = true;
    for (const auto& [t, l] : sda.changes) {
        if (l != d) edges.emplace_back(t, l ? 2 : 1);
        d = l;
    }
    std::stable_sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    unsigned bits = 0, value = 0;
    bool in_transfer = false;
    for (const auto& [t, kind] : edges) {
        if (kind != 0 && scl.at(t)) {
            if (kind == 1) {
                out.push_back(in_transfer ? "Sr" : "S");
                in_transfer = true;
            } else {
                out.push_back("P");
                in_transfer = false;
            }
            bits = value = 0;
        } else if (kind == 0 && in_transfer) {
            const bool bit = sda.at(t);
            if (bits < 8) {
                value = (value << 1) | (bit ? 1u : 0u);
                ++bits;
            } else {
                char buf[8];
                std::snprintf(buf, sizeof buf, "%02X%c", value, bit ? '-' : '+');
                out.emplace_back(buf);
                bits = value = 0;
            }
        }
    }
    return out;
}

TEST(Waveform, DecodesToTheConsoleAndTheBusTraffic) {
    TempDir dir;
    const std::string vcd = dir.file("run.vcd");
    std::string console;
    std::vector<std::string> traffic;
    std::vector<std::pair<Picos, bool>> led;
    {
        auto opt = sample_options({0xFF, 0xF6, 0x40, 0x17, 0x40});
        opt.vcd = vcd;
        board::Board b(opt);
        ASSERT_EQ(b.run_for(seconds(0.3)).reason, board::StopReason::EndOfTime);
        // Only what is complete by the end of the run is compared.
        const Picos end = b.clock().now() - 2 * kMs;
        for (char c : b.console()) console.push_back(c);
        for (const auto& e : b.i2c_bus().events()) {
            if (e.end > end) break;
            switch (e.kind) {
            case BusEvent::Start: traffic.emplace_back("S"); break;
            case BusEvent::RepeatedStart: traffic.emplace_back("Sr"); break;
            case BusEvent::Stop: traffic.emplace_back("P"); break;
            case BusEvent::Address:
            case BusEvent::Data: {
                char buf[8];
                std::snprintf(buf, sizeof buf, "%02X%c", e.byte, e.ack ? '+' : '-');
                traffic.emplace_back(buf);
                break;
            }
            default: break;
            }
        }
        led = b.led_changes();
    }
    const auto waves = read_vcd(vcd);
    for (const char* w : {"uart0.tx", "i2c1.scl", "i2c1.sda", "led.pf2"}) {
        ASSERT_TRUE(waves.count(w)) << "no wire " << w;
    }

    // The waveform draws a frame when it starts, the console gets its byte
    // when it ends: the wire may be one byte ahead at the end of the run.
    const std::string on_wire = decode_uart(waves.at("uart0.tx"), 8687.5);
    ASSERT_GE(on_wire.size(), 1000u);
    EXPECT_TRUE(on_wire.size() == console.size() || on_wire.size() == console.size() + 1)
        << on_wire.size() << " bytes on the wire, " << console.size() << " on the console";
    const std::size_t n = std::min(on_wire.size(), console.size());
    const auto diff = std::mismatch(on_wire.begin(), on_wire.begin() + static_cast<std::ptrdiff_t>(n), console.begin()).first -
                      on_wire.begin();
    EXPECT_EQ(static_cast<std::size_t>(diff), n) << "TX line and console differ at byte " << diff;

    ASSERT_GE(traffic.size(), 50u);
    const auto decoded = decode_i2c(waves.at("i2c1.scl"), waves.at("i2c1.sda"));
    ASSERT_GE(decoded.size(), traffic.size());
    EXPECT_EQ(std::vector<std::string>(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(traffic.size())),
              traffic);

    // The LED wire has the pin's changes, to the nanosecond.
    const auto& led_wave = waves.at("led.pf2");
    std::size_t matched = 0;
    for (const auto& [t, level] : led) {
        if (t / 1000 > led_wave.changes.back().first) break;
        EXPECT_EQ(led_wave.at(t / 1000), level) << "LED at " << t;
        ++matched;
    }
    EXPECT_GE(matched, 1u);
}

// sigrok-cli's decoder `decoder` (with its options) on the VCD file: the
// lines of its annotations, "i2c-1: Address write: 60" and the like.
std::vector<std::string> sigrok_decode(const TempDir& dir, const std::string& vcd, const std::string& decoder,
                                       const std::string& annotations) {
    // 10 ns samples (the file's are 1 ns): plenty for 115200 baud and 100 kHz.
    const std::string out = dir.file(annotations + ".txt"), err = dir.file(annotations + ".err");
    const std::string cmd = "sigrok-cli -I vcd:downsample=10 -i " + quote(vcd) + " -P " + quote(decoder) + " -A " +
                            quote(annotations) + " >" + quote(out) + " 2>" + quote(err);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd << "\n" << read_file(err);
    std::vector<std::string> lines;
    std::istringstream in(read_file(out));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What a logic analyser shows of the run's VCD file is what the run sent:
// sigrok's UART decoder reads the console's bytes off the TX wire, its I2C
// decoder the bus trace's transactions off SCL and SDA.
TEST(Waveform, SigrokDecodesTheConsoleAndTheBusTrafficFromTheVcdFile) {
    if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no sigrok-cli (scripts/setup.sh installs it)";
    }
    TempDir dir;
    const std::string vcd = dir.file("run.vcd"), bus = dir.file("bus.txt");
    const auto r = run_sim({"--seconds", "0.3", "--vcd", vcd, "--trace-bus", bus, NORVALE_ELF}, dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // "uart-1: 74" a byte, in hex.
    std::string on_wire;
    for (const auto& line : sigrok_decode(dir, vcd, "uart:rx=tx:baudrate=115200", "uart=rx-data")) {
        ASSERT_EQ(line.rfind("uart-1: ", 0), 0u) << line;
        on_wire.push_back(static_cast<char>(std::stoul(line.substr(8), nullptr, 16)));
    }
    ASSERT_GE(r.out.size(), 1000u);
    // The wire may be one frame ahead of the console at the end of the run.
    EXPECT_TRUE(on_wire.size() == r.out.size() || on_wire.size() == r.out.size() + 1)
        << on_wire.size() << " bytes on the wire, " << r.out.size() << " on the console";
    EXPECT_EQ(on_wire.substr(0, r.out.size()), r.out);

    // Both sides as "S", "Sr", "P", "W60+", "R60+", "0C+", "A6-" (the
    // decoder's "Read" and "Write" before an address say it again).
    std::vector<std::string> decoded;
    for (const auto& line : sigrok_decode(dir, vcd, "i2c:scl=scl:sda=sda",
                                          "i2c=start:repeat-start:stop:ack:nack:address-read:address-write:"
                                          "data-read:data-write")) {
        const std::string a = line.substr(line.find(": ") + 2);
        if (a == "Start") decoded.emplace_back("S");
        else if (a == "Start repeat") decoded.emplace_back("Sr");
        else if (a == "Stop") decoded.emplace_back("P");
        else if (a == "ACK" || a == "NACK") {
            ASSERT_FALSE(decoded.empty()) << line;
            decoded.back() += a == "ACK" ? "+" : "-";
        } else if (a.starts_with("Address write: ")) decoded.push_back("W" + a.substr(15));
        else if (a.starts_with("Address read: ")) decoded.push_back("R" + a.substr(14));
        else if (a.starts_with("Data write: ")) decoded.push_back(a.substr(12));
        else if (a.starts_with("Data read: ")) decoded.push_back(a.substr(11));
        else if (a != "Read" && a != "Write") ADD_FAILURE() << "unexpected annotation: " << line;
    }
    // "0.004221117 ADDR 0x60 W ACK (0xC0)", "0.004311117 DATA 0x0C ACK", "0.004401997 RESTART".
    std::vector<std::string> traced;
    std::istringstream trace(read_file(bus));
    for (std::string line; std::getline(trace, line);) {
        std::istringstream words(line);
        std::string time, kind, byte, dir_or_ack, ack;
        words >> time >> kind >> byte >> dir_or_ack >> ack;
        if (kind == "START") traced.emplace_back("S");
        else if (kind == "RESTART") traced.emplace_back("Sr");
        else if (kind == "STOP") traced.emplace_back("P");
        else if (kind == "ADDR") traced.push_back(dir_or_ack + byte.substr(2) + (ack == "ACK" ? "+" : "-"));
        else if (kind == "DATA") traced.push_back(byte.substr(2) + (dir_or_ack == "ACK" ? "+" : "-"));
        else ADD_FAILURE() << "unexpected bus trace line: " << line;
    }
    ASSERT_GE(traced.size(), 500u);
    // The same transactions, but for one the end of the run may have cut.
    const std::size_t n = std::min(decoded.size(), traced.size());
    EXPECT_GE(n + 8, traced.size());
    EXPECT_EQ(std::vector<std::string>(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(n)),
              std::vector<std::string>(traced.begin(), traced.begin() + static_cast<std::ptrdiff_t>(n)));
}

}  // namespace
}  // namespace systest
