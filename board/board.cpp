#include "board.hpp"

#include <cstring>

namespace board {
namespace {

constexpr std::uint32_t kSysCtlBase = 0x400FE000;
constexpr std::uint32_t kGpioA = 0x40004000, kGpioF = 0x40025000;
constexpr std::uint32_t kUart0 = 0x4000C000, kI2c1 = 0x40021000, kTimer1 = 0x40031000;
constexpr std::uint32_t kBlock = 0x1000;
constexpr std::uint8_t kSensorAddress = 0x60;

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

constexpr LoadRegion kLoadRegions[] = {{map::kFlashBase, map::kFlashSize, "flash"},
                                       {map::kSramBase, map::kSramSize, "SRAM"}};

// The two words the core starts from must be able to start it: a stack in
// SRAM (full descending, so its top may be the end of SRAM) and a Thumb
// entry point in memory that holds code.
void check_vector_table(const std::string& image, MemoryMap& memory) {
    std::uint32_t sp = 0, reset = 0;
    (void)memory.peek(0, &sp, 4);
    (void)memory.peek(4, &reset, 4);
    if (!(sp > map::kSramBase && sp - map::kSramBase <= map::kSramSize)) {
        throw ElfError(image + ": initial stack pointer " + hex32(sp) + " (vector table word 0) is outside SRAM (" +
                       hex32(map::kSramBase) + " to " + hex32(map::kSramBase + map::kSramSize) + ")");
    }
    if ((reset & 1u) == 0) {
        throw ElfError(image + ": reset vector " + hex32(reset) + " (vector table word 1) has no Thumb bit");
    }
    const std::uint32_t entry = reset & ~1u;
    if (!MemoryMap::is_flash(entry, 2) && !MemoryMap::is_sram(entry, 2) &&
        !map::within(map::kRomBase, map::kRomSize, entry, 2)) {
        throw ElfError(image + ": reset vector " + hex32(reset) + " (vector table word 1) points outside flash, ROM and SRAM");
    }
}

}  // namespace

Board::Board(BoardOptions options)
    : options_(std::move(options)),
      image_(ElfImage::load(options_.image, kLoadRegions)),
      sysctl_(clock_),
      gpio_a_(clock_, 'A'),
      gpio_f_(clock_, 'F'),
      uart0_(clock_, sysctl_, gpio_a_, 1, 1),
      timer1_(clock_, scs_, kTimer1Irq),
      bus_(clock_),
      i2c1_(clock_, bus_, gpio_a_) {
    sensor_ = std::make_unique<Altimeter>(clock_, options_.scenario);
    bus_.attach(kSensorAddress, *sensor_);
    bus_.set_faults(options_.scenario.faults);
    bus_.set_record(options_.keep_history);

    memory_ = std::make_unique<MemoryMap>(clock_, sysctl_);
    memory_->add_device(kSysCtlBase, kBlock, sysctl_, std::nullopt);
    memory_->add_device(kGpioA, kBlock, gpio_a_, gpio_a_.gate());
    memory_->add_device(kGpioF, kBlock, gpio_f_, gpio_f_.gate());
    memory_->add_device(kUart0, kBlock, uart0_, Gate{0x18, 0});
    memory_->add_device(kI2c1, kBlock, i2c1_, Gate{0x20, 1});
    memory_->add_device(kTimer1, kBlock, timer1_, Gate{0x04, 1});
    memory_->add_device(map::kScsBase, map::kScsSize, scs_, std::nullopt);
    memory_->enable_access_log(options_.record_io);

    for (const Segment& seg : image_.segments()) {
        const std::size_t size = seg.bytes.size();
        std::span<std::uint8_t> dest;
        if (MemoryMap::is_flash(seg.load_address, size)) {
            dest = memory_->flash().subspan(seg.load_address - map::kFlashBase, size);
        } else if (MemoryMap::is_sram(seg.load_address, size)) {
            dest = memory_->sram().subspan(seg.load_address - map::kSramBase, size);
        } else {
            throw ElfError(options_.image + ": segment at " + hex32(seg.load_address) + " (" + std::to_string(size) +
                           " bytes) lies outside flash and SRAM");
        }
        std::memcpy(dest.data(), seg.bytes.data(), size);
    }
    check_vector_table(options_.image, *memory_);
    const auto rom = rom_image_bytes();
    std::memcpy(memory_->rom().data(), rom.data(), std::min(rom.size(), memory_->rom().size()));

    cpu_ = std::make_unique<Cpu>(clock_, *memory_, scs_,
                                 CpuConfig{options_.fast_forward, options_.stop_on_fault, {kTimer1Vector}});
    cpu_->set_symbolizer([this](std::uint32_t a) { return image_.symbolize(a); });
    if (!options_.keep_history) cpu_->set_exception_log_limit(1000);

    uart0_.set_byte_sink([this](std::uint8_t b, Picos when) { on_console_byte(b, when); });
    gpio_f_.add_pin_listener([this](unsigned pin, bool level, Picos when) {
        if (pin != kLedPin || level == led_level_) return;
        led_level_ = level;
        if (options_.keep_history) led_changes_.emplace_back(when, level);
        if (level) ++second_at(when).led_flashes;
        if (led_trace_) led_trace_->record(level, when);
        if (vcd_) vcd_->change(led_wire_, level, when);
    });
    timer1_.add_timeout_listener([this](Picos when) {
        ++second_at(when).ticks;
        if (options_.keep_history) ticks_.push_back(when);
    });
    bus_.add_listener([this](const BusEvent& ev) { on_bus_event(ev); });

    if (!options_.trace_bus.empty()) bus_trace_ = std::make_unique<BusTrace>(options_.trace_bus, bus_);
    if (!options_.trace_led.empty()) led_trace_ = std::make_unique<LedTrace>(options_.trace_led);
    if (!options_.vcd.empty()) {
        vcd_ = std::make_unique<VcdWriter>(options_.vcd);
        bus_.attach_wave(*vcd_);
        uart0_.attach_wave(*vcd_, "uart0_tx");
        led_wire_ = vcd_->add_wire("led_pf2", false);
    }
    sysctl_.add_clock_listener([this](std::uint64_t) { timer1_.clock_changed(); });
    // The LED and its resistor hold the undriven pin low.
    gpio_f_.set_input_level(kLedPin, false);
    cpu_->reset();
}

Board::~Board() = default;

StopInfo Board::run_until(Picos t) { return cpu_->run_until(t); }

void Board::flush_traces() {
    if (vcd_) vcd_->flush_until(clock_.now());
    if (bus_trace_) bus_trace_->flush();
    if (led_trace_) led_trace_->flush();
}

void Board::close_traces() {
    if (vcd_) vcd_->close();
    if (bus_trace_) bus_trace_->close();
    if (led_trace_) led_trace_->close();
}

SecondStats& Board::second_at(Picos t) {
    const std::size_t s = static_cast<std::size_t>(t / kPicosPerSecond);
    if (seconds_.size() <= s) seconds_.resize(s + 1);
    return seconds_[s];
}

void Board::on_console_byte(std::uint8_t byte, Picos when) {
    SecondStats& s = second_at(when);
    ++s.console_bytes;
    if (byte == 0x1B) ++s.value_lines;
    if (options_.keep_history) console_.push_back(static_cast<char>(byte));
    if (console_sink_) console_sink_(byte);
}

void Board::on_bus_event(const BusEvent& ev) {
    switch (ev.kind) {
    case BusEvent::Start:
        ++bus_transactions_;
        bus_after_start_ = true;
        return;
    case BusEvent::Address:
        // A pass begins with a read addressed right after a START (the
        // single-register operations address their device for writing).
        if (bus_after_start_ && ev.read) ++second_at(ev.when).passes;
        if (!ev.ack) ++bus_nacks_;
        break;
    default: break;
    }
    bus_after_start_ = false;
}

SecondStats Board::totals() const {
    SecondStats t;
    for (const auto& s : seconds_) {
        t.value_lines += s.value_lines;
        t.passes += s.passes;
        t.led_flashes += s.led_flashes;
        t.ticks += s.ticks;
        t.console_bytes += s.console_bytes;
    }
    return t;
}

nlohmann::json Board::summary(double wall_seconds, const StopInfo& end) const {
    using nlohmann::json;
    const double virt = static_cast<double>(clock_.now()) / static_cast<double>(kPicosPerSecond);
    const SecondStats t = totals();
    json per = json::array();
    for (std::size_t i = 0; i < seconds_.size(); ++i) {
        const auto& s = seconds_[i];
        per.push_back({{"second", i},
                       {"value_lines", s.value_lines},
                       {"passes", s.passes},
                       {"led_flashes", s.led_flashes},
                       {"ticks", s.ticks},
                       {"console_bytes", s.console_bytes}});
    }
    json by_number = json::object();
    std::map<unsigned, std::uint64_t> counts;
    for (const auto& e : cpu_->exceptions()) ++counts[e.number];
    for (const auto& [n, c] : counts) by_number[std::to_string(n)] = c;
    static constexpr const char* kEnds[] = {"end of time", "interrupted", "fault", "lockup", "unexpected ROM call",
                                            "reset request", "breakpoint"};
    json violations = json::array();
    for (const auto& v : sysctl_.violations()) violations.push_back("sysctl: " + v);
    for (const auto& v : uart0_.violations()) violations.push_back("uart0: " + v);
    for (const auto& v : timer1_.violations()) violations.push_back("timer1: " + v);
    json j = {
        {"image", options_.image},
        {"end", kEnds[static_cast<int>(end.reason)]},
        {"end_message", end.message},
        {"virtual_seconds", virt},
        {"wall_seconds", wall_seconds},
        {"speed", wall_seconds > 0 ? virt / wall_seconds : 0.0},
        {"cycles", clock_.cycles()},
        {"instructions", cpu_->instructions()},
        {"fast_forward_share", clock_.now() ? static_cast<double>(cpu_->fast_forwarded()) / static_cast<double>(clock_.now()) : 0.0},
        {"value_lines", t.value_lines},
        {"passes", t.passes},
        {"led_flashes", t.led_flashes},
        {"ticks", t.ticks},
        {"console_bytes", t.console_bytes},
        {"per_second", per},
        {"exceptions", {{"total", cpu_->exception_count()}, {"by_number", by_number}}},
        {"fault", cpu_->first_fault() ? json(*cpu_->first_fault()) : json(nullptr)},
        {"stack_low_water", hex32(cpu_->stack_low_water())},
        {"stack_bytes_used", 0x20000200u > cpu_->stack_low_water() ? 0x20000200u - cpu_->stack_low_water() : 0u},
        {"bus", {{"transactions", bus_transactions_}, {"address_nacks", bus_nacks_}, {"ignored_commands", i2c1_.ignored_commands()}}},
        {"uart0", {{"sent_bytes", uart0_.sent_bytes()}, {"lost_bytes", uart0_.lost_bytes()}, {"unrouted_bytes", uart0_.unrouted_bytes()}}},
        {"sensor", {{"control1", sensor_->reg(0x26)}, {"control2", sensor_->reg(0x27)}, {"samples", sensor_->samples_latched()}}},
        {"violations", violations},
    };
    return j;
}

}  // namespace board
