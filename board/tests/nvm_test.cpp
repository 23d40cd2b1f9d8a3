// --nvm FILE: the EEPROM and the flash pages the firmware programs kept
// across runs (an EEPROM boot counter and a flash log written the usual way),
// a foreign or damaged file refused with its name and left as it was.
#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace systest {
namespace {

std::uint32_t word_at(const std::string& hex, std::size_t n) {
    std::uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = v << 8 | static_cast<std::uint32_t>(std::stoul(hex.substr(8 * n + 2 * b, 2), nullptr, 16));
    return v;
}

TEST(Nvm, TheEepromCounterAndTheFlashLogSurviveRuns) {
    TempDir dir;
    const std::string nvm = dir.file("board.nvm");
    const std::string image = std::string(EXAMPLES_DIR) + "/nvm_counter.elf";
    for (std::uint32_t run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        const auto r = run_sim({"--seconds", "0.01", "--nvm", nvm, image}, dir);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto j = nlohmann::json::parse(read_file(nvm));
        EXPECT_EQ(j.at("format"), "norvale-nvm");
        const std::string eeprom = j.at("eeprom");
        EXPECT_EQ(word_at(eeprom, 0), run);
        EXPECT_EQ(word_at(eeprom, 1), 0xFFFFFFFFu);
        ASSERT_EQ(j.at("flash_pages").size(), 1u);
        EXPECT_EQ(j["flash_pages"][0].at("address"), 0x3F000);
        const std::string page = j["flash_pages"][0].at("data");
        for (std::uint32_t n = 0; n < run; ++n) EXPECT_EQ(word_at(page, n), n + 1);
        EXPECT_EQ(word_at(page, run), 0xFFFFFFFFu);
    }
    // Without --nvm the memories start erased again: nothing written.
    EXPECT_EQ(run_sim({"--seconds", "0.01", image}, dir).exit_code, 0);
}

// The hibernation block's words and counter go on from run to run: the
// second run finds the first one's marker and counts a second wake.
TEST(Nvm, TheBatteryBackedWordsAndTheCounterSurviveRuns) {
    TempDir dir;
    const std::string nvm = dir.file("board.nvm");
    const std::string image = std::string(EXAMPLES_DIR) + "/rtc_wake.elf";
    ASSERT_EQ(run_sim({"--seconds", "1.5", "--nvm", nvm, image}, dir).exit_code, 0);
    auto j = nlohmann::json::parse(read_file(nvm));
    EXPECT_EQ(j.at("hibernation").at("data")[0], 0x48494221u);
    EXPECT_EQ(j["hibernation"]["data"][1], 1u);
    const auto ticks = j["hibernation"].at("ticks").get<std::uint64_t>();
    EXPECT_GT(ticks, 32768u * 14 / 10);  // about 1.5 s of the 32.768 kHz clock
    EXPECT_LT(ticks, 32768u * 15 / 10);
    ASSERT_EQ(run_sim({"--seconds", "0.01", "--nvm", nvm, image}, dir).exit_code, 0);
    j = nlohmann::json::parse(read_file(nvm));
    EXPECT_EQ(j["hibernation"]["data"][1], 2u);
    EXPECT_GT(j["hibernation"]["ticks"].get<std::uint64_t>(), ticks);
}

TEST(Nvm, AForeignOrDamagedFileIsRefusedAndLeftAsItWas) {
    TempDir dir;
    const std::string image = std::string(EXAMPLES_DIR) + "/nvm_counter.elf";
    const std::string cases[] = {
        "not json at all",
        R"({"format": "something-else", "version": 1})",
        R"({"format": "norvale-nvm", "version": 2, "eeprom": "", "flash_pages": []})",
        R"({"format": "norvale-nvm", "version": 1, "eeprom": "00ff", "flash_pages": []})",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        const std::string nvm = dir.file("bad.nvm");
        write_file(nvm, text);
        const auto r = run_sim({"--seconds", "0.01", "--nvm", nvm, image}, dir);
        EXPECT_EQ(r.exit_code, 12);
        EXPECT_NE(r.err.find(nvm + ": not a norvale non-volatile memory file"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(nvm), text);
    }
}

}  // namespace
}  // namespace systest
