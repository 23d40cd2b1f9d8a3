// The micro DMA controller (0x400FF000): 32 channels, a control table in
// SRAM, basic, auto and ping-pong transfers started by software or by the
// peripherals' request lines (core/dma_request.hpp).
//
// Registers: STAT (0 MASTEN, 20:16 channels - 1), CFG (0 MASTEN), CTLBASE
// (1024-byte aligned), ALTBASE (CTLBASE + 0x200), WAITSTAT (reads 0),
// SWREQ, USEBURSTSET/CLR, REQMASKSET/CLR, ENASET/CLR, ALTSET/CLR,
// PRIOSET/CLR (a SET register reads the bits, a store of ones to SET sets
// them, to CLR clears them), ERRCLR (bit 0: a bus error happened; a 1 clears
// it), CHASGN (stored), CHIS (bit n: channel n finished; w1c), CHMAP0-3 (4
// bits a channel: its peripheral), the peripheral and cell identification words.
//
// Control table: channel n's primary entry at CTLBASE + 16 n, its alternate
// at CTLBASE + 0x200 + 16 n: source end pointer, destination end pointer,
// control word (31:30 DSTINC, 29:28 DSTSIZE, 27:26 SRCINC, 25:24 SRCSIZE:
// 0 byte, 1 halfword, 2 word, increment 3 = none; 17:14 ARBSIZE, 2^n
// items; 13:4 XFERSIZE, items - 1; 2:0 XFERMODE). Item i of N is moved from
// source end - (N - 1 - i) x increment to destination end - (N - 1 - i) x
// increment.
//
// Model choices where the chip's description is silent:
// - Timing: one item every 2 system clocks. The first item moves 2 clocks
//   after the request (the store to SWREQ or ENASET, the peripheral's
//   request rising); arbitration and the control entry's fetch and
//   write-back take no further time. The core is not slowed.
// - Requests: a channel takes part while ENA is set and master enable is on.
//   It asks when SWREQ set its bit, or its peripheral (by CHMAP, table
//   below) asks for a burst, or for a single transfer (unless USEBURST is
//   set), and REQMASK does not mask it. PRIO channels go first, then the
//   lowest channel number.
// - A software request or a burst moves 2^ARBSIZE items (or what is left),
//   a single request one item; then the controller arbitrates again. Auto
//   mode: one request runs the transfer to its end (arbitrating every
//   2^ARBSIZE items). A software request is taken when its first item moves.
// - After each arbitration run the control word is written back with the
//   items left (XFERSIZE = left - 1); at the end with XFERMODE 0 and
//   XFERSIZE 0. Basic and auto: the channel's ENA clears. Ping-pong: ALT
//   toggles and the other entry goes on; if it holds XFERMODE 0 (stop) the
//   channel's ENA clears.
// - Completion: CHIS bit set and an interrupt: the peripheral's device
//   interrupt (pended) for a channel CHMAP gives a peripheral, the uDMA
//   software interrupt (46) otherwise.
// - A request on an entry with XFERMODE 0, or the scatter-gather modes
//   (4-7, not modelled), clears the channel's ENA (reported). A source or
//   destination nothing answers (an ungated block, outside memory) is a bus
//   error: ERRCLR reads 1, the channel's ENA clears, interrupt 47. SRCSIZE
//   and DSTSIZE differing is reported (the item is read at SRCSIZE and
//   written at DSTSIZE).
// - Peripheral requests modelled (CHMAP encoding: channel):
//   0: 8/9 UART0 RX/TX, 10/11 SSI0 RX/TX, 14-17 ADC0 sequencers 0-3,
//      22/23 UART1 RX/TX, 24/25 SSI1 RX/TX;
//   1: 0/1 UART2 RX/TX, 8/9 UART1 RX/TX, 10/11 SSI1 RX/TX, 12/13 UART2
//      RX/TX, 24-27 ADC1 sequencers 0-3;
//   2: 12/13 SSI2 RX/TX, 14/15 SSI3 RX/TX, 16/17 UART3 RX/TX, 18/19 UART4
//      RX/TX, 20/21 UART7 RX/TX.
//   Every other assignment (timers, GPIO, USB, ...) never requests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/device.hpp"
#include "core/dma_request.hpp"
#include "core/kit.hpp"

