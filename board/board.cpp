/*
 * Puts a simulated board together from an image, a wiring and a scenario, runs its core and
 * collects what comes out. The constructor makes the devices in the order of the platform table,
 * maps them into memory, loads the image, creates the core and hooks up the listeners. run_until
 * then drives the core, and device callbacks feed the per-second figures, histories, traces and
 * sinks, from which summary builds its report. Where furthest_ is set, output up to that time
 * counts as already handed out and is held back from traces and sinks.
 */
#include "board.hpp"

#include "devices/flash_ctrl.hpp"
#include "devices/udma.hpp"
#include "per_second.hpp"

#include "core/debug_control.hpp"
#include "core/dwt.hpp"
#include "core/hex.hpp"
#include "core/itm.hpp"
#include "core/store_path.hpp"

#include "elf/load_image.hpp"
#include "snapshot/hash.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace board {
namespace {

// The exceptions the image has a handler of its own for: every exception from
// the supervisor call on whose vector differs from the one most vectors share
// (the image's default handler, an endless loop). Faults are never expected.
std::vector<unsigned> handled_exceptions(std::span<const std::uint8_t> flash) {
    // Reads one entry of the vector table at the start of flash. An entry beyond the end of the
    // flash reads as 0, which the loops below treat as no vector.
    auto vector = [&](unsigned n) {
        std::uint32_t v = 0;
        if (4 * n + 4 <= flash.size()) std::memcpy(&v, flash.data() + 4 * n, 4);
        return v;
    };
    std::map<std::uint32_t, unsigned> uses;
    for (unsigned n = exc::kSvCall; n < Scs::kExceptions; ++n)
        if (vector(n) != 0) ++uses[vector(n)];
    std::uint32_t fallback = 0;
    unsigned most = 0;
    // The strict comparison keeps the first of equally frequent addresses, which is the lowest
    // because the map is sorted.
    for (const auto& [v, c] : uses)
        if (c > most) {
            most = c;
            fallback = v;
        }
    std::vector<unsigned> out;
    // With vectors A, D, D, D, B the fallback is D and the exceptions of A and B are returned.
    // When no address occurs twice there is no shared default, so most < 2 keeps them all.
    for (unsigned n = exc::kSvCall; n < Scs::kExceptions; ++n)
        if (vector(n) != 0 && (vector(n) != fallback || most < 2)) out.push_back(n);
    return out;
}

}  // namespace

// Finds a block by name and checks its model. Both an unknown name and a wrong model end in
// out_of_range, so callers can use the reference without a test.
template <class T>
T& Board::typed(std::string_view name) {
    auto* p = dynamic_cast<T*>(&device(name));
    if (p == nullptr) throw std::out_of_range("block '" + std::string(name) + "' is not of the expected model");
    return *p;
}

// devices_ runs parallel to the platform table, one device for each entry at the same index. The
// check against devices_.size() matters while the constructor is still filling the list and
// already looks devices up.
Device& Board::device(std::string_view name) {
    const auto blocks = platform_blocks();
    for (std::size_t i = 0; i < blocks.size() && i < devices_.size(); ++i)
        if (blocks[i].name == name) return *devices_[i];
    throw std::out_of_range("the board has no device named '" + std::string(name) + "'");
}

Altimeter& Board::sensor() {
    if (sensor_ == nullptr) throw std::out_of_range("the board has no altimeter on its buses");
    return *sensor_;
}

// The port letter may be given in either case: 'F' and 'f' both find gpio_f.
GpioPort& Board::gpio(char port) { return typed<GpioPort>(std::string("gpio_") + static_cast<char>(std::tolower(port))); }
Ssi& Board::ssi(unsigned n) { return typed<Ssi>("ssi" + std::to_string(n)); }
Uart& Board::uart(unsigned n) { return typed<Uart>("uart" + std::to_string(n)); }
GpTimer& Board::timer(unsigned n) { return typed<GpTimer>("timer" + std::to_string(n)); }
I2cMaster& Board::i2c(unsigned n) { return typed<I2cMaster>("i2c" + std::to_string(n)); }

// Creates the bus on first request, so the controller and the devices wired to it get the same one
// whichever asks first.
I2cBus& Board::i2c_bus(unsigned instance) {
    auto& b = buses_[instance];
    if (!b) b = std::make_unique<I2cBus>(clock_);
    return *b;
}

