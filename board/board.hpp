// The simulated board: the microcontroller (core, memory, the platform
// table's blocks) and what a board description places around it (the
// devices on its I2C buses, the LEDs, the buttons, the console), running a
// firmware image in virtual time.
#pragma once

#include <cstdint>
#include <deque>
#include <array>
#include <functional>
#include <map>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/cpu.hpp"
#include "core/memory.hpp"
#include "core/scs.hpp"
#include "devices/gpio.hpp"
#include "devices/i2c_master.hpp"
#include "devices/ssi.hpp"
#include "devices/sysctl.hpp"
#include "devices/timer.hpp"
#include "devices/uart.hpp"
#include "elf/elf_image.hpp"
#include "elf/symbolizer.hpp"
#include "i2c/bus.hpp"
#include "platform.hpp"
#include "scenario/scenario.hpp"
#include "sensor/altimeter.hpp"
#include "trace/bus_trace.hpp"
#include "trace/led_trace.hpp"
#include "trace/vcd.hpp"

namespace board {

struct BoardOptions {
    std::string image;           // the firmware ELF
    Scenario scenario;
    bool fast_forward = true;
    bool stop_on_fault = true;   // end the run at the first fault
    std::string trace_bus, trace_led, vcd;  // output files, empty = none
    std::string itm;             // the ITM stimulus bytes: a file, "-" for stdout, empty = none
    Picos vcd_from = 0, vcd_until = kNever;  // the VCD's window
    bool keep_history = true;    // keep console bytes, bus events and LED changes in memory
    bool record_io = false;      // keep a log of every register access
    bool vcd_ssi = false;  // the SSI ports' pins in the VCD too
    bool capture_waves = false;  // draw the waveforms even without a VCD file (for a saved state)
    bool report_stderr = false;  // echo the models' reports on stderr (at most kEchoedReports each)
    bool stop_on_reset = false;  // end the run at a system reset instead of rebooting
    // UARTs besides the console that the host listens to (1-7): their TX and
    // RX lines are in the VCD (uartN.tx, uartN.rx) and their counts in the summary.
    std::vector<unsigned> host_uarts;
    // The board around the microcontroller; null: the evaluation board
    // (board_wiring()). Not owned; it outlives the board.
    const BoardWiring* wiring = nullptr;
};

// What the board counted in one virtual second. Console lines end at a
// newline or at a cursor-home sequence (ESC [ H), counted apart. (What the
// firmware itself does in a second, its measurement passes, is counted by
// the application's observer: insight/measurement.hpp.)
struct SecondStats {
    std::uint64_t lines_by_cursor_home = 0, lines_by_newline = 0, led_flashes = 0, ticks = 0, console_bytes = 0;
    SecondStats& operator+=(const SecondStats& o) {
        lines_by_cursor_home += o.lines_by_cursor_home;
        lines_by_newline += o.lines_by_newline;
        led_flashes += o.led_flashes;
        ticks += o.ticks;
        console_bytes += o.console_bytes;
        return *this;
    }
};

class Board final : private BuildContext {
public:
    // Throws ElfError for a bad image, OutputError for an output file,
    // ScenarioError for a scenario that presses a button the board lacks.
    explicit Board(BoardOptions options);
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;
    ~Board();
    // Says on stderr how many reports of each device were not shown (once;
    // the destructor does it otherwise).
    void print_unshown_reports();

    // Reports each model echoes on stderr; the rest are counted at the end.
    static constexpr unsigned kEchoedReports = 10;

    // A reset of the microcontroller, as a debugger's reset (or the reset
    // pin) gives it: the core and the memory map as at power-up (SRAM
    // cleared, flash as it is now), every device model at its reset state,
    // the core held at the reset vector. Virtual time, the sensor and what
    // the scenario still has to do go on; so do the trace files (each marks
    // the reset) and the run's counts. The core's observer is set on the new
    // core; what else holds the core (semihosting) is the caller's to set.
    void reset();
    // The run's first fault (or unexpected exception), across resets.
    [[nodiscard]] const std::optional<std::string>& first_fault() const {
        return before_reset_.first_fault ? before_reset_.first_fault : cpu_->first_fault();
    }
    // The times of the resets so far.
    [[nodiscard]] const std::vector<Picos>& resets() const { return resets_; }
    // The core's observer, kept across resets.
    void set_core_observer(CpuObserver* observer, bool per_instruction = false);

