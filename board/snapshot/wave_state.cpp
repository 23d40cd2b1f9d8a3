// The waveform writer's part of a board's state: the level of every wire
// before the nanosecond of the state's time, and the changes the models have
// already reported for that nanosecond and later (a UART frame, an I2C byte
// are drawn when they begin).
#include "core/kit.hpp"
#include "trace/vcd.hpp"

namespace board {

void VcdWriter::visit_state(StateVisitor& v, Picos now) {
    const std::uint64_t from_ns = now / 1000;
    const Picos cut = from_ns * 1000;
    std::uint64_t n = wires_.size();
    v("wires", n);
    std::vector<std::uint8_t> levels(static_cast<std::size_t>(n));
    std::vector<std::pair<Picos, Change>> later;
    if (!v.loading()) {
        for (std::size_t i = 0; i < wires_.size(); ++i) levels[i] = slots_[i].level;
        for (const auto& [when, c] : sorted_pending()) {
            if (when < cut) {
                levels[static_cast<std::size_t>(c.wire)] = c.level;
            } else {
                later.emplace_back(when, c);
            }
        }
    }
    v("levels", levels);
    std::uint64_t m = later.size();
    v("changes", m);
    if (v.loading()) later.resize(v.room_for(m) ? static_cast<std::size_t>(m) : 0);
    for (auto& [when, c] : later) {
        v("when", when);
        std::int32_t wire = c.wire;
        std::uint8_t level = c.level;
        v("wire", wire);
        v("level", level);
        c = Change{wire, level != 0};
    }
    if (v.loading() && n == wires_.size() && !header_written_) {
        for (std::size_t i = 0; i < wires_.size(); ++i) slots_[i].level = levels[i] != 0;
        restore_pending(later);
        from_ns_ = std::max(from_ns_, from_ns);
        // Levels before the window are already applied: nothing to catch up.
    }
}

}  // namespace board