// Later steps depend on earlier ones: the memory map needs the devices, the core needs the loaded
// flash, and the debug blocks need the core. A null wiring selects the default board, and a
// scenario naming an unknown button throws before a device is made.
Board::Board(BoardOptions options)
    : options_(std::move(options)),
      image_(read_image(options_.image)),
      symbols_(image_.path()),
      wiring_(options_.wiring != nullptr ? options_.wiring : &board_wiring()) {
    const BoardWiring& wiring = *wiring_;
    // What the scenario presses is a button of this board.
    for (const Scenario::ButtonPress& p : options_.scenario.buttons) {
        bool known = false;
        std::string listed;
        for (const Button& b : wiring.buttons) {
            known = known || b.name == p.button;
            listed += (listed.empty() ? "" : ", ") + std::string(b.name);
        }
        if (!known)
            throw ScenarioError(options_.scenario.origin + ": buttons: " + quote_for_message(p.button, 60) +
                                " is not a button of the board " + std::string(wiring.name) + " (" +
                                (listed.empty() ? "it has none" : listed) + ")");
    }
    // Must push one device for each table entry, in table order, because lookups go by index. The
    // entry just made can already be found by name, which the two pointers taken here rely on.
    for (const BlockEntry& entry : platform_blocks()) {
        devices_.push_back(entry.model.make(*this, entry));
        if (entry.name == "sysctl") sysctl_ = &typed<SysCtl>(entry.name);
        if (entry.name == "scs") scs_ = &typed<Scs>(entry.name);
    }
    console_uart_ = &typed<Uart>(wiring.console_uart);
    sensor_i2c_ = &typed<I2cMaster>(wiring.sensor_i2c);
    sensor_bus_ = &i2c_bus(platform_block(wiring.sensor_i2c).instance);

    for (const BusDeviceLine& line : wiring.bus_devices) {
        bus_devices_.push_back(line.make(clock_, options_.scenario));
        i2c_bus(platform_block(line.i2c).instance).attach(line.address, *bus_devices_.back());
        // Only the first altimeter among the bus devices becomes the sensor; without one the
        // pointer stays null and sensor() throws.
        if (sensor_ == nullptr) sensor_ = dynamic_cast<Altimeter*>(bus_devices_.back().get());
    }
    for (const SpiAttachment& a : wiring.spi_devices) typed<Ssi>(a.ssi).attach(a.make());
    // The scenario's faults act on the sensor's bus only.
    sensor_bus_->set_faults(options_.scenario.faults);
    sensor_bus_->set_record(options_.keep_history);

    // Needs devices_ filled and sysctl_ set, as it maps the first and passes on the second.
    build_core();
    // A block held in reset by its software-reset bit.
    sysctl_->set_block_reset([this](Gate g) {
        const auto all = platform_blocks();
        // Compares both the register offset and the bit, and does not stop at the first match, so
        // blocks sharing a gate are reset together.
        for (std::size_t i = 0; i < all.size() && i < devices_.size(); ++i)
            if (all[i].gate && all[i].gate->rcgc_offset == g.rcgc_offset && all[i].gate->bit == g.bit) devices_[i]->reset();
    });
    load_image(image_, *memory_);
    // On a Cortex-M the first word of the vector table is the initial stack pointer. It is kept
    // for the stack floor and for the stack use in the summary.
    std::memcpy(&initial_sp_, memory_->flash().data(), 4);
    // Taken after loading and before the firmware runs, so it identifies the image as loaded and
    // not what the firmware later programs.
    image_hash_ = fnv1a64(memory_->flash());
    // Created after the image is loaded because handled_exceptions reads the vectors from flash.
    cpu_ = std::make_unique<Cpu>(clock_, *memory_, *scs_,
                                 CpuConfig{options_.fast_forward, options_.stop_on_fault, handled_exceptions(memory_->flash())});
    cpu_->set_symbolizer([this](std::uint32_t a) { return symbols_.function_at(a); });
    // The flash controller programs the board's flash; the core then drops
    // what it translated of it.
    typed<FlashCtrl>("flash_ctrl").attach(memory_->flash(), [this](std::uint32_t, std::uint32_t) { cpu_->code_changed(); });
    cpu_->set_stack_floor(stack_floor(image_, initial_sp_));
    // Without history, the exception log gets a limit so that it does not grow with the length of
    // the run.
    if (!options_.keep_history) cpu_->set_exception_log_limit(1000);

    if (options_.report_stderr) {
        for (auto& d : devices_) {
            Device* dev = d.get();
            dev->log().set_echo([this, dev](const Violation& v) {
                if (!v.by.empty()) {
                    // Not the firmware's: said with who made the access, outside the cap.
                    std::fprintf(stderr, "norvale-sim: %s %s: %s, by the %s (not the firmware)\n", format_time(v.when).c_str(),
                                 std::string(dev->name()).c_str(), v.what.c_str(), std::string(v.by).c_str());
                    return;
                }
                // Counts on after the cap is reached, so print_unshown_reports can tell how many
                // reports were left out.
                auto& n = echoed_[std::string(dev->name())];
                if (++n > kEchoedReports) return;
                std::fprintf(stderr, "norvale-sim: %s %s: %s\n", format_time(v.when).c_str(), std::string(dev->name()).c_str(),
                             v.what.c_str());
            });
        }
    }

    console_uart_->set_byte_sink([this](std::uint8_t b, Picos when) { on_console_byte(b, when); });
    // The core's debug blocks: DEMCR.TRCENA turns the DWT and the ITM on.
    auto& dcb = typed<DebugControl>("dcb");
    auto& dwt = typed<Dwt>("dwt");
    auto& itm = typed<Itm>("itm");
    dcb.attach_core(*cpu_);
    dwt.attach_core(*cpu_);
    // dwt and itm refer to devices owned by devices_, not to locals, so the listener may keep
    // using them after the constructor returns.
    dcb.add_trace_listener([&dwt, &itm](bool on) {
        dwt.set_trace_enabled(on);
        itm.set_trace_enabled(on);
    });
    // A single dash sends the ITM output to standard output; another non-empty value is a file
    // name.
    if (options_.itm == "-") {
        itm_stdout_ = true;
    } else if (!options_.itm.empty()) {
        itm_file_ = std::make_unique<OutputFile>(options_.itm, "ITM output");
    }
    itm.set_byte_sink([this](unsigned, std::span<const std::uint8_t> payload, Picos when) { on_itm(payload, when); });
    led_level_.assign(wiring.leds.size(), false);
    // -1 marks an LED that has no wire in the waveform file yet.
    led_wire_.assign(wiring.leds.size(), -1);
    for (std::size_t i = 0; i < wiring.leds.size(); ++i) {
        const Led& led = wiring.leds[i];
        if (led.colour == wiring.status_led) status_led_ = i;
        // The port reports changes of its pins to each listener, so every LED filters for its own.
        // The pin number is copied into the listener.
        gpio(led.pin.port).add_pin_listener([this, i, pin = led.pin.pin](unsigned p, bool level, Picos when) {
            if (p == pin) on_led(i, level, when);
        });
    }
    typed<GpTimer>(wiring.tick_timer).add_timeout_listener([this](Picos when) {
        ++second_at(when).ticks;
        if (options_.keep_history) ticks_.push_back(when);
    });
    sensor_bus_->add_listener([this](const BusEvent& ev) { on_bus_event(ev); });

    if (!options_.trace_bus.empty()) bus_trace_ = std::make_unique<BusTrace>(options_.trace_bus, *sensor_bus_);
    // The gate gets the addresses of the clock and furthest_, not their values, so it follows
    // later changes.
    if (bus_trace_) bus_trace_->set_gate({&clock_, &furthest_});
    if (!options_.trace_led.empty()) led_trace_ = std::make_unique<LedTrace>(options_.trace_led);
    // Capturing waves without a file name still needs a writer, so its output goes to /dev/null.
    if (!options_.vcd.empty() || options_.capture_waves) {
        vcd_ = std::make_unique<VcdWriter>(options_.vcd.empty() ? std::string("/dev/null") : options_.vcd);
        vcd_->set_gate({&clock_, &furthest_});
        vcd_->set_window(options_.vcd_from, options_.vcd_until);
        sensor_bus_->attach_wave(*vcd_);
        console_uart_->attach_wave(*vcd_, std::string(wiring.console_uart) + ".tx");
        for (const unsigned n : options_.host_uarts) {
            Uart& u = uart(n);
            // The console UART already has its wave from the line above the loop, so naming it
            // among the host UARTs must not attach it twice.
            if (&u == console_uart_) continue;
            u.attach_wave(*vcd_, std::string(u.name()) + ".tx");
            u.attach_rx_wave(*vcd_, std::string(u.name()) + ".rx");
        }
        itm.attach_wave(*vcd_, "itm.swo");
        if (options_.vcd_ssi)
            for (unsigned n = 0; n < 4; ++n) ssi(n).attach_wave(*vcd_);
        const Led& status = wiring.leds[status_led_];
        // The status LED's wire is added before those of the other LEDs. The name comes from port
        // and pin: port F, pin 3 gives led.pf3.
        led_wire_[status_led_] = vcd_->add_wire("led.p" + std::string(1, static_cast<char>(std::tolower(status.pin.port))) +
                                                    std::to_string(status.pin.pin), false);
        for (std::size_t i = 0; i < wiring.leds.size(); ++i) {
            if (i == status_led_) continue;
            const Led& led = wiring.leds[i];
            led_wire_[i] = vcd_->add_wire("led.p" + std::string(1, static_cast<char>(std::tolower(led.pin.port))) +
                                              std::to_string(led.pin.pin),
                                          false);
        }
    }
    // What the scenario types and presses, in time order (at the same time:
    // typing first, then the buttons in the order given).
    for (std::size_t i = 0; i < options_.scenario.console_input.size(); ++i)
        host_actions_.push_back({options_.scenario.console_input[i].at, HostAction::Type, i});
    for (std::size_t i = 0; i < options_.scenario.buttons.size(); ++i) {
        host_actions_.push_back({options_.scenario.buttons[i].press, HostAction::Press, i});
        host_actions_.push_back({options_.scenario.buttons[i].release, HostAction::Release, i});
    }
    // A stable sort keeps the order of insertion for equal times. An unstable one could put a
    // button before typing at the same moment.
    std::stable_sort(host_actions_.begin(), host_actions_.end(),
                     [](const HostAction& a, const HostAction& b) { return a.at < b.at; });
    // Only the earliest action is scheduled; on_host_action schedules the next one each time it
    // runs.
    if (!host_actions_.empty()) host_event_.at(host_actions_.front().at);
    // Each LED and its resistor hold the undriven pin low.
    for (const Led& led : wiring.leds) gpio(led.pin.port).set_input_level(led.pin.pin, false);
    // Comes last, so the core starts with the devices, listeners and pin levels in place.
    cpu_->reset();
}

