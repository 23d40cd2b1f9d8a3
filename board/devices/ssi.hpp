// Synchronous serial interfaces SSI0-SSI3 (0x40008000 + 0x1000 x n) as SPI
// masters (frame format 0), with their FIFOs, interrupts and uDMA requests, and
// the SPI device the board's description attaches to one of them.
//
// Registers: CR0 (15:8 SCR, 7 SPH, 6 SPO, 5:4 FRF, 3:0 DSS = bits - 1),
// CR1 (0 LBM, 1 SSE, 2 MS, 3 SOD, 4 EOT), DR, SR (0 TFE, 1 TNF, 2 RNE,
// 3 RFF, 4 BSY), CPSR (7:0 CPSDVSR, even), IM, RIS, MIS (= RIS & IM), ICR
// (w1c ROR, RT) with bits 0 ROR, 1 RT, 2 RX, 3 TX; DMACTL (0 RXDMAE,
// 1 TXDMAE); CC (0 system clock, 5 PIOSC); the peripheral and cell
// identification words at 0xFD0-0xFFC.
//
// Frames (master, SSE = 1): a word stored to DR waits in the 8-entry
// transmit FIFO and goes out MSB first, DSS + 1 bits (4 to 16), at
// T = CPSDVSR x (1 + SCR) clocks of its source a bit (taken when the frame
// starts). With t0 the frame's start, FSS falls at t0, the clock's edges
// are at t0 + T/2 + j x T/2 (j = 0 .. 2 x bits - 1), the clock idles at SPO;
// SPH = 0: each bit is put out at t0 + k x T and taken on the leading edge,
// SPH = 1: put out on the leading edge and taken on the trailing one. The
// received word lands in the 8-entry receive FIFO at the last edge
// (t0 + bits x T). Then, with SPH = 1 and a word waiting, the next frame
// starts at once with FSS kept low (a transaction of several frames); else
// FSS rises T/2 later and the next frame starts no earlier than
// t0 + (bits + 1) x T.
//
// Model choices where the chip's description is silent:
// - Slave mode (MS = 1) and frame formats 1 and 2 are not
//   modelled: slave mode sends nothing, the other formats are sent as SPI
//   frames; both are reported.
// - A store to DR while the transmit FIFO is full is lost (reported); a load
//   of DR while the receive FIFO is empty reads 0. A word that finds the
//   receive FIFO full is lost and sets ROR.
// - CPSDVSR below 2 sends nothing until a valid one is stored; an odd value
//   is taken with its bit 0 cleared (it reads so); both reported.
// - RIS.RX: receive FIFO half full or more (4 words); RIS.TX: transmit FIFO
//   half empty or less, or with EOT: empty and the last frame done; RT: words
//   waiting and no frame for 32 bit times. MIS != 0 drives the device
//   interrupt as a level.
// - Loopback (LBM): each frame's word lands in the SSI's own receive FIFO;
//   the pins and the attached device see nothing.
// - Pins (PCTL function 2; SSI3 on PD0-PD3 function 1): CLK, FSS, RX, TX =
//   SSI0 PA2-PA5, SSI1 PF2, PF3, PF0, PF1, SSI2 PB4-PB7, SSI3 PD0-PD3. A
//   frame reaches the device only while CLK and TX are routed to the SSI;
//   the device's chip select is FSS while that pin is routed to the SSI,
//   else the pin's GPIO level (a chip select driven by software). RX reads
//   0 while nothing drives it (no device selected, the pin not routed).
// - uDMA requests: receive single while a word waits, burst from 4; transmit
//   single while the FIFO has room, burst while it is half empty; each only
//   with its DMACTL bit.
// - Waveforms: in scope ssiN, wires ssiNclk, ssiNfss, ssiNrx, ssiNtx (the
//   chip's signal names), reported when a frame starts (FSS idles high, the
//   clock at SPO from the CR0 store on).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/device.hpp"
#include "core/dma_request.hpp"
#include "core/kit.hpp"

namespace board {

class BuildContext;
class GpioPort;
struct BlockEntry;

// A device on an SPI bus: selected, then one frame at a time.
class SpiDevice {
public:
    virtual ~SpiDevice() = default;
    [[nodiscard]] virtual std::string_view kind() const = 0;
    // Chip select asserted (true) or released (false).
    virtual void select(bool selected) = 0;
    // One frame of `bits` bits while selected: the word it receives on its
    // input, the word it sends back at the same time.
    virtual std::uint16_t exchange(std::uint16_t in, unsigned bits) = 0;
    virtual void reset() = 0;
    virtual void visit_state(StateVisitor& v) = 0;
};

class Ssi final : public Device, public DmaRequester {
public:
    static constexpr std::uint32_t kCr0 = 0x000, kCr1 = 0x004, kDr = 0x008, kSr = 0x00C, kCpsr = 0x010, kIm = 0x014,
                                   kRis = 0x018, kMis = 0x01C, kIcr = 0x020, kDmaCtl = 0x024, kCc = 0xFC8;
    using Scr = Field<8, 8>;
    using Sph = Bit<7>;
    using Spo = Bit<6>;
    using Frf = Field<4, 2>;
    using Dss = Field<0, 4>;
    using Lbm = Bit<0>;
    using Sse = Bit<1>;
    using Ms = Bit<2>;
    using Eot = Bit<4>;
    static constexpr std::uint32_t kSrTfe = 1u << 0, kSrTnf = 1u << 1, kSrRne = 1u << 2, kSrRff = 1u << 3,
                                   kSrBsy = 1u << 4;
    static constexpr std::uint32_t kIntRor = 1u << 0, kIntRt = 1u << 1, kIntRx = 1u << 2, kIntTx = 1u << 3;
    static constexpr std::uint32_t kDmaRx = 1u << 0, kDmaTx = 1u << 1;
    static constexpr std::size_t kFifoDepth = 8;
    enum Pin : unsigned { kClk, kFss, kRx, kTx };

