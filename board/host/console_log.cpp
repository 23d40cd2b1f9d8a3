/*
 * Writes each record straight through; failures surface in flush() or close().
 */
#include "host/console_log.hpp"

namespace board {

void ConsoleLog::line(std::string_view text, Picos when) {
    out_.write(format_time(when));
    out_.put(' ');
    out_.write(text);
    out_.put('\n');
}

}  // namespace board