// Makes a new memory map over the existing devices. Both the constructor and reset() use it, so it
// must not create devices or depend on the core.
void Board::build_core() {
    memory_ = std::make_unique<MemoryMap>(clock_, *sysctl_);
    const auto blocks = platform_blocks();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const BlockEntry& e = blocks[i];
        if (e.model.absent) {
            std::string name;
            // Drops underscores and raises the letters, so a block called abc_1 is listed as ABC1.
            for (char c : e.name)
                if (c != '_') name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
            memory_->add_absent(e.base, e.size, name);
            continue;
        }
        if (e.ahb_base != 0 && e.gate) {
            // Two apertures, GPIOHBCTL choosing the one that answers.
            memory_->add_device(e.base, e.size, *devices_[i], Gate{e.gate->rcgc_offset, e.gate->bit, Gate::Apb});
            // Both apertures lead to the same device, so a value written through one is seen
            // through the other.
            memory_->add_device(e.ahb_base, e.size, *devices_[i], Gate{e.gate->rcgc_offset, e.gate->bit, Gate::Ahb});
            continue;
        }
        memory_->add_device(e.base, e.size, *devices_[i], e.gate);
    }
    memory_->enable_access_log(options_.record_io);
    // Has to be repeated for each new map; after a reset the controller would otherwise still
    // point at the old one.
    typed<Udma>("udma").attach_memory(memory_.get());
    const auto rom = rom_image_bytes();
    std::memcpy(memory_->rom().data(), rom.data(), std::min(rom.size(), memory_->rom().size()));
}