    // Runs until `t` or a stop. A system reset (AIRCR.SYSRESETREQ, a
    // watchdog) reboots the chip and the run goes on, unless
    // BoardOptions::stop_on_reset, which ends the run there. A skip may go
    // past `t` up to `skip_end` (see Cpu::run_until).
    StopInfo run_until(Picos t, Picos skip_end = 0);
    // Reboots the chip as a system reset does: the core and every block as
    // at power-on, SRAM kept, `cause` added to the reset cause register; the
    // firmware starts again from its vector table.
    void system_reset(std::uint32_t cause);
    // System resets (the chip's own, by AIRCR or a watchdog) so far.
    [[nodiscard]] std::uint64_t system_resets() const { return system_resets_; }
    StopInfo run_for(Picos d) { return run_until(clock_.now() + d); }
    void request_stop() { cpu_->request_stop(); }
    // Called for every console byte, as it leaves the UART's line.
    void set_console_sink(std::function<void(std::uint8_t)> sink) { console_sink_ = std::move(sink); }
    // Called for every byte UART n (not the console's) sends on its TX pin,
    // with the time its frame ended; bytes a replay sends again (after a
    // restored state) are not handed out twice.
    void set_uart_sink(unsigned n, std::function<void(std::uint8_t, Picos)> sink);
    // Lets the devices run on without the core until the console UART has sent all it
    // holds, for at most `limit` of virtual time (a core stopped at a fault
    // leaves the UART sending, as on the real chip).
    void drain_console(Picos limit);
    // Flushes trace files up to the current time; throws OutputError naming
    // a file that could not be written. Not `complete`: a step of a run that
    // nobody reads the files at, where the waveform may keep its latest
    // text back for a larger write.
    void flush_traces(bool complete = true);
    // Writes out and closes every trace file, at the end of a run; throws
    // OutputError naming a file that could not be written.
    void close_traces();

    [[nodiscard]] const std::string& console() const { return console_; }
    // The payload bytes the firmware sent through the ITM's stimulus ports
    // (every port, in order), kept with the history.
    [[nodiscard]] const std::string& itm_bytes() const { return itm_bytes_; }
    // The records of the most recent virtual seconds: at most kKeptSeconds of
    // them, the first being second first_second() (0 until a run is longer),
    // so that a run's memory does not grow with its length. totals() covers
    // the whole run.
    static constexpr std::size_t kKeptSeconds = 3600;
    [[nodiscard]] const std::deque<SecondStats>& per_second() const { return seconds_; }
    [[nodiscard]] std::uint64_t first_second() const { return first_second_; }
    [[nodiscard]] SecondStats totals() const;
    // Makes the second of time `t` one of the run's records (per_second()
    // reaches it), for an observer that counts something of its own in it.
    void note_second(Picos t) { (void)second_at(t); }
    [[nodiscard]] nlohmann::json summary(double wall_seconds, const StopInfo& end) const;

