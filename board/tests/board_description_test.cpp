// The board around the microcontroller as a description: the devices on its
// buses are lines of a table, so a board with a second device, or with its
// sensor at another address, is another table, and the firmware sees the
// bus as that table wires it.
#include "harness.hpp"

#include <nlohmann/json.hpp>

#include "platform.hpp"
#include "snapshot/state_file.hpp"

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

// ---- the boards --board names ---------------------------------------------------

nlohmann::json comparable(nlohmann::json j) {
    for (const char* k : {"wall_seconds", "speed"}) j.erase(k);
    if (j.contains("console")) j["console"].erase("target");
    return j;
}

TEST(BoardDescription, TheTwinAltimeterBoardRunsAndShowsItsDevicesAndLedsInEveryOutput) {
    TempDir dir;
    auto run = [&](const std::string& board, const std::string& p) {
        return run_sim({"--board", board, "--seconds", "0.6", "--summary", dir.file(p + ".json"), "--vcd",
                        dir.file(p + ".vcd"), "--trace-led", dir.file(p + ".led"), "--report", dir.file(p + ".html"),
                        "--serial", "file:" + dir.file(p + ".con"), NORVALE_ELF},
                       dir);
    };
    const auto eval = run("evaluation", "e");
    ASSERT_EQ(eval.exit_code, 0) << eval.err;
    const auto twin = run("twin-altimeter", "t");
    ASSERT_EQ(twin.exit_code, 0) << twin.err;
    auto e = comparable(nlohmann::json::parse(read_file(dir.file("e.json"))));
    auto t = comparable(nlohmann::json::parse(read_file(dir.file("t.json"))));
    // The evaluation board's summary names no board; the twin's says which.
    EXPECT_FALSE(e.contains("board"));
    EXPECT_EQ(t.at("board"), "twin-altimeter");
    // The firmware reads the altimeter at 0x60 on both: the same console,
    // passes, end line figures; the second altimeter, never addressed, has
    // its own entry and took no sample.
    EXPECT_EQ(read_file(dir.file("t.con")), read_file(dir.file("e.con")));
    EXPECT_GT(t.at("passes").get<unsigned>(), 10u);
    ASSERT_TRUE(t.contains("sensor2"));
    EXPECT_EQ(t.at("sensor2").at("samples"), 0);
    EXPECT_FALSE(e.contains("sensor2"));
    t.erase("board");
    t.erase("sensor2");
    e.erase("image");
    t.erase("image");
    EXPECT_EQ(t, e);
    EXPECT_EQ(twin.end.substr(twin.end.find("; ")), eval.end.substr(eval.end.find("; ")));
    // The fourth LED: a wire of its own in the VCD's led scope (the status
    // LED first, then the others in the description's order), a lane in the
    // report.
    const auto led_wires = [](const std::string& vcd) {
        std::vector<std::string> wires;
        std::istringstream in(vcd.substr(0, vcd.find("$enddefinitions")));
        bool in_scope = false;
        for (std::string line; std::getline(in, line);) {
            if (line == "$scope module led $end") in_scope = true;
            else if (in_scope && line.rfind("$upscope", 0) == 0) break;
            else if (in_scope) {
                std::istringstream words(line);
                std::string var, kind, width, id, name;
                words >> var >> kind >> width >> id >> name;
                wires.push_back(name);
            }
        }
        return wires;
    };
    EXPECT_EQ(led_wires(read_file(dir.file("e.vcd"))), (std::vector<std::string>{"pf2", "pf1", "pf3"}));
    EXPECT_EQ(led_wires(read_file(dir.file("t.vcd"))), (std::vector<std::string>{"pf2", "pf1", "pf3", "pb5"}));
    EXPECT_NE(read_file(dir.file("t.html")).find("amber LED"), std::string::npos);
    EXPECT_EQ(read_file(dir.file("e.html")).find("amber LED"), std::string::npos);
    // The status LED's trace is the evaluation board's.
    EXPECT_EQ(read_file(dir.file("t.led")), read_file(dir.file("e.led")));
}

TEST(BoardDescription, TheTwinBoardsSecondAltimeterAnswersAt0x61) {
    // The bus as a controller drives it: the identity register of the device
    // at each address, on a board fresh from power-up.
    auto identity = [](const board::BoardWiring* wiring, std::uint8_t addr7) -> std::optional<std::uint8_t> {
        board::BoardOptions opt = options();
        opt.wiring = wiring;
        board::Board b(std::move(opt));
        board::I2cBus& bus = b.i2c_bus();
        constexpr Picos kPeriod = 10 * kUs;
        Picos t = b.clock().now();
        t = bus.start(t, kPeriod).end;
        const board::BusOutcome a = bus.address(t, kPeriod, static_cast<std::uint8_t>(addr7 << 1));
        if (!a.ack) return std::nullopt;
        t = bus.write(a.end, kPeriod, board::Altimeter::kWhoAmI).end;
        t = bus.start(t, kPeriod).end;
        t = bus.address(t, kPeriod, static_cast<std::uint8_t>(addr7 << 1 | 1)).end;
        const board::BusOutcome r = bus.read(t, kPeriod, false);
        (void)bus.stop(r.end, kPeriod);
        return r.byte;
    };
    const board::BoardWiring* twin = board::find_board("twin-altimeter");
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(identity(twin, 0x60), board::Altimeter::kIdentity);
    EXPECT_EQ(identity(twin, 0x61), board::Altimeter::kIdentity);
    EXPECT_EQ(identity(twin, 0x62), std::nullopt);
    EXPECT_EQ(identity(nullptr, 0x60), board::Altimeter::kIdentity);
    EXPECT_EQ(identity(nullptr, 0x61), std::nullopt);
}

