#include "platform.hpp"

#include <cctype>
#include <stdexcept>
#include <string>

#include "core/memory.hpp"
#include "core/scs.hpp"
#include "core/debug_control.hpp"
#include "core/dwt.hpp"
#include "core/fpb.hpp"
#include "core/itm.hpp"
#include "core/rom_table.hpp"
#include "devices/gpio.hpp"
#include "devices/i2c_master.hpp"
#include "devices/pwm.hpp"
#include "devices/sysctl.hpp"
#include "devices/systick.hpp"
#include "devices/timer.hpp"
#include "devices/uart.hpp"

namespace board {

namespace {

// Every model has a constructor taking the build context and its table line,
// and a register table of its kind.
template <class Model>
std::unique_ptr<Device> make(BuildContext& context, const BlockEntry& entry) {
    return std::make_unique<Model>(context, entry);
}
template <class Model>
constexpr ModelInfo model() {
    return {&make<Model>, &Model::register_table};
}

constexpr std::uint32_t k4K = 0x1000;
constexpr std::optional<Gate> kNoGate = std::nullopt;
constexpr std::array<PinRef, 2> kNoPins{};
constexpr std::array<PinRef, 2> pins(char p0, unsigned n0, char p1, unsigned n1, unsigned function) {
    return {PinRef{p0, n0, function}, PinRef{p1, n1, function}};
}

// Gate classes: their RCGC/PR/PP register offsets.
constexpr std::uint32_t kTimerGate = 0x04, kGpioGate = 0x08, kUartGate = 0x18, kI2cGate = 0x20, kWideTimerGate = 0x5C, kPwmGate = 0x40;
constexpr ModelInfo kWideTimer{&GpTimer::make_wide, &GpTimer::wide_register_table};

constexpr BlockEntry kBlocks[] = {
    // name       base        size  gate                    irq  inst pins                          model
    {"sysctl",   0x400FE000, k4K, kNoGate,                 -1,  0, kNoPins,                      model<SysCtl>()},
    {"scs",      map::kScsBase, map::kScsSize, kNoGate,                -1,  0, kNoPins,                      model<Scs>()},
    {"systick",  0xE000E010, 0x10, kNoGate,                -1,  0, kNoPins,                      model<SysTick>()},
    {"dcb",      0xE000EDF0, 0x10, kNoGate,                -1,  0, kNoPins,                      model<DebugControl>()},
    {"itm",      0xE0000000, k4K, kNoGate,                 -1,  0, kNoPins,                      model<Itm>()},
    {"dwt",      0xE0001000, k4K, kNoGate,                 -1,  0, kNoPins,                      model<Dwt>()},
    {"fpb",      0xE0002000, k4K, kNoGate,                 -1,  0, kNoPins,                      model<Fpb>()},
    {"rom_table", RomTable::kBase, k4K, kNoGate,           -1,  0, kNoPins,                      model<RomTable>()},
    {"gpio_a",   0x40004000, k4K, Gate{kGpioGate, 0},       0,  0, kNoPins,                      model<GpioPort>()},
    {"gpio_b",   0x40005000, k4K, Gate{kGpioGate, 1},       1,  1, kNoPins,                      model<GpioPort>()},
    {"gpio_c",   0x40006000, k4K, Gate{kGpioGate, 2},       2,  2, kNoPins,                      model<GpioPort>()},
    {"gpio_d",   0x40007000, k4K, Gate{kGpioGate, 3},       3,  3, kNoPins,                      model<GpioPort>()},
    {"gpio_e",   0x40024000, k4K, Gate{kGpioGate, 4},       4,  4, kNoPins,                      model<GpioPort>()},
    {"gpio_f",   0x40025000, k4K, Gate{kGpioGate, 5},      30,  5, kNoPins,                      model<GpioPort>()},
    {"uart0",    0x4000C000, k4K, Gate{kUartGate, 0},       5,  0, pins('A', 0, 'A', 1, 1),      model<Uart>()},
    {"uart1",    0x4000D000, k4K, Gate{kUartGate, 1},       6,  1, pins('B', 0, 'B', 1, 1),      model<Uart>()},
    {"uart2",    0x4000E000, k4K, Gate{kUartGate, 2},      33,  2, pins('D', 6, 'D', 7, 1),      model<Uart>()},
    {"uart3",    0x4000F000, k4K, Gate{kUartGate, 3},      59,  3, pins('C', 6, 'C', 7, 1),      model<Uart>()},
    {"uart4",    0x40010000, k4K, Gate{kUartGate, 4},      60,  4, pins('C', 4, 'C', 5, 1),      model<Uart>()},
    {"uart5",    0x40011000, k4K, Gate{kUartGate, 5},      61,  5, pins('E', 4, 'E', 5, 1),      model<Uart>()},
    {"uart6",    0x40012000, k4K, Gate{kUartGate, 6},      62,  6, pins('D', 4, 'D', 5, 1),      model<Uart>()},
    {"uart7",    0x40013000, k4K, Gate{kUartGate, 7},      63,  7, pins('E', 0, 'E', 1, 1),      model<Uart>()},
    {"i2c0",     0x40020000, k4K, Gate{kI2cGate, 0},        8,  0, pins('B', 2, 'B', 3, 3),      model<I2cMaster>()},
    {"i2c1",     0x40021000, k4K, Gate{kI2cGate, 1},       37,  1, pins('A', 6, 'A', 7, 3),      model<I2cMaster>()},
    {"i2c2",     0x40022000, k4K, Gate{kI2cGate, 2},       68,  2, pins('E', 4, 'E', 5, 3),      model<I2cMaster>()},
    {"i2c3",     0x40023000, k4K, Gate{kI2cGate, 3},       69,  3, pins('D', 0, 'D', 1, 3),      model<I2cMaster>()},
    {"timer0",   0x40030000, k4K, Gate{kTimerGate, 0},     19,  0, kNoPins,                      model<GpTimer>()},
    {"timer1",   0x40031000, k4K, Gate{kTimerGate, 1},     21,  1, kNoPins,                      model<GpTimer>()},
    {"timer2",   0x40032000, k4K, Gate{kTimerGate, 2},     23,  2, kNoPins,                      model<GpTimer>()},
    {"timer3",   0x40033000, k4K, Gate{kTimerGate, 3},     35,  3, kNoPins,                      model<GpTimer>()},
    {"timer4",   0x40034000, k4K, Gate{kTimerGate, 4},     70,  4, kNoPins,                      model<GpTimer>()},
    {"timer5",   0x40035000, k4K, Gate{kTimerGate, 5},     92,  5, kNoPins,                      model<GpTimer>()},
    {"wtimer0",  0x40036000, k4K, Gate{kWideTimerGate, 0}, 94,  0, kNoPins,                      kWideTimer},
    {"wtimer1",  0x40037000, k4K, Gate{kWideTimerGate, 1}, 96,  1, kNoPins,                      kWideTimer},
    {"wtimer2",  0x4004C000, k4K, Gate{kWideTimerGate, 2}, 98,  2, kNoPins,                      kWideTimer},
    {"wtimer3",  0x4004D000, k4K, Gate{kWideTimerGate, 3}, 100, 3, kNoPins,                      kWideTimer},
    {"wtimer4",  0x4004E000, k4K, Gate{kWideTimerGate, 4}, 102, 4, kNoPins,                      kWideTimer},
    {"wtimer5",  0x4004F000, k4K, Gate{kWideTimerGate, 5}, 104, 5, kNoPins,                      kWideTimer},
    {"pwm0",     0x40028000, k4K, Gate{kPwmGate, 0},       10,  0, kNoPins,                      model<PwmModule>()},
    {"pwm1",     0x40029000, k4K, Gate{kPwmGate, 1},      134,  1, kNoPins,                      model<PwmModule>()},
};

constexpr BoardWiring kWiring{
    "uart0",
    "i2c1",
    0x60,
    {Led{"red", {'F', 1, 0}}, Led{"blue", {'F', 2, 0}}, Led{"green", {'F', 3, 0}}},
    {Button{"SW1", {'F', 4, 0}}, Button{"SW2", {'F', 0, 0}}},
    "blue",
};

// ---- the table's rules, checked by the compiler --------------------------------

constexpr bool blocks_apart() {
    for (const auto& a : kBlocks)
        for (const auto& b : kBlocks)
            if (&a != &b && a.base < b.base + b.size && b.base < a.base + a.size) {
                // A block may lie inside another one (a window of it), never across its edge.
                const bool inside = (a.base >= b.base && a.base + a.size <= b.base + b.size) ||
                                    (b.base >= a.base && b.base + b.size <= a.base + a.size);
                if (!inside) return false;
            }
    return true;
}
constexpr bool irqs_unique() {
    for (const auto& a : kBlocks)
        for (const auto& b : kBlocks)
            if (&a != &b && a.irq >= 0 && a.irq == b.irq) return false;
    return true;
}
constexpr bool gates_unique() {
    for (const auto& a : kBlocks)
        for (const auto& b : kBlocks)
            if (&a != &b && a.gate && b.gate && a.gate->rcgc_offset == b.gate->rcgc_offset && a.gate->bit == b.gate->bit)
                return false;
    return true;
}
constexpr bool names_unique() {
    for (const auto& a : kBlocks)
        for (const auto& b : kBlocks)
            if (&a != &b && a.name == b.name) return false;
    return true;
}
static_assert(blocks_apart(), "two blocks of the platform overlap");
static_assert(irqs_unique(), "two blocks of the platform share a device interrupt");
static_assert(gates_unique(), "two blocks of the platform share a clock gate");
static_assert(names_unique(), "two blocks of the platform share a name");

}  // namespace

std::span<const BlockEntry> platform_blocks() { return kBlocks; }

const BlockEntry& platform_block(std::string_view name) {
    for (const auto& b : kBlocks)
        if (b.name == name) return b;
    throw std::out_of_range("the platform has no block named '" + std::string(name) + "'");
}

const BlockEntry* platform_block_at(std::uint32_t address) {
    const BlockEntry* best = nullptr;
    for (const auto& b : kBlocks)
        if (address >= b.base && address - b.base < b.size && (best == nullptr || b.size < best->size)) best = &b;
    return best;
}

std::optional<RegisterRef> platform_register_at(std::uint32_t address) {
    const BlockEntry* b = platform_block_at(address);
    if (b == nullptr) return std::nullopt;
    RegisterRef r{"", b, nullptr};
    for (char c : b->name)
        if (c != '_') r.block.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    const std::uint32_t word = (address - b->base) / 4;
    for (const Register& reg : b->model.registers())
        if (word >= reg.offset / 4 && word < reg.offset / 4 + reg.count) r.reg = &reg;
    return r;
}

std::vector<Gate> platform_gates() {
    std::vector<Gate> out;
    for (const auto& b : kBlocks)
        if (b.gate) out.push_back(*b.gate);
    return out;
}

const BoardWiring& board_wiring() { return kWiring; }

}  // namespace board