// Starts the board again with a new core and memory map while the clock runs on and the flash
// keeps its contents. What the old core counted is added to before_reset_ first, because those
// counters vanish with it. A reset the firmware asks for goes through system_reset instead, which
// keeps the core object.
void Board::reset() {
    const Picos now = clock_.now();
    // What the old core counted stays the run's.
    before_reset_.instructions += cpu_->instructions();
    before_reset_.exceptions += cpu_->exception_count();
    for (std::size_t n = 0; n < Scs::kExceptions; ++n) before_reset_.by_number[n] += cpu_->exception_counts()[n];
    before_reset_.fast_forwarded += cpu_->fast_forwarded();
    // Only the earliest fault of the whole run is kept.
    if (!before_reset_.first_fault && cpu_->first_fault()) before_reset_.first_fault = cpu_->first_fault();
    const bool debugger = cpu_->debugger_attached();
    const bool stop = cpu_->stop_pending();
    // A copy, since build_core replaces the memory that holds the flash.
    const std::vector<std::uint8_t> flash(memory_->flash().begin(), memory_->flash().end());
    // The DWT must let go of the core before it is destroyed, and the core goes before the memory
    // map it was built on.
    typed<Dwt>("dwt").detach_core();
    cpu_.reset();
    build_core();
    load_image(image_, *memory_);  // what the image puts in SRAM, as at power-up
    // Loading the image also fills the flash, so the saved contents go back on top; otherwise what
    // the firmware had programmed would be lost.
    std::memcpy(memory_->flash().data(), flash.data(), std::min(flash.size(), memory_->flash().size()));
    for (auto& d : devices_) d->reset();
    cpu_ = std::make_unique<Cpu>(clock_, *memory_, *scs_,
                                 CpuConfig{options_.fast_forward, options_.stop_on_fault, handled_exceptions(memory_->flash())});
    cpu_->set_symbolizer([this](std::uint32_t a) { return symbols_.function_at(a); });
    typed<Dwt>("dwt").attach_core(*cpu_);
    if (!options_.keep_history) cpu_->set_exception_log_limit(1000);
    cpu_->set_debugger_attached(debugger);
    if (core_observer_ != nullptr) cpu_->set_observer(core_observer_, observe_instructions_);
    // A stop requested of the old core is passed on, or the request would vanish with it.
    if (stop) cpu_->request_stop();
    for (const Led& led : wiring().leds) gpio(led.pin.port).set_input_level(led.pin.pin, false);
    // Read again because the first flash word may have been reprogrammed since the image was
    // loaded.
    std::memcpy(&initial_sp_, memory_->flash().data(), 4);
    cpu_->reset();
    // The run from here is a new one: its output is written as it comes.
    forget_future();
    resets_.push_back(now);
    if (bus_trace_) bus_trace_->mark_reset(now);
    if (led_trace_) led_trace_->mark_reset(now);
    if (vcd_) vcd_->comment(now, "reset");
}

