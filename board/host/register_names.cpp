#include "host/register_names.hpp"

#include <array>
#include <cstdio>
#include <string_view>

namespace board {
namespace {

struct Reg {
    std::uint32_t offset;
    const char* name;
    const char* const* bits;
};

struct Block {
    std::uint32_t base, size;
    const char* name;
    const Reg* regs;
    std::size_t count;
};

// Bit names as read, bit 0 first (32 entries, unnamed ones null).
constexpr std::array<const char*, 32> kMcs = {"BUSY", "ERROR", "ADRACK", "DATACK", "ARBLST", "IDLE", "BUSBSY", "CLKTO"};
constexpr std::array<const char*, 32> kMbmon = {"SCL", "SDA"};
constexpr std::array<const char*, 32> kFr = {nullptr, nullptr, nullptr, "BUSY", "RXFE", "TXFF", "RXFF", "TXFE"};
constexpr std::array<const char*, 32> kSysRis = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "PLLLRIS"};
constexpr std::array<const char*, 32> kPllStat = {"LOCK"};
constexpr std::array<const char*, 32> kTimerRis = {"TATORIS"};
constexpr std::array<const char*, 32> kTimerCtl = {"TAEN", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, "TBEN"};
constexpr std::array<const char*, 32> kStCtrl = {"ENABLE", "TICKINT", "CLKSOURCE", nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, "COUNT"};
// One bit per instance (run-mode clock gates, presence and ready bits).
constexpr std::array<const char*, 32> kGpioPorts = {"A", "B", "C", "D", "E", "F"};
constexpr std::array<const char*, 32> kInstances = {"0", "1", "2", "3", "4", "5", "6", "7"};

constexpr Reg kSysCtl[] = {
    {0x050, "RIS", kSysRis.data()},       {0x058, "MISC", nullptr},
    {0x060, "RCC", nullptr},              {0x070, "RCC2", nullptr},
    {0x160, "PLLFREQ0", nullptr},         {0x164, "PLLFREQ1", nullptr},
    {0x168, "PLLSTAT", kPllStat.data()},  {0x304, "PPTIMER", kInstances.data()},
    {0x308, "PPGPIO", kGpioPorts.data()}, {0x318, "PPUART", kInstances.data()},
    {0x320, "PPI2C", kInstances.data()},  {0x604, "RCGCTIMER", kInstances.data()},
    {0x608, "RCGCGPIO", kGpioPorts.data()}, {0x618, "RCGCUART", kInstances.data()},
    {0x620, "RCGCI2C", kInstances.data()}, {0xA04, "PRTIMER", kInstances.data()},
    {0xA08, "PRGPIO", kGpioPorts.data()}, {0xA18, "PRUART", kInstances.data()},
    {0xA20, "PRI2C", kInstances.data()},
};
constexpr Reg kGpio[] = {
    {0x3FC, "DATA", nullptr}, {0x400, "DIR", nullptr},  {0x404, "IS", nullptr},    {0x408, "IBE", nullptr},
    {0x40C, "IEV", nullptr},  {0x410, "IM", nullptr},   {0x414, "RIS", nullptr},   {0x418, "MIS", nullptr},
    {0x41C, "ICR", nullptr},  {0x420, "AFSEL", nullptr}, {0x500, "DR2R", nullptr}, {0x504, "DR4R", nullptr},
    {0x508, "DR8R", nullptr}, {0x50C, "ODR", nullptr},  {0x510, "PUR", nullptr},   {0x514, "PDR", nullptr},
    {0x518, "SLR", nullptr},  {0x51C, "DEN", nullptr},  {0x520, "LOCK", nullptr},  {0x524, "CR", nullptr},
    {0x528, "AMSEL", nullptr}, {0x52C, "PCTL", nullptr},
};
constexpr Reg kI2c[] = {
    {0x000, "MSA", nullptr},  {0x004, "MCS", kMcs.data()}, {0x008, "MDR", nullptr},  {0x00C, "MTPR", nullptr},
    {0x010, "MIMR", nullptr}, {0x014, "MRIS", nullptr},    {0x018, "MMIS", nullptr}, {0x01C, "MICR", nullptr},
    {0x020, "MCR", nullptr},  {0x02C, "MBMON", kMbmon.data()}, {0xFC0, "PP", nullptr}, {0xFC4, "PC", nullptr},
};
constexpr Reg kUart[] = {
    {0x000, "DR", nullptr},   {0x004, "RSR", nullptr}, {0x018, "FR", kFr.data()},  {0x020, "ILPR", nullptr},
    {0x024, "IBRD", nullptr}, {0x028, "FBRD", nullptr}, {0x02C, "LCRH", nullptr},  {0x030, "CTL", nullptr},
    {0x034, "IFLS", nullptr}, {0x038, "IM", nullptr},   {0x03C, "RIS", nullptr},   {0x040, "MIS", nullptr},
    {0x044, "ICR", nullptr},  {0xFC8, "CC", nullptr},
};
constexpr Reg kTimer[] = {
    {0x000, "CFG", nullptr}, {0x004, "TAMR", nullptr}, {0x00C, "CTL", kTimerCtl.data()},
    {0x018, "IMR", nullptr}, {0x01C, "RIS", kTimerRis.data()}, {0x020, "MIS", kTimerRis.data()},
    {0x024, "ICR", nullptr}, {0x028, "TAILR", nullptr}, {0x048, "TAR", nullptr}, {0x050, "TAV", nullptr},
};
constexpr Reg kScs[] = {
    {0x010, "STCTRL", kStCtrl.data()}, {0x014, "STRELOAD", nullptr}, {0x018, "STCURRENT", nullptr},
    {0xD04, "ICSR", nullptr},          {0xD08, "VTOR", nullptr},     {0xD0C, "AIRCR", nullptr},
    {0xD24, "SHCSR", nullptr},         {0xD28, "CFSR", nullptr},     {0xD2C, "HFSR", nullptr},
    {0xD38, "BFAR", nullptr},          {0xD88, "CPACR", nullptr},    {0xF34, "FPCCR", nullptr},
};

template <std::size_t N>
constexpr Block block(std::uint32_t base, std::uint32_t size, const char* name, const Reg (&regs)[N]) {
    return Block{base, size, name, regs, N};
}

constexpr Block kBlocks[] = {
    block(0x400FE000, 0x1000, "SYSCTL", kSysCtl),
    block(0x40004000, 0x1000, "GPIOA", kGpio), block(0x40005000, 0x1000, "GPIOB", kGpio),
    block(0x40006000, 0x1000, "GPIOC", kGpio), block(0x40007000, 0x1000, "GPIOD", kGpio),
    block(0x40024000, 0x1000, "GPIOE", kGpio), block(0x40025000, 0x1000, "GPIOF", kGpio),
    block(0x40020000, 0x1000, "I2C0", kI2c),   block(0x40021000, 0x1000, "I2C1", kI2c),
    block(0x40022000, 0x1000, "I2C2", kI2c),   block(0x40023000, 0x1000, "I2C3", kI2c),
    block(0x4000C000, 0x1000, "UART0", kUart), block(0x4000D000, 0x1000, "UART1", kUart),
    block(0x4000E000, 0x1000, "UART2", kUart), block(0x4000F000, 0x1000, "UART3", kUart),
    block(0x40010000, 0x1000, "UART4", kUart), block(0x40011000, 0x1000, "UART5", kUart),
    block(0x40012000, 0x1000, "UART6", kUart), block(0x40013000, 0x1000, "UART7", kUart),
    block(0x40030000, 0x1000, "TIMER0", kTimer), block(0x40031000, 0x1000, "TIMER1", kTimer),
    block(0x40032000, 0x1000, "TIMER2", kTimer), block(0x40033000, 0x1000, "TIMER3", kTimer),
    block(0x40034000, 0x1000, "TIMER4", kTimer), block(0x40035000, 0x1000, "TIMER5", kTimer),
    block(0xE000E000, 0x1000, "SCS", kScs),
};

}  // namespace

