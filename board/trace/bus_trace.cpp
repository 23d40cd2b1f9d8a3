#include "trace/bus_trace.hpp"

#include <cstdio>

namespace board {

namespace {

std::string hex(std::uint8_t b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned>(b));
    return buf;
}

}  // namespace

BusTrace::BusTrace(const std::string& path) : out_(path, "bus trace") {}

BusTrace::BusTrace(const std::string& path, I2cBus& bus) : BusTrace(path) { attach(bus); }

BusTrace::~BusTrace() { detach(); }

void BusTrace::attach(I2cBus& bus) {
    detach();
    bus_ = &bus;
    listener_ = bus.add_listener([this](const BusEvent& ev) { on_event(ev); });
}

void BusTrace::detach() {
    if (bus_ != nullptr) bus_->remove_listener(listener_);
    bus_ = nullptr;
    listener_ = 0;
}

void BusTrace::flush() { out_.flush(); }

void BusTrace::mark_reset(Picos when) {
    out_.write(format_time(when));
    out_.write(" RESET\n");
}
void BusTrace::close() { out_.close(); }

std::string BusTrace::format(const BusEvent& ev) {
    std::string line = format_time(ev.when) + " ";
    switch (ev.kind) {
        case BusEvent::Start: line += "START"; break;
        case BusEvent::RepeatedStart: line += "RESTART"; break;
        case BusEvent::Address:
            line += "ADDR " + hex(ev.address7()) + (ev.read ? " R " : " W ") + (ev.ack ? "ACK" : "NACK") + " (" +
                    hex(ev.byte) + ")";
            break;
        case BusEvent::Data: line += "DATA " + hex(ev.byte) + (ev.ack ? " ACK" : " NACK"); break;
        case BusEvent::Stop: line += "STOP"; break;
        case BusEvent::ArbitrationLost: line += "ARBITRATION LOST " + hex(ev.byte); break;
        case BusEvent::SdaStuck: line += "SDA STUCK LOW"; break;
    }
    if (ev.stretch != 0) line += " STRETCH " + format_time(ev.stretch);
    return line;
}

void BusTrace::on_event(const BusEvent& ev) {
    // Called from inside the board's run loop: a write failure is kept
    // (good()) and reported by the next flush().
    if (gate_.shut()) return;
    out_.write(format(ev));
    out_.put('\n');
}

}  // namespace board