// Remembers the observer as well as setting it, so that reset() can give it to the new core.
void Board::set_core_observer(CpuObserver* observer, bool per_instruction) {
    core_observer_ = observer;
    observe_instructions_ = per_instruction;
    cpu_->set_observer(observer, per_instruction);
}

// Ignores a report that leaves the level as it was, so each recorded entry is a real change. Only
// switching on counts as a flash, and only for the status LED. The trace is written only for times
// past furthest_, and the other LEDs are recorded there with their colour.
void Board::on_led(std::size_t i, bool level, Picos when) {
    if (level == led_level_[i]) return;
    led_level_[i] = level;
    if (i == status_led_) {
        if (options_.keep_history) led_changes_.emplace_back(when, level);
        if (level) ++second_at(when).led_flashes;
        if (led_trace_ && (furthest_ == 0 || when > furthest_)) led_trace_->record(level, when);
    } else if (led_trace_ && (furthest_ == 0 || when > furthest_)) {
        led_trace_->record(level, when, wiring().leds[i].colour);
    }
    if (vcd_) vcd_->change(led_wire_[i], level, when);
}

bool Board::led(std::string_view colour) const {
    const auto& leds = wiring().leds;
    for (std::size_t i = 0; i < leds.size(); ++i)
        if (leds[i].colour == colour) return led_level_[i];
    throw std::out_of_range("the board has no " + std::string(colour) + " LED");
}

void Board::on_host_action() {
    // Runs everything due by now, so actions at the same time are handled in one call. With
    // actions at 1 s, 1 s and 3 s, the first call does two and schedules the event for 3 s.
    while (next_host_action_ < host_actions_.size() && host_actions_[next_host_action_].at <= clock_.now()) {
        const HostAction& a = host_actions_[next_host_action_++];
        switch (a.kind) {
        case HostAction::Type: console_input(options_.scenario.console_input[a.index].text); break;
        case HostAction::Press: press(options_.scenario.buttons[a.index].button, true); break;
        case HostAction::Release: press(options_.scenario.buttons[a.index].button, false); break;
        }
    }
    if (next_host_action_ < host_actions_.size()) host_event_.at(host_actions_[next_host_action_].at);
}

// The position and the pending event are enough: the list of actions is built once in the
// constructor and does not change.
void Board::visit_host_state(StateVisitor& v) {
    v("next_host_action", next_host_action_);
    v("host_event", host_event_);
}

void Board::set_uart_sink(unsigned n, std::function<void(std::uint8_t, Picos)> sink) {
    Uart& u = uart(n);
    // The console's byte sink feeds on_console_byte. Replacing it would stop the console figures,
    // so this UART is refused.
    if (&u == console_uart_) throw std::invalid_argument(std::string(u.name()) + " is the console UART");
    if (!sink) {
        u.set_byte_sink({});
        return;
    }
    u.set_byte_sink([this, f = std::move(sink)](std::uint8_t byte, Picos when) {
        if (furthest_ == 0 || when > furthest_) f(byte, when);
    });
}

