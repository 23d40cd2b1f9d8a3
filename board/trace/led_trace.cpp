#include "trace/led_trace.hpp"

#include <stdexcept>

namespace board {

LedTrace::LedTrace(const std::string& path) : path_(path), out_(path, std::ios::out | std::ios::trunc) {
    if (!out_) throw std::runtime_error("cannot open LED trace file '" + path + "' for writing");
    out_ << "# time_s level\n";
    if (!out_) throw std::runtime_error("writing LED trace file '" + path + "' failed");
}

void LedTrace::record(bool level, Picos when) {
    if (last_ && *last_ == level) return;
    last_ = level;
    ++changes_;
    out_ << format_time(when) << ' ' << (level ? '1' : '0') << '\n';
    if (!out_) throw std::runtime_error("writing LED trace file '" + path_ + "' failed");
}

void LedTrace::record(bool level, Picos when, std::string_view colour) {
    auto it = others_.find(colour);
    if (it != others_.end() && it->second == level) return;
    if (it == others_.end()) it = others_.emplace(std::string(colour), level).first;
    it->second = level;
    ++changes_;
    out_ << format_time(when) << ' ' << (level ? '1' : '0') << ' ' << colour << '\n';
    if (!out_) throw std::runtime_error("writing LED trace file '" + path_ + "' failed");
}

void LedTrace::flush() {
    out_.flush();
    if (!out_) throw std::runtime_error("writing LED trace file '" + path_ + "' failed");
}

}  // namespace board
