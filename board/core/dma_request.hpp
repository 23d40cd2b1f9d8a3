// The request lines between peripherals and the uDMA controller.
//
// A peripheral that can be served by the uDMA (a UART's FIFOs, an SSI's, an
// ADC sequencer's) derives from DmaRequester and answers dma_level(line) for
// each of its lines: whether it asks for a single transfer (room for one
// item, or one item waiting) and whether it asks for a burst (its FIFO at
// its trigger level). The levels are read by the controller when it
// arbitrates, so they are never stored twice; a peripheral calls
// dma_kick() whenever one of its levels may have risen, so that an idle
// controller looks again.
//
// Lines: UART and SSI 0 = receive, 1 = transmit; ADC line n = sequencer n.
#pragma once

namespace board {

struct DmaLevel {
    bool single = false;
    bool burst = false;
};

// The controller's side: told that some request may have risen.
class DmaRequestSink {
public:
    virtual ~DmaRequestSink() = default;
    virtual void dma_kick() = 0;
};

class DmaRequester {
public:
    virtual ~DmaRequester() = default;
    // The request of line `line` now.
    [[nodiscard]] virtual DmaLevel dma_level(unsigned line) const = 0;
    // Called by the controller when it is built (it is listed after the
    // peripherals it serves).
    void connect_dma(DmaRequestSink& sink) { dma_sink_ = &sink; }

protected:
    void dma_kick() const {
        if (dma_sink_ != nullptr) dma_sink_->dma_kick();
    }

private:
    DmaRequestSink* dma_sink_ = nullptr;  // not owned; the board's controller outlives the peripherals' use of it
};

}  // namespace board