// Changes the voltage of an input already listed for the same port and pin, so a pin set this way
// does not get a second entry.
void Board::set_analog(const Scenario::AnalogInput& input) {
    for (auto& a : options_.scenario.analog) {
        if (a.port == input.port && a.pin == input.pin) {
            a.volts = input.volts;
            return;
        }
    }
    options_.scenario.analog.push_back(input);
}

void Board::console_input(std::string_view bytes) {
    for (char c : bytes) console_uart_->receive_line(static_cast<std::uint8_t>(c));
}

void Board::press(std::string_view button, bool pressed) {
    for (const Button& b : wiring().buttons) {
        if (b.name != button) continue;
        GpioPort& port = gpio(b.pin.port);
        if (pressed) {
            // A pressed button pulls its pin low. Releasing it gives the input up rather than
            // driving it high.
            port.set_input_level(b.pin.pin, false);
        } else {
            port.release_input(b.pin.pin);
        }
        return;
    }
    throw std::out_of_range("the board has no button " + std::string(button));
}

Board::~Board() { print_unshown_reports(); }

// Clearing the counts at the end keeps a second call, such as the one from the destructor, from
// printing the same lines again.
void Board::print_unshown_reports() {
    for (const auto& [name, n] : echoed_)
        if (n > kEchoedReports)
            std::fprintf(stderr, "norvale-sim: %s: %llu more reports not shown (see --summary)\n", name.c_str(),
                         static_cast<unsigned long long>(n - kEchoedReports));
    echoed_.clear();
}

// Carries on through resets the firmware asks for: the core stops with ResetRequest, the board is
// reset, and the loop goes on towards the same t. With stop_on_reset the request is returned to
// the caller instead.
StopInfo Board::run_until(Picos t, Picos skip_end) {
    for (;;) {
        StopInfo stop = cpu_->run_until(t, skip_end);
        if (stop.reason != StopReason::ResetRequest || options_.stop_on_reset) {
            reset_cause_ = 0;
            return stop;
        }
        // A request that recorded no cause counts as a software reset.
        system_reset(reset_cause_ != 0 ? reset_cause_ : SysCtl::kResetSw);
        // A reset that leaves the clock at or past t ends the call here, without starting the core
        // again.
        if (clock_.now() >= t) return StopInfo{StopReason::EndOfTime, "", cpu_->pc()};
    }
}

// Only records the cause and asks the core to stop; the reset itself is done by run_until. Causes
// are combined by OR, so several requests before that point are all kept.
void Board::request_system_reset(std::uint32_t cause, std::string why) {
    reset_cause_ |= cause;
    cpu_->request_reset(std::move(why));
}

void Board::system_reset(std::uint32_t cause) {
    // Read before the devices are reset, then handed back with the new cause, so earlier causes
    // outlast the reset of the system control block.
    const std::uint32_t kept = sysctl_->reset_causes();
    reset_cause_ = 0;
    ++system_resets_;
    for (auto& d : devices_) d->system_reset();
    sysctl_->record_reset_cause(kept, cause);
    // Each LED and its resistor hold the undriven pin low; the buttons keep
    // what the scenario does to them.
    for (const Led& led : wiring().leds) gpio(led.pin.port).set_input_level(led.pin.pin, false);
    // The system control block has just been reset, so the map's view of the gates has to be
    // renewed before the core reboots.
    memory_->refresh_gates();
    cpu_->reboot();
}

// Advances the clock from event to event without running the core, until the console has sent
// everything. It stops early when the next event lies beyond the limit.
void Board::drain_console(Picos limit) {
    const Picos until = clock_.now() + limit;
    Uart& u = *console_uart_;
    while ((u.tx_fifo_level() > 0 || u.transmitting()) && clock_.next_event() <= until) {
        clock_.run_until(clock_.next_event());
    }
}

void Board::on_itm(std::span<const std::uint8_t> payload, Picos when) {
    // Bytes a replay sends again were handed out the first time.
    if (furthest_ != 0 && when <= furthest_) return;
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (options_.keep_history) itm_bytes_ += text;
    if (itm_file_) itm_file_->write(text);
    if (itm_stdout_) std::fwrite(text.data(), 1, text.size(), stdout);
}

void Board::flush_traces(bool complete) {
    if (vcd_) complete ? vcd_->flush_until(clock_.now()) : vcd_->advance_until(clock_.now());
    if (itm_file_) itm_file_->flush();
    if (itm_stdout_) std::fflush(stdout);
    if (bus_trace_) bus_trace_->flush();
    if (led_trace_) led_trace_->flush();
}