TEST(BoardDescription, BoardNamesAreListedAndAnUnknownOneIsRefused) {
    TempDir dir;
    // Listed without an image.
    const auto list = run_sim({"--board", "list"}, dir);
    EXPECT_EQ(list.exit_code, 0) << list.err;
    for (const board::BoardWiring* w : board::known_boards()) {
        EXPECT_NE(list.out.find(std::string(w->name)), std::string::npos) << w->name;
        EXPECT_NE(list.out.find(std::string(w->description.substr(0, 20))), std::string::npos) << w->name;
    }
    EXPECT_NE(list.out.find("evaluation (default)"), std::string::npos) << list.out;
    const struct {
        const char* name;
        const char* says;
    } cases[] = {
        {"nosuch", "--board \"nosuch\": no such board; the boards are evaluation, twin-altimeter (see --help)"},
        {"evaluaton", "--board \"evaluaton\": no such board; the boards are evaluation, twin-altimeter (did you mean "
                      "evaluation?) (see --help)"},
        {"", "--board \"\": no such board; the boards are evaluation, twin-altimeter (see --help)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_sim({"--board", c.name, "--seconds", "0.1", NORVALE_ELF}, dir);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, std::string("norvale-sim: ") + c.says + "\n");
        EXPECT_TRUE(r.out.empty());
    }
}

TEST(BoardDescription, AScenarioPressesTheButtonsOfTheBoardItRunsOn) {
    TempDir dir;
    write_file(dir.file("sw2.json"), R"({"buttons": [{"button": "SW2", "press": [0.1, 0.2]}]})");
    const auto eval = run_sim({"--scenario", dir.file("sw2.json"), "--seconds", "0.3", "--quiet", NORVALE_ELF}, dir);
    EXPECT_EQ(eval.exit_code, 0) << eval.err;
    const auto twin = run_sim({"--board", "twin-altimeter", "--scenario", dir.file("sw2.json"), "--seconds", "0.3",
                               "--quiet", NORVALE_ELF},
                              dir);
    EXPECT_EQ(twin.exit_code, 4);
    EXPECT_EQ(twin.err, "norvale-sim: " + dir.file("sw2.json") +
                            ": buttons[0].button: \"SW2\" is not a button of the board (SW1)\n");
}

TEST(BoardDescription, AStateOfABoardWithFourLedsGoesOnAlikeAndOnlyOnThatBoard) {
    TempDir dir;
    const std::string state = dir.file("twin.state");
    auto run = [&](std::vector<std::string> a, const std::string& p) {
        for (const std::string& x : {std::string("--seconds"), std::string("1.2"), std::string("--summary"),
                                     dir.file(p + ".json"), std::string("--trace-led"), dir.file(p + ".led"),
                                     std::string("--serial"), "file:" + dir.file(p + ".con"), std::string("--quiet"),
                                     std::string(NORVALE_ELF)})
            a.push_back(x);
        return run_sim(a, dir);
    };
    const auto whole = run({"--board", "twin-altimeter", "--save-state", state, "--at", "0.61"}, "a");
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    const auto rest = run({"--board", "twin-altimeter", "--load-state", state}, "b");
    ASSERT_EQ(rest.exit_code, 0) << rest.err;
    EXPECT_EQ(comparable(nlohmann::json::parse(read_file(dir.file("b.json")))),
              comparable(nlohmann::json::parse(read_file(dir.file("a.json")))));
    const std::string con_a = read_file(dir.file("a.con")), con_b = read_file(dir.file("b.con"));
    ASSERT_GT(con_b.size(), 100u);
    ASSERT_LT(con_b.size(), con_a.size());
    EXPECT_EQ(con_a.substr(con_a.size() - con_b.size()), con_b);
    // The LED trace after its header: the flashes after the saved time, none twice.
    const std::string led_a = read_file(dir.file("a.led")), led_b = read_file(dir.file("b.led"));
    const std::string body_b = led_b.substr(led_b.find('\n') + 1);
    ASSERT_GT(count_lines(body_b), 2u);
    EXPECT_EQ(led_a.substr(led_a.size() - body_b.size()), body_b);

    // On the evaluation board (three LEDs, one altimeter) the state is refused.
    const auto other = run({"--load-state", state}, "c");
    EXPECT_EQ(other.exit_code, 12);
    EXPECT_NE(other.err.find("the state was saved on the board \"twin-altimeter\", this run's is \"evaluation\" (give "
                             "the same --board)"),
              std::string::npos)
        << other.err;

    // In process: the twin board's four LED levels go with its state.
    board::BoardOptions opt = options();
    opt.wiring = board::find_board("twin-altimeter");
    ASSERT_NE(opt.wiring, nullptr);
    board::Board b(opt);
    b.run_until(seconds(0.3));
    ASSERT_EQ(b.wiring().leds.size(), 4u);
    const bool blue = b.led("blue");
    EXPECT_FALSE(b.led("amber"));
    const auto saved = board::save_state(b, 1);
    board::Board c(opt);
    board::load_state(c, saved, 1);
    EXPECT_EQ(c.led("blue"), blue);
    EXPECT_EQ(board::save_state(c, 1), saved);
}

}  // namespace
}  // namespace systest
