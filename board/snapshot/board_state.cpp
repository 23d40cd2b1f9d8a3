// The state of the whole board, in one order: the board's name, then time
// (loading it empties the event queue), the core, memory, every model in
// platform order, the buses, the devices on them, what the scenario has still
// to do, and the run's own counts. Every pending event is rescheduled by its owner under its
// saved id, so events due at the same time keep their order; a state whose
// events do not all come back is refused.
#include <cstring>

#include "board.hpp"
#include "snapshot/state_file.hpp"

namespace board {

void Board::visit_state(StateVisitor& v) {
    const bool loading = v.loading();
    auto expect_count = [&](const char* what, std::uint64_t have) {
        std::uint64_t n = have;
        v(what, n);
        if (loading && n != have)
            throw StateError("the state has " + std::to_string(n) + " " + what + ", this board " + std::to_string(have));
    };
    // The board's description by name: a state of another board is refused
    // before anything of this one is loaded.
    std::string board_name(wiring_->name);
    v("board", board_name);
    if (loading && board_name != wiring_->name)
        throw StateError("the state was saved on the board " + quote_for_message(board_name, 40) + ", this run's is \"" +
                         std::string(wiring_->name) + "\" (give the same --board)");
    clock_.visit_state(v);
    // Flash as the core sees it now (the firmware may have reprogrammed it).
    const auto flash = memory_->flash();
    std::vector<std::uint8_t> before;
    if (loading) before.assign(flash.begin(), flash.end());
    v.bytes("flash", flash.data(), flash.size());
    if (loading && std::memcmp(before.data(), flash.data(), flash.size()) != 0) cpu_->code_changed();  // before the core's own state

    cpu_->visit_state(v);

    expect_count("devices", devices_.size());
    for (auto& d : devices_) {
        d->visit_state(v);
        d->log().visit_state(v);
    }
    memory_->visit_state(v);  // after the clock control: its gates decide the map
    expect_count("buses", buses_.size());
    for (auto& [instance, bus] : buses_) bus->visit_state(v);
    for (auto& d : bus_devices_) d->visit_state(v);
    visit_host_state(v);

    v("console", console_);
    v("seconds", seconds_);
    v("first_second", first_second_);
    v("dropped_seconds", dropped_);
    if (loading) last_second_ = nullptr;  // the records are new ones
    std::uint64_t n = led_changes_.size();
    v("led_changes", n);
    if (loading) led_changes_.resize(v.room_for(n) ? static_cast<std::size_t>(n) : 0);
    for (auto& [when, level] : led_changes_) {
        v("when", when);
        v("level", level);
    }
    v("ticks", ticks_);
    expect_count("leds", led_level_.size());
    for (std::size_t i = 0; i < led_level_.size(); ++i) {
        bool level = led_level_[i];
        v("led_level", level);
        led_level_[i] = level;
    }
    v("home_match", home_match_);
    v("home_start", home_start_);
    v("bus_transactions", bus_transactions_);
    v("bus_nacks", bus_nacks_);
    n = echoed_.size();
    v("echoed", n);
    std::vector<std::pair<std::string, std::uint64_t>> echoed(echoed_.begin(), echoed_.end());
    if (loading) echoed.resize(v.room_for(n) ? static_cast<std::size_t>(n) : 0);
    for (auto& [name, count] : echoed) {
        v("name", name);
        v("count", count);
    }
    if (loading) echoed_ = {echoed.begin(), echoed.end()};

    // The waveform already drawn ahead of now (when a VCD is written).
    bool wave = vcd_ != nullptr;
    v("wave", wave);
    if (wave && vcd_) {
        vcd_->visit_state(v, clock_.now());
    } else if (wave) {
        VcdWriter unused("/dev/null");
        unused.visit_state(v, clock_.now());
    }

    // What watches the run, if anything does.
    visit_optional_part(v, "observer", observer_state_ != nullptr, [this](StateVisitor& inner) { observer_state_(inner); });
    visit_optional_part(v, "application", application_state_ != nullptr,
                        [this](StateVisitor& inner) { application_state_(inner); });

    std::uint64_t live = clock_.live_events();
    v("live_events", live);
    if (loading) {
        clock_.finish_restore();
        if (live != clock_.live_events())
            throw StateError("the state's " + std::to_string(live) + " pending events came back as " +
                             std::to_string(clock_.live_events()));
    }
}

}  // namespace board
