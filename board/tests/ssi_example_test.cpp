// SSI0 as firmware drives it at register level (examples/ssi_flash.c): the
// serial flash of the board's description answers its identity, takes a page
// program and reads it back, loopback returns what was sent, and the frames
// in the VCD go at the bit rate the clock and the prescalers give, decoded
// by sigrok's SPI decoder.
#include <map>

#include "devices/spi_flash.hpp"
#include "harness.hpp"

namespace systest {
namespace {

std::vector<std::uint8_t> sram_bytes(board::Board& b, const std::string& name, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    EXPECT_TRUE(b.memory().peek(symbol(b, name), out.data(), n));
    return out;
}

board::BoardOptions ssi_example() {
    board::BoardOptions o;
    o.image = std::string(EXAMPLES_DIR) + "/ssi_flash.elf";
    return o;
}

TEST(SsiExample, TheFlashAnswersItsIdentityAndKeepsAProgrammedPage) {
    board::Board b(ssi_example());
    b.run_for(seconds(0.002));
    ASSERT_EQ(sram_bytes(b, "done", 1)[0], 1u);
    EXPECT_EQ(sram_bytes(b, "id", 4), (std::vector<std::uint8_t>{0xFF, 0xEF, 0x40, 0x10}));
    EXPECT_EQ(sram_bytes(b, "readback", 7), (std::vector<std::uint8_t>{'n', 'o', 'r', 'v', 'a', 'l', 'e'}));
    EXPECT_EQ(sram_bytes(b, "looped", 2), (std::vector<std::uint8_t>{0xA5, 0x5A}));
    auto* flash = dynamic_cast<board::SpiFlash*>(b.ssi(0).device());
    ASSERT_NE(flash, nullptr);
    EXPECT_EQ(std::string(flash->contents().begin() + 0x10, flash->contents().begin() + 0x17), "norvale");
    EXPECT_EQ(flash->contents()[0x17], 0xFF);
    // 4 + 1 + 11 + 11 frames to the flash, 2 in loopback.
    EXPECT_EQ(b.ssi(0).frames(), 29u);
    EXPECT_EQ(b.ssi(0).lost_words(), 0u);
    EXPECT_TRUE(b.ssi(0).violations().empty()) << b.ssi(0).violations().front();
    // 16 MHz / (4 x (1 + 3)): a microsecond a bit.
    EXPECT_EQ(b.ssi(0).bit_time_ps(), kUs);
}

// The VCD's SSI0 wires: (time in ns, level) per wire.
std::map<std::string, std::vector<std::pair<std::uint64_t, bool>>> ssi_waves(const std::string& path) {
    std::ifstream in(path);
    std::map<std::string, std::string> names;
    std::map<std::string, std::vector<std::pair<std::uint64_t, bool>>> waves;
    std::string line, scope;
    std::uint64_t now = 0;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        std::string kw;
        ss >> kw;
        if (kw == "$scope") {
            std::string type;
            ss >> type >> scope;
        } else if (kw == "$var") {
            std::string type, width, id, name;
            ss >> type >> width >> id >> name;
            if (scope == "ssi0" && name.starts_with("ssi0")) names[id] = name.substr(4);
        } else if (!line.empty() && line[0] == '#') {
            now = std::stoull(line.substr(1));
        } else if (!line.empty() && (line[0] == '0' || line[0] == '1')) {
            const auto it = names.find(line.substr(1));
            if (it != names.end()) waves[it->second].emplace_back(now, line[0] == '1');
        }
    }
    return waves;
}

TEST(SsiExample, FramesGoAtTheBitRateOfTheClockAndSigrokDecodesThem) {
    TempDir dir;
    const std::string vcd = dir.file("ssi.vcd");
    const auto r = run_sim({"--seconds", "0.002", "--vcd", vcd, "--vcd-ssi", std::string(EXAMPLES_DIR) + "/ssi_flash.elf"},
                           dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto waves = ssi_waves(vcd);
    for (const char* w : {"clk", "fss", "rx", "tx"}) ASSERT_TRUE(waves.count(w)) << "no wire ssi0." << w;

    // Within a frame the clock changes every half bit: 8 system clocks of
    // 62.5 ns; each transaction is FSS low with 16 edges a byte.
    const auto& clk = waves.at("clk");
    const auto& fss = waves.at("fss");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> selected;  // FSS low .. high
    for (std::size_t i = 0; i < fss.size(); ++i)
        if (!fss[i].second && i + 1 < fss.size()) selected.emplace_back(fss[i].first, fss[i + 1].first);
    ASSERT_EQ(selected.size(), 4u);  // identity, write enable, program, read (loopback stays inside)
    const std::size_t bytes[] = {4, 1, 11, 11};
    for (std::size_t t = 0; t < selected.size(); ++t) {
        SCOPED_TRACE(t);
        std::vector<std::uint64_t> edges;
        for (const auto& [when, level] : clk)
            if (when > selected[t].first && when < selected[t].second) edges.push_back(when);
        ASSERT_EQ(edges.size(), 16 * bytes[t]);
        EXPECT_EQ(edges.front() - selected[t].first, 500u);  // half a bit after FSS falls
        for (std::size_t i = 1; i < edges.size(); ++i) EXPECT_EQ(edges[i] - edges[i - 1], 500u) << i;
        EXPECT_EQ(selected[t].second - edges.back(), 500u);  // FSS rises half a bit after the last edge
    }

    if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sigrok-cli (scripts/setup.sh installs it)";
    const std::string out = dir.file("spi.txt"), err = dir.file("spi.err");
    const std::string cmd = "sigrok-cli -I vcd:downsample=10 -i " + quote(vcd) +
                            " -P spi:clk=ssi0clk:mosi=ssi0tx:miso=ssi0rx:cs=ssi0fss:cpol=1:cpha=1 -A spi=mosi-transfer:miso-transfer >" +
                            quote(out) + " 2>" + quote(err);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd << "\n" << read_file(err);
    std::vector<std::string> lines;
    std::istringstream in(read_file(out));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Each transaction as the flash saw it (MOSI) and answered (MISO). The
    // decoder ends a transfer at a sample after FSS rises, which the file
    // does not have after the last one.
    const std::vector<std::string> expected{"spi-1: FF EF 40 10", "spi-1: 9F 00 00 00", "spi-1: FF", "spi-1: 06",
                                            "spi-1: FF FF FF FF FF FF FF FF FF FF FF",
                                            "spi-1: 02 00 00 10 6E 6F 72 76 61 6C 65",
                                            "spi-1: FF FF FF FF 6E 6F 72 76 61 6C 65",
                                            "spi-1: 03 00 00 10 00 00 00 00 00 00 00"};
    ASSERT_GE(lines.size(), expected.size() - 2);
    ASSERT_LE(lines.size(), expected.size());
    EXPECT_EQ(lines, std::vector<std::string>(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(lines.size())));
}

}  // namespace
}  // namespace systest
