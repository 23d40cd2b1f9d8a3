// The board around the microcontroller as a description: the devices on its
// buses are lines of a table, so a board with a second device, or with its
// sensor at another address, is another table, and the firmware sees the
// bus as that table wires it.
#include "harness.hpp"

namespace systest {
namespace {

template <class Model>
std::unique_ptr<board::BusDevice> make_device(board::Clock& clock, const board::Scenario& scenario) {
    return std::make_unique<Model>(clock, scenario);
}

// The evaluation board with other bus devices.
struct Described {
    std::vector<board::BusDeviceLine> lines;
    board::BoardWiring wiring;
    explicit Described(std::vector<board::BusDeviceLine> l) : lines(std::move(l)), wiring(board::board_wiring()) {
        wiring.bus_devices = lines;
    }
};

nlohmann::json run_summary(const board::BoardWiring* wiring, std::string* console = nullptr) {
    board::BoardOptions opt = options();
    opt.wiring = wiring;
    board::Board b(std::move(opt));
    const board::StopInfo stop = b.run_for(seconds(0.5));
    EXPECT_EQ(stop.reason, board::StopReason::EndOfTime);
    if (console != nullptr) *console = b.console();
    return b.summary(0, stop);
}

TEST(BoardDescription, ASecondDeviceIsALineAndTheFirmwareSeesOnlyItsOwn) {
    std::string plain_console, two_console;
    const nlohmann::json plain = run_summary(nullptr, &plain_console);
    Described two({{"sensor", "i2c1", 0x60, &make_device<board::Altimeter>},
                   {"spare", "i2c1", 0x61, &make_device<board::Altimeter>}});
    const nlohmann::json j = run_summary(&two.wiring, &two_console);
    // The firmware talks to 0x60 alone: its console and the sensor's figures
    // are the evaluation board's; the second device, never addressed, stays
    // in standby and has its own entry.
    EXPECT_EQ(two_console, plain_console);
    EXPECT_EQ(j.at("sensor"), plain.at("sensor"));
    EXPECT_EQ(j.at("bus"), plain.at("bus"));
    ASSERT_TRUE(j.contains("spare"));
    EXPECT_EQ(j.at("spare").at("control1"), 0);
    EXPECT_EQ(j.at("spare").at("samples"), 0);
    EXPECT_GT(j.at("sensor").at("samples").get<unsigned>(), 0u);
}

TEST(BoardDescription, TheSensorMovedToAnotherAddressIsNotFound) {
    std::string plain_console, console;
    (void)run_summary(nullptr, &plain_console);
    Described moved({{"sensor", "i2c1", 0x61, &make_device<board::Altimeter>}});
    const nlohmann::json j = run_summary(&moved.wiring, &console);
    // Nothing answers at 0x60: the address is not acknowledged, the sensor
    // never configured, and what the firmware prints is not its sample.
    EXPECT_GT(j.at("bus").at("address_nacks").get<unsigned>(), 0u);
    EXPECT_EQ(j.at("sensor").at("control1"), 0);
    EXPECT_EQ(j.at("sensor").at("samples"), 0);
    EXPECT_NE(console, plain_console);
}

TEST(BoardDescription, ABoardWithoutAnAltimeterSaysSoWhenAskedForIt) {
    Described none({});
    board::BoardOptions opt = options();
    opt.wiring = &none.wiring;
    board::Board b(std::move(opt));
    EXPECT_THROW((void)b.sensor(), std::out_of_range);
    EXPECT_FALSE(b.summary(0, board::StopInfo{}).contains("sensor"));
}

}  // namespace
}  // namespace systest