void Board::close_traces() {
    if (vcd_) vcd_->close();
    if (itm_file_) itm_file_->close();
    if (itm_stdout_) std::fflush(stdout);
    if (bus_trace_) bus_trace_->close();
    if (led_trace_) led_trace_->close();
}

// Returns the figures of the second that contains t. Bytes and ticks mostly fall in the same
// second as the last call, so that slot is remembered. Picos is unsigned, so a time before the
// remembered second wraps to a huge difference and misses: after 2.5 s, 2.9 s is a hit and 1.9 s
// is not.
SecondStats& Board::second_at(Picos t) {
    if (last_second_ != nullptr && t - last_second_from_ < kPicosPerSecond) return *last_second_;
    // Keep the most recent seconds only, the older ones as a sum.
    const std::uint64_t s = t / kPicosPerSecond;
    SecondStats& r = second_slot(seconds_, first_second_, dropped_, s, kKeptSeconds);
    // The sum of dropped seconds is not remembered, as it does not stand for one particular
    // second.
    if (&r != &dropped_) {
        last_second_ = &r;
        last_second_from_ = s * kPicosPerSecond;
    }
    return r;
}

void Board::on_console_byte(std::uint8_t byte, Picos when) {
    SecondStats& s = second_at(when);
    ++s.console_bytes;
    if (byte == '\n') ++s.lines_by_newline;
    // A cursor-home sequence counts in the second its escape byte was sent.
    static constexpr char kHome[] = "\x1b[H";
    // home_match_ is the number of bytes of the sequence seen so far, 0 to 2, and so the index of
    // the byte expected next.
    if (static_cast<char>(byte) == kHome[home_match_]) {
        if (home_match_ == 0) home_start_ = when;
        if (++home_match_ == 3) {
            // An escape byte sent at 1.9999 s whose last byte arrives after 2 s counts in second
            // 1.
            ++second_at(home_start_).lines_by_cursor_home;
            home_match_ = 0;
        }
    } else {
        // The byte that breaks a match may start a new one, so ESC ESC [ H still counts as one
        // cursor home.
        home_match_ = byte == 0x1B ? 1 : 0;
        if (home_match_ == 1) home_start_ = when;
    }
    if (options_.keep_history) console_.push_back(static_cast<char>(byte));
    if (console_sink_ && (furthest_ == 0 || when > furthest_)) console_sink_(byte);
}

void Board::on_bus_event(const BusEvent& ev) {
    switch (ev.kind) {
    // A repeated start is not counted, so a register read with one in the middle is a single
    // transaction.
    case BusEvent::Start: ++bus_transactions_; break;
    case BusEvent::Address:
        if (!ev.ack) ++bus_nacks_;
        break;
    default: break;
    }
}

// Starts from the sum of the dropped seconds, so the totals cover the whole run even when only the
// latest seconds are kept singly.
SecondStats Board::totals() const {
    SecondStats t = dropped_;
    for (const auto& s : seconds_) t += s;
    return t;
}