    [[nodiscard]] Clock& clock() override { return clock_; }
    [[nodiscard]] Cpu& cpu() { return *cpu_; }
    [[nodiscard]] Scs& scs() override { return *scs_; }
    [[nodiscard]] MemoryMap& memory() { return *memory_; }
    [[nodiscard]] SysCtl& sysctl() override { return *sysctl_; }
    // Every model, by its platform name; throws std::out_of_range.
    [[nodiscard]] Device& device(std::string_view name) override;
    [[nodiscard]] const Scenario& scenario() override { return options_.scenario; }
    [[nodiscard]] const std::vector<std::unique_ptr<Device>>& devices() const { return devices_; }
    [[nodiscard]] GpioPort& gpio(char port) override;
    [[nodiscard]] Uart& uart(unsigned n);
    [[nodiscard]] Ssi& ssi(unsigned n);
    [[nodiscard]] GpTimer& timer(unsigned n);
    [[nodiscard]] I2cMaster& i2c(unsigned n);
    [[nodiscard]] GpioPort& gpio_a() { return gpio('A'); }
    [[nodiscard]] GpioPort& gpio_f() { return gpio('F'); }
    [[nodiscard]] Uart& uart0() { return uart(0); }
    [[nodiscard]] GpTimer& timer1() { return timer(1); }
    [[nodiscard]] I2cMaster& i2c1() { return i2c(1); }
    // The console UART, and the I2C bus with the sensor on it.
    [[nodiscard]] Uart& console_uart() { return *console_uart_; }
    [[nodiscard]] I2cBus& i2c_bus() { return *sensor_bus_; }
    [[nodiscard]] I2cBus& i2c_bus(unsigned instance) override;
    // The first altimeter among the bus devices; throws std::out_of_range
    // on a board without one.
    [[nodiscard]] Altimeter& sensor();
    // The devices on the board's buses, in the order of its description.
    [[nodiscard]] const std::vector<std::unique_ptr<BusDevice>>& bus_devices() const { return bus_devices_; }
    // The board's description.
    [[nodiscard]] const BoardWiring& wiring() const { return *wiring_; }
    [[nodiscard]] const ElfImage& image() const { return image_; }
    // The image's functions and lines, for naming code addresses.
    [[nodiscard]] const Symbolizer& symbols() const { return symbols_; }
    // The image's initial stack pointer (word 0 of its vector table).
    [[nodiscard]] std::uint32_t initial_sp() const { return initial_sp_; }
    // Status LED level changes with their times.
    [[nodiscard]] const std::vector<std::pair<Picos, bool>>& led_changes() const { return led_changes_; }
    [[nodiscard]] const std::vector<Picos>& tick_times() const { return ticks_; }
    // The level of an LED of the board's description, by colour ("red",
    // "blue", "green" on the evaluation board); throws std::out_of_range.
    [[nodiscard]] bool led(std::string_view colour) const;
    // Bytes the host sends to the console UART now (they arrive at its RX
    // pin one frame after another at its configured settings).
    void console_input(std::string_view bytes);
    // The state of what the scenario types and presses (the models' states
    // are their own: devices() and sensor()).
    void visit_host_state(StateVisitor& v);
    // The voltage on an analog input pin from now on, in place of what the
    // scenario's "analog" entry for that pin gave (a pin it did not list
    // is added); the die temperature likewise. The ADC's next conversions
    // read them (a signal's times are the run's virtual times).
    void set_analog(const Scenario::AnalogInput& input);
    void set_die_temperature(const Signal& celsius) { options_.scenario.die_temperature = celsius; }
    // Presses (true) or releases a button of the board's description ("SW1",
    // "SW2" on the evaluation board); throws std::out_of_range for a name it
    // does not have.
    void press(std::string_view button, bool pressed);

    // Every field of the board's state: the core, time and its events,
    // memory, every model, the buses, the sensor and the run's counts (what
    // the summary reports). Loading needs a board built from the same image
    // and scenario; see snapshot/state_file.hpp for the checked file form.
    void visit_state(StateVisitor& v);
    // The furthest virtual time the run has reached, across restores of
    // earlier states: console bytes and LED records up to it have been
    // handed out and are not handed out again when the run passes there anew.
    void note_furthest() { furthest_ = std::max(furthest_, clock_.now()); }
    // The run from now on is not the one that reached furthest() (the
    // debugger changed the board): its output is written as it comes.
    void forget_future() { furthest_ = clock_.now(); }
    [[nodiscard]] Picos furthest() const { return furthest_; }
    // The image's loadable bytes and the scenario, as loaded at construction.
    [[nodiscard]] std::uint64_t image_hash() const { return image_hash_; }
    // What watches the run (the core's observer) and counts for its
    // summary: its state goes with the board's, as an optional part.
    void set_observer_state(std::function<void(StateVisitor&)> f) { observer_state_ = std::move(f); }
    // The same for what watches the firmware as an application (its own
    // figures, such as the measurement program's passes): a second optional
    // part, apart from the core's observer.
    void set_application_state(std::function<void(StateVisitor&)> f) { application_state_ = std::move(f); }

private:
    [[nodiscard]] IrqSink& irq() override { return *scs_; }
    [[nodiscard]] Device& block(std::string_view name) override { return device(name); }
    [[nodiscard]] std::span<const BlockEntry> blocks() override { return platform_blocks(); }
    void request_system_reset(std::uint32_t cause, std::string why) override;
    void build_core();
    SecondStats& second_at(Picos t);
    void on_console_byte(std::uint8_t byte, Picos when);
    void on_itm(std::span<const std::uint8_t> payload, Picos when);
    void on_bus_event(const BusEvent& ev);
    void on_led(std::size_t led, bool level, Picos when);
    void on_host_action();
    struct HostAction {
        Picos at;
        enum Kind : std::uint8_t { Type, Press, Release } kind;
        std::size_t index;
    };
    template <class T>
    T& typed(std::string_view name);