    struct PinMap {
        char port;
        std::array<unsigned, 4> pin;  // CLK, FSS, RX, TX
        unsigned function;
    };
    // The pins of SSI n.
    [[nodiscard]] static PinMap pin_map(unsigned instance);

    // ports: the GPIO port of the pins (null: always routed, no software
    // chip select); irq null: no interrupt line (bare model tests).
    Ssi(Clock& clock, ClockSource& sysclk, ClockSource& piosc, unsigned instance, GpioPort* port,
        std::string name = "ssi0", IrqSink* irq = nullptr, unsigned device_irq = 0);
    // Built from the platform table (the board attaches the device its
    // description puts on the bus).
    Ssi(BuildContext& context, const BlockEntry& entry);
    ~Ssi() override;

    [[nodiscard]] std::string_view name() const override { return name_; }
    void reset() override;
    [[nodiscard]] std::span<const Register> registers() const override { return register_table(); }
    [[nodiscard]] static std::span<const Register> register_table();
    void visit_state(StateVisitor& v) override;
    [[nodiscard]] DmaLevel dma_level(unsigned line) const override;

    // Puts `device` on the bus (replacing the one there).
    void attach(std::unique_ptr<SpiDevice> device);
    [[nodiscard]] SpiDevice* device() const { return device_.get(); }
    // Reports CLK, FSS, RX and TX on wires "<name>.<name>clk" and so on. The sink
    // must outlive the model.
    void attach_wave(WaveSink& wave);

    // One bit's time with the current settings (0 while none is valid).
    [[nodiscard]] Picos bit_time_ps() const;
    [[nodiscard]] std::uint64_t frames() const { return frames_; }
    [[nodiscard]] std::uint64_t lost_words() const { return lost_; }
    [[nodiscard]] bool irq_level() const { return line_; }

private:
    [[nodiscard]] std::uint32_t peek_dr() const;
    std::uint32_t load_dr();
    void store_dr(std::uint32_t value);
    void store_cr0(std::uint32_t value);
    void store_cr1(std::uint32_t value);
    void store_cpsr(std::uint32_t value);
    void store_cc(std::uint32_t value);
    void store_icr(std::uint32_t value);
    [[nodiscard]] std::uint32_t peek_sr() const;
    [[nodiscard]] std::uint32_t peek_ris() const;
    [[nodiscard]] std::uint32_t peek_mis() const;
    void changed();

    [[nodiscard]] unsigned bits() const;
    [[nodiscard]] bool busy() const { return frame_.pending() || release_.pending() || !tx_fifo_.empty(); }
    [[nodiscard]] bool routed(Pin p) const;
    [[nodiscard]] bool chip_select_low() const;
    void set_selected(bool selected);
    void try_start();
    void start_frame();
    void end_frame();
    void release_fss();
    void on_rx_timeout();
    void draw(Pin p, bool level, Picos when);

    Clock& clock_;
    ClockInput sysclk_;
    ClockInput piosc_;
    unsigned instance_;
    GpioPort* port_;  // not owned
    PinMap pins_;
    std::string name_;
    IrqSink* irq_;
    unsigned device_irq_;

    std::uint32_t cr0_ = 0, cr1_ = 0, cpsr_ = 0, im_ = 0, ris_ = 0, dmactl_ = 0, cc_ = 0;
    std::deque<std::uint16_t> tx_fifo_, rx_fifo_;
    std::uint16_t received_ = 0;  // the word of the frame on the line
    bool fss_low_ = false;        // FSS driven low (a transaction under way)
    bool selected_ = false;       // the device's chip select as it last saw it
    Picos next_start_ = 0;
    Picos half_bit_ = 0;          // of the frame on the line
    Event start_, frame_, release_, rx_timeout_;
    bool line_ = false;
    bool reported_mode_ = false, reported_format_ = false;
    std::uint64_t frames_ = 0, lost_ = 0;

    std::unique_ptr<SpiDevice> device_;
    WaveSink* wave_ = nullptr;  // not owned
    std::array<int, 4> wire_{-1, -1, -1, -1};
};

}  // namespace board
