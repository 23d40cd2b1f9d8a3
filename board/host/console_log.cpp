#include "host/console_log.hpp"

#include <stdexcept>

namespace board {

ConsoleLog::ConsoleLog(const std::string& path) : path_(path), out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_) throw std::runtime_error(path + ": cannot write the console log");
}

void ConsoleLog::line(std::string_view text, Picos when) {
    out_ << format_time(when) << ' ' << text << '\n';
}

void ConsoleLog::flush() { out_.flush(); }

}  // namespace board
