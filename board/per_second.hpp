// Counts kept per second of virtual time: the most recent `kept` seconds one
// by one from second `first` on, every older second summed into `dropped`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace board {

// The record of second `s`, the window moved on to it first (the oldest
// records summed into `dropped`); `dropped` itself for a second no longer kept.
template <typename T>
T& second_slot(std::deque<T>& seconds, std::uint64_t& first, T& dropped, std::uint64_t s, std::uint64_t kept) {
    if (s < first) return dropped;
    if (s - first >= kept) {
        const std::uint64_t from = s + 1 - kept;
        while (!seconds.empty() && first < from) {
            dropped += seconds.front();
            seconds.pop_front();
            ++first;
        }
        if (seconds.empty()) first = from;
    }
    if (s - first >= seconds.size()) seconds.resize(static_cast<std::size_t>(s - first + 1));
    return seconds[static_cast<std::size_t>(s - first)];
}

}  // namespace board
