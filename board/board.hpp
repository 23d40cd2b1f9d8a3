// The simulated board: the microcontroller (core, memory, peripherals) and
// the altimeter sensor on its I2C bus, wired as on the real board, running a
// firmware image in virtual time.
#pragma once

#include <cstdint>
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
#include "devices/sysctl.hpp"
#include "devices/timer.hpp"
#include "devices/uart.hpp"
#include "elf/elf_image.hpp"
#include "i2c/bus.hpp"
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
    bool keep_history = true;    // keep console bytes, bus events and LED changes in memory
    bool record_io = false;      // keep a log of every register access
};

// What the board counted in one virtual second.
struct SecondStats {
    std::uint64_t value_lines = 0, passes = 0, led_flashes = 0, ticks = 0, console_bytes = 0;
};

class Board {
public:
    // Throws ElfError for a bad image, OutputError for an output file.
    explicit Board(BoardOptions options);
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;
    ~Board();

    StopInfo run_until(Picos t);
    StopInfo run_for(Picos d) { return run_until(clock_.now() + d); }
    void request_stop() { cpu_->request_stop(); }
    // Called for every console byte, as it leaves the UART's line.
    void set_console_sink(std::function<void(std::uint8_t)> sink) { console_sink_ = std::move(sink); }
    // Flushes trace files up to the current time; throws OutputError naming
    // a file that could not be written.
    void flush_traces();
    // Writes out and closes every trace file, at the end of a run; throws
    // OutputError naming a file that could not be written.
    void close_traces();

    [[nodiscard]] const std::string& console() const { return console_; }
    [[nodiscard]] const std::vector<SecondStats>& per_second() const { return seconds_; }
    [[nodiscard]] SecondStats totals() const;
    [[nodiscard]] nlohmann::json summary(double wall_seconds, const StopInfo& end) const;

    [[nodiscard]] Clock& clock() { return clock_; }
    [[nodiscard]] Cpu& cpu() { return *cpu_; }
    [[nodiscard]] Scs& scs() { return scs_; }
    [[nodiscard]] MemoryMap& memory() { return *memory_; }
    [[nodiscard]] SysCtl& sysctl() { return sysctl_; }
    [[nodiscard]] GpioPort& gpio_a() { return gpio_a_; }
    [[nodiscard]] GpioPort& gpio_f() { return gpio_f_; }
    [[nodiscard]] Uart& uart0() { return uart0_; }
    [[nodiscard]] GpTimer& timer1() { return timer1_; }
    [[nodiscard]] I2cBus& i2c_bus() { return bus_; }
    [[nodiscard]] I2cMaster& i2c1() { return i2c1_; }
    [[nodiscard]] Altimeter& sensor() { return *sensor_; }
    [[nodiscard]] const ElfImage& image() const { return image_; }
    // LED level changes (port F pin 2) with their times.
    [[nodiscard]] const std::vector<std::pair<Picos, bool>>& led_changes() const { return led_changes_; }
    [[nodiscard]] const std::vector<Picos>& tick_times() const { return ticks_; }

    static constexpr unsigned kTimer1Irq = 21;
    static constexpr unsigned kTimer1Vector = exc::kFirstDevice + kTimer1Irq;
    static constexpr unsigned kLedPin = 2;

private:
    SecondStats& second_at(Picos t);
    void on_console_byte(std::uint8_t byte, Picos when);
    void on_bus_event(const BusEvent& ev);

    BoardOptions options_;
    ElfImage image_;
    Clock clock_;
    SysCtl sysctl_;
    Scs scs_;
    GpioPort gpio_a_;
    GpioPort gpio_f_;
    Uart uart0_;
    GpTimer timer1_;
    I2cBus bus_;
    I2cMaster i2c1_;
    std::unique_ptr<Altimeter> sensor_;
    std::unique_ptr<MemoryMap> memory_;
    std::unique_ptr<Cpu> cpu_;
    std::unique_ptr<BusTrace> bus_trace_;
    std::unique_ptr<LedTrace> led_trace_;
    std::unique_ptr<VcdWriter> vcd_;

    std::function<void(std::uint8_t)> console_sink_;
    std::string console_;
    std::vector<SecondStats> seconds_;
    std::vector<std::pair<Picos, bool>> led_changes_;
    std::vector<Picos> ticks_;
    bool led_level_ = false;
    int led_wire_ = -1;
    bool bus_after_start_ = false;
    std::uint64_t bus_transactions_ = 0, bus_nacks_ = 0;
};

// The ROM image built from the kit's sources, laid at 0x01000000.
std::span<const std::uint8_t> rom_image_bytes();

}  // namespace board