namespace board {

class BuildContext;
class MemoryMap;
class Scs;
struct BlockEntry;

class Udma final : public Device, public DmaRequestSink {
public:
    static constexpr unsigned kChannels = 32;
    static constexpr std::uint32_t kStat = 0x000, kCfg = 0x004, kCtlBase = 0x008, kAltBase = 0x00C, kWaitStat = 0x010,
                                   kSwReq = 0x014, kUseBurstSet = 0x018, kUseBurstClr = 0x01C, kReqMaskSet = 0x020,
                                   kReqMaskClr = 0x024, kEnaSet = 0x028, kEnaClr = 0x02C, kAltSet = 0x030,
                                   kAltClr = 0x034, kPrioSet = 0x038, kPrioClr = 0x03C, kErrClr = 0x04C,
                                   kChAsgn = 0x500, kChIs = 0x504, kChMap0 = 0x510;
    using DstInc = Field<30, 2>;
    using DstSize = Field<28, 2>;
    using SrcInc = Field<26, 2>;
    using SrcSize = Field<24, 2>;
    using ArbSize = Field<14, 4>;
    using XferSize = Field<4, 10>;
    using XferMode = Field<0, 3>;
    enum Mode : unsigned { kStop = 0, kBasic = 1, kAuto = 2, kPingPong = 3 };
    static constexpr unsigned kItemClocks = 2;
    static constexpr unsigned kSoftwareIrq = 46, kErrorIrq = 47;

    Udma(BuildContext& context, const BlockEntry& entry);

    [[nodiscard]] std::string_view name() const override { return name_; }
    void reset() override;
    [[nodiscard]] std::span<const Register> registers() const override { return register_table(); }
    [[nodiscard]] static std::span<const Register> register_table();
    void visit_state(StateVisitor& v) override;
    void dma_kick() override;

    // The bus the controller moves data on (the board's memory map, rebuilt
    // at a system reset); null: every access is a bus error.
    void attach_memory(MemoryMap* memory) { memory_ = memory; }
    // Items moved since power-up.
    [[nodiscard]] std::uint64_t items() const { return items_; }

private:
    struct Source {
        std::uint8_t channel, encoding;
        const char* block;
        std::uint8_t line;
    };
    static const std::array<Source, 34> kSources;

    void store_cfg(std::uint32_t value);
    void store_ctlbase(std::uint32_t value);
    void store_pair(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);
    void store_swreq(std::uint32_t value);
    void store_errclr(std::uint32_t value);
    [[nodiscard]] std::uint32_t peek_stat() const;
    [[nodiscard]] std::uint32_t peek_altbase() const { return ctlbase_ + 0x200; }

    // The peripheral line serving channel c under its CHMAP, -1 none.
    [[nodiscard]] int source_of(unsigned c) const;
    [[nodiscard]] bool requesting(unsigned c, bool& burst) const;
    [[nodiscard]] int arbitrate(bool& burst) const;
    void schedule();
    void step();
    bool begin_run();
    void end_run();
    void complete(unsigned c);
    void bus_error(unsigned c, std::uint32_t address);
    void disable(unsigned c) { ena_ &= ~(1u << c); sw_req_ &= ~(1u << c); auto_ &= ~(1u << c); }
    [[nodiscard]] std::uint32_t entry_address(unsigned c, bool alt) const {
        return ctlbase_ + (alt ? 0x200u : 0u) + 16u * c;
    }
    bool read_word(std::uint32_t address, std::uint32_t& value);
    bool write_word(std::uint32_t address, std::uint32_t value);

    Clock& clock_;
    Scs& scs_;
    std::string name_;
    MemoryMap* memory_ = nullptr;  // not owned
    std::array<DmaRequester*, 34> requesters_{};  // by kSources index; not owned
    std::array<int, 34> source_irq_{};

    std::uint32_t cfg_ = 0, ctlbase_ = 0, useburst_ = 0, reqmask_ = 0, ena_ = 0, alt_ = 0, prio_ = 0, err_ = 0,
                  chasgn_ = 0, chis_ = 0;
    std::uint32_t chmap0_ = 0, chmap1_ = 0, chmap2_ = 0, chmap3_ = 0;
    [[nodiscard]] std::uint32_t chmap(unsigned i) const {
        return i == 0 ? chmap0_ : i == 1 ? chmap1_ : i == 2 ? chmap2_ : chmap3_;
    }
    std::uint32_t sw_req_ = 0, auto_ = 0;
    // The run under way: channel (-1 none), its entry, items left in the run and in the transfer.
    int active_ = -1;
    bool active_alt_ = false;
    std::uint32_t src_end_ = 0, dst_end_ = 0, control_ = 0, run_left_ = 0, left_ = 0;
    Event step_;
    std::uint64_t items_ = 0;
};

}  // namespace board