    BoardOptions options_;
    ElfImage image_;
    Symbolizer symbols_;
    Clock clock_;
    std::map<unsigned, std::unique_ptr<I2cBus>> buses_;
    std::vector<std::unique_ptr<Device>> devices_;  // in platform order
    SysCtl* sysctl_ = nullptr;
    Scs* scs_ = nullptr;
    Uart* console_uart_ = nullptr;
    I2cBus* sensor_bus_ = nullptr;
    I2cMaster* sensor_i2c_ = nullptr;
    Altimeter* sensor_ = nullptr;  // the first altimeter of bus_devices_
    std::unique_ptr<MemoryMap> memory_;
    std::unique_ptr<Cpu> cpu_;
    std::unique_ptr<BusTrace> bus_trace_;
    std::unique_ptr<LedTrace> led_trace_;
    std::unique_ptr<VcdWriter> vcd_;
    std::unique_ptr<OutputFile> itm_file_;
    bool itm_stdout_ = false;
    std::string itm_bytes_;

    std::function<void(std::uint8_t)> console_sink_;
    std::string console_;
    std::deque<SecondStats> seconds_;
    std::uint64_t first_second_ = 0;
    SecondStats dropped_;  // the seconds no longer kept, summed
    // The record second_at() found last and the time its second begins:
    // every later call within that second goes straight to it (the deque
    // keeps its elements in place while it grows at the back; the window
    // drops its oldest only for a later second, which finds its own).
    SecondStats* last_second_ = nullptr;
    Picos last_second_from_ = 0;
    std::vector<std::pair<Picos, bool>> led_changes_;
    std::vector<Picos> ticks_;
    std::vector<bool> led_level_;  // one for each LED of the description
    std::vector<int> led_wire_;     // their VCD wires (-1: none)
    std::size_t status_led_ = 0;
    std::uint32_t initial_sp_ = 0;
    unsigned home_match_ = 0;  // bytes of ESC [ H matched so far
    Picos home_start_ = 0;
    std::uint64_t bus_transactions_ = 0, bus_nacks_ = 0;
    std::map<std::string, std::uint64_t, std::less<>> echoed_;  // reports echoed per device
    std::vector<HostAction> host_actions_;  // from the scenario, in time order
    std::size_t next_host_action_ = 0;
    Event host_event_{clock_, [this] { on_host_action(); }};
    std::uint64_t image_hash_ = 0;
    Picos furthest_ = 0;
    std::function<void(StateVisitor&)> observer_state_;
    std::function<void(StateVisitor&)> application_state_;
    std::uint32_t reset_cause_ = 0;  // of the reset a block asked for, until the board reboots
    std::uint64_t system_resets_ = 0;
    CpuObserver* core_observer_ = nullptr;
    bool observe_instructions_ = false;
    std::vector<Picos> resets_;
    // What the cores before the last reset counted (the summary is the run's).
    struct CoreCounts {
        std::uint64_t instructions = 0, exceptions = 0;
        std::array<std::uint64_t, Scs::kExceptions> by_number{};
        Picos fast_forwarded = 0;
        std::optional<std::string> first_fault;
    } before_reset_;
    // (Last, so that the hot members above keep their places.)
    const BoardWiring* wiring_;
    std::vector<std::unique_ptr<BusDevice>> bus_devices_;  // in the description's order
};

// The ROM image built from the kit's sources, laid at 0x01000000.
std::span<const std::uint8_t> rom_image_bytes();

}  // namespace board
