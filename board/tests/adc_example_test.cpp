// The ADC reading example (examples/adc_reading.c): register-level reads of
// AIN0 and the temperature sensor, started by the processor and by a timer,
// with the conversion time measured by the firmware against the system
// clock.
#include "harness.hpp"


namespace systest {
namespace {

TEST(AdcExample, ReadsTheScenarioInputsAtTheirConversionTime) {
    board::BoardOptions opt;
    opt.image = std::string(TEST_IMAGES) + "/adc_reading.elf";
    opt.scenario = board::Scenario::parse(R"({"analog": [{"pin": "PE3", "volts": 1.0}], "die_temperature": 40})",
                                          "test scenario");
    board::Board b(opt);
    const auto stop = b.run_until(seconds(0.05));
    EXPECT_EQ(stop.reason, board::StopReason::EndOfTime) << stop.message;
    const std::string out = b.console();
    const std::string head = "ain0 1241 cycles ";  // 1.0 V x 4096 / 3.3
    ASSERT_EQ(out.rfind(head, 0), 0u) << out;
    // 64 averaged conversions of 1 us at 16 MHz, plus the few clocks of the poll.
    const int cycles = std::stoi(out.substr(head.size()));
    EXPECT_GE(cycles, 64 * 16);
    EXPECT_LE(cycles, 64 * 16 + 40);
    EXPECT_NE(out.find("temp 1779\r\n"), std::string::npos) << out;  // (147.5 - 40) x 4096 / 247.5
    EXPECT_NE(out.find("timer 1241\r\ntimer 1241\r\ntimer 1241\r\ndone\r\n"), std::string::npos) << out;
    EXPECT_TRUE(b.device("adc0").violations().empty());
}

}  // namespace
}  // namespace systest