// Builds the report from the devices, the current core and before_reset_, so the counts span
// resets made with reset(). It changes nothing and can be called at any point between runs.
nlohmann::json Board::summary(double wall_seconds, const StopInfo& end) const {
    using nlohmann::json;
    const double virt = static_cast<double>(clock_.now()) / static_cast<double>(kPicosPerSecond);
    const SecondStats t = totals();
    json per = json::array();
    for (std::size_t i = 0; i < seconds_.size(); ++i) {
        const auto& s = seconds_[i];
        // Entries are numbered from first_second_, which is above 0 once old seconds have been
        // dropped.
        per.push_back({{"second", first_second_ + i},
                       {"lines_by_cursor_home", s.lines_by_cursor_home},
                       {"lines_by_newline", s.lines_by_newline},
                       {"led_flashes", s.led_flashes},
                       {"ticks", s.ticks},
                       {"console_bytes", s.console_bytes}});
    }
    json by_number = json::object();
    const auto& counts = cpu_->exception_counts();
    for (std::size_t n = 0; n < counts.size(); ++n) {
        const std::uint64_t c = counts[n] + before_reset_.by_number[n];
        if (c != 0) by_number[std::to_string(n)] = c;
    }
    // A fault from before a reset comes first, being the earlier one.
    const std::optional<std::string>& fault = before_reset_.first_fault ? before_reset_.first_fault : cpu_->first_fault();
    const Picos fast_forwarded = cpu_->fast_forwarded() + before_reset_.fast_forwarded;
    // Indexed by the numeric value of StopReason, so the texts must keep the order of that
    // enumeration.
    static constexpr const char* kEnds[] = {"end of time", "interrupted", "fault", "lockup", "unexpected ROM call",
                                            "reset request", "breakpoint", "halted", "exit"};
    json violations = json::array();
    for (const auto& d : devices_) {
        const std::string prefix = std::string(d->name()) + ": ";
        for (const auto& v : d->violations()) violations.push_back(prefix + v);
        if (d->log().dropped() > 0)
            violations.push_back(prefix + std::to_string(d->log().dropped()) + " more reports not kept");
    }
    const StorePath sp = store_path();
    const json engine = {{"unicorn", sp.engine_version},
                         {"store_path", !sp.lean ? "library" : sp.interposed ? "lean" : "lean, not yet used"}};
    // Ratios give 0 when their divisor is 0, that is, without wall time or before the clock has
    // moved. Stack use is 0 unless the low-water mark lies below the initial pointer, which
    // prevents an unsigned wrap.
    json j = {
        {"image", options_.image},
        {"end", kEnds[static_cast<int>(end.reason)]},
        {"end_message", end.message},
        {"virtual_seconds", virt},
        {"wall_seconds", wall_seconds},
        {"speed", wall_seconds > 0 ? virt / wall_seconds : 0.0},
        {"cycles", clock_.cycles()},
        {"instructions", cpu_->instructions() + before_reset_.instructions},
        {"fast_forward_share", clock_.now() ? static_cast<double>(fast_forwarded) / static_cast<double>(clock_.now()) : 0.0},
        {"lines_by_cursor_home", t.lines_by_cursor_home},
        {"lines_by_newline", t.lines_by_newline},
        {"led_flashes", t.led_flashes},
        {"ticks", t.ticks},
        {"console_bytes", t.console_bytes},
        {"per_second", per},
        {"per_second_from", first_second_},
        {"exceptions", {{"total", cpu_->exception_count() + before_reset_.exceptions}, {"by_number", by_number}}},
        {"fault", fault ? json(*fault) : json(nullptr)},
        {"stack_low_water", hex32(cpu_->stack_low_water())},
        {"stack_bytes_used", initial_sp_ > cpu_->stack_low_water() ? initial_sp_ - cpu_->stack_low_water() : 0u},
        {"bus", {{"transactions", bus_transactions_}, {"address_nacks", bus_nacks_}, {"ignored_commands", sensor_i2c_->ignored_commands()}}},
        {std::string(console_uart_->name()), {{"sent_bytes", console_uart_->sent_bytes()}, {"lost_bytes", console_uart_->lost_bytes()}, {"unrouted_bytes", console_uart_->unrouted_bytes()}}},
        {"violations", violations},
        {"engine", engine},
    };
    // bus_devices_ has one entry for each line of the wiring, in the same order, so the index also
    // gives the name. A device with a null summary is left out.
    for (std::size_t i = 0; i < bus_devices_.size(); ++i) {
        json figures = bus_devices_[i]->summary();
        if (!figures.is_null()) j[std::string(wiring_->bus_devices[i].name)] = std::move(figures);
    }
    // The other UARTs: those the host listens to, and any that sent or took bytes.
    for (const auto& d : devices_) {
        const auto* u = dynamic_cast<const Uart*>(d.get());
        if (u == nullptr || u == console_uart_) continue;
        const bool listened = std::find_if(options_.host_uarts.begin(), options_.host_uarts.end(), [&](unsigned n) {
                                  return u->name() == "uart" + std::to_string(n);
                              }) != options_.host_uarts.end();
        // Adding all the counters tests in one go whether the UART was used. One the host listens
        // to is listed even when they are all 0.
        if (!listened && u->sent_bytes() + u->lost_bytes() + u->unrouted_bytes() + u->received_bytes() +
                                 u->rx_dropped_bytes() + u->overruns() == 0)
            continue;
        j[std::string(u->name())] = {{"sent_bytes", u->sent_bytes()},        {"lost_bytes", u->lost_bytes()},
                                     {"unrouted_bytes", u->unrouted_bytes()}, {"received_bytes", u->received_bytes()},
                                     {"rx_dropped_bytes", u->rx_dropped_bytes()}, {"overruns", u->overruns()}};
    }
    // Holds the times of reset() calls in seconds. Resets requested by the firmware are not in
    // this list, as system_reset does not add to it.
    if (!resets_.empty()) {
        json r = json::array();
        for (const Picos t : resets_) r.push_back(static_cast<double>(t) / static_cast<double>(kPicosPerSecond));
        j["resets"] = r;
    }
    return j;
}

}  // namespace board
