/*
 * Turns I2C bus events into lines of text and writes them to an output file. Once attach() has
 * registered a listener, the bus calls on_event(), which builds the line in a reused string and
 * passes it on unless the gate is shut. format() builds the same line with no file involved. An
 * attached bus must stay alive until detach(), which calls back into it.
 */
#include "trace/bus_trace.hpp"


namespace board {

namespace {

void append_hex(std::string& out, std::uint8_t b) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const char text[4] = {'0', 'x', kDigits[b >> 4], kDigits[b & 0xF]};
    out.append(text, sizeof text);
}

// As format_time(): seconds, a point and nine digits of nanoseconds.
void append_time(std::string& out, Picos t) {
    // Anything below a nanosecond is cut off, not rounded: 50'000'000 ps gives 50'000 ns, written
    // as 0.000050000.
    const Picos ns = t / 1000;
    std::uint64_t whole = ns / 1'000'000'000ULL, frac = ns % 1'000'000'000ULL;
    char buf[32];
    char* p = buf + sizeof buf;
    // Digits are filled in from the right; the fixed nine rounds keep the fraction's leading
    // zeros.
    for (int i = 0; i < 9; ++i) {
        *--p = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    *--p = '.';
    // Tests after the first digit, so a time under one second still gets its "0" before the point.
    do {
        *--p = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole != 0);
    out.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

void append_event(std::string& line, const BusEvent& ev) {
    append_time(line, ev.when);
    line += ' ';
    switch (ev.kind) {
        case BusEvent::Start: line += "START"; break;
        case BusEvent::RepeatedStart: line += "RESTART"; break;
        case BusEvent::Address:
            line += "ADDR ";
            append_hex(line, ev.address7());
            line += ev.read ? " R " : " W ";
            line += ev.ack ? "ACK" : "NACK";
            line += " (";
            append_hex(line, ev.byte);
            line += ')';
            break;
        case BusEvent::Data:
            line += "DATA ";
            append_hex(line, ev.byte);
            line += ev.ack ? " ACK" : " NACK";
            break;
        case BusEvent::Stop: line += "STOP"; break;
        case BusEvent::ArbitrationLost:
            line += "ARBITRATION LOST ";
            append_hex(line, ev.byte);
            break;
        case BusEvent::SdaStuck: line += "SDA STUCK LOW"; break;
    }
    if (ev.stretch != 0) {
        line += " STRETCH ";
        append_time(line, ev.stretch);
    }
}

}  // namespace

BusTrace::BusTrace(const std::string& path) : out_(path, "bus trace") {}

BusTrace::BusTrace(const std::string& path, I2cBus& bus) : BusTrace(path) { attach(bus); }

// The listener captures this, so it must be off the bus before the object goes.
BusTrace::~BusTrace() { detach(); }

void BusTrace::attach(I2cBus& bus) {
    // Drops any earlier subscription first; otherwise its id would be overwritten and that
    // listener could not be removed.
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

// Writes directly, without asking gate_ as on_event() does.
void BusTrace::mark_reset(Picos when) {
    out_.write(format_time(when));
    out_.write(" RESET\n");
}
void BusTrace::close() { out_.close(); }

std::string BusTrace::format(const BusEvent& ev) {
    std::string line;
    append_event(line, ev);
    return line;
}

void BusTrace::on_event(const BusEvent& ev) {
    // Called from inside the board's run loop: a write failure is kept
    // (good()) and reported by the next flush().
    if (gate_.shut()) return;
    // append_event() only appends, so the previous event's text has to go first.
    line_.clear();
    append_event(line_, ev);
    line_ += '\n';
    out_.write(line_);
}

}  // namespace board