std::string RegisterName::text(std::uint32_t address) const {
    if (!reg.empty()) return block + " " + reg;
    char buf[24];
    std::snprintf(buf, sizeof buf, " +0x%03X", address & 0xFFFu);
    return block + buf;
}

std::string RegisterName::bit_names(std::uint32_t mask) const {
    if (bits == nullptr || mask == 0) return {};
    std::string out;
    for (unsigned b = 0; b < 32; ++b) {
        if ((mask & (1u << b)) == 0) continue;
        if (bits[b] == nullptr) return {};
        if (!out.empty()) out += '|';
        out += bits[b];
    }
    return out;
}

std::optional<RegisterName> name_register(std::uint32_t address) {
    for (const Block& b : kBlocks) {
        if (address - b.base >= b.size) continue;
        const std::uint32_t off = (address - b.base) & ~3u;
        RegisterName n{b.name, "", nullptr};
        const bool gpio = std::string_view(b.name).starts_with("GPIO");
        for (std::size_t i = 0; i < b.count; ++i) {
            if (b.regs[i].offset == off || (gpio && off < 0x400 && b.regs[i].offset == 0x3FC)) {
                n.reg = b.regs[i].name;
                n.bits = b.regs[i].bits;
                break;
            }
        }
        return n;
    }
    return std::nullopt;
}

}  // namespace board
