// The simulated board as a gdb target: the core's registers, memory through
// the board's memory map, flash programming, breakpoints and watchpoints on
// the core, and the monitor commands.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "board.hpp"
#include "gdb/session.hpp"
#include "snapshot/history.hpp"

namespace board::gdb {

class BoardTarget final : public Target {
public:
    // `board` gives the board in use; `reset` replaces it by one at power-up.
    BoardTarget(std::function<Board&()> board, std::function<void()> reset)
        : board_(std::move(board)), reset_(std::move(reset)) {}

    std::optional<std::string> read_register(unsigned n) override;
    bool write_register(unsigned n, std::string_view bytes) override;
    bool read_memory(std::uint32_t address, std::uint8_t* out, std::size_t size) override;
    bool write_memory(std::uint32_t address, const std::uint8_t* in, std::size_t size) override;
    bool flash_erase(std::uint32_t address, std::uint32_t length) override;
    bool flash_write(std::uint32_t address, std::string_view bytes) override;
    void flash_done() override;
    bool insert_point(Point type, std::uint32_t address, std::uint32_t length) override;
    bool remove_point(Point type, std::uint32_t address, std::uint32_t length) override;
    MonitorReply monitor(std::string_view command) override;
    [[nodiscard]] std::string memory_map_xml() override;
    [[nodiscard]] std::vector<Region> memory_regions() override;
    [[nodiscard]] Stop last_stop() override { return last_; }

    // With limits (the default) the debugger gets no more hardware
    // breakpoints than the FPB has instruction comparators (6, in the code
    // region below 0x20000000) and no more watchpoints than the DWT has
    // comparators (4, each an aligned power-of-two range of up to 32 KB; a
    // watch takes as many as cover it), as on the chip; without, any number.
    void set_comparator_limits(bool on) { limits_ = on; }
    // Debugger attached or not: faults halt the core only while one is.
    void attach(bool on);
    // The stop a run or step of the core ended with, for gdb; also kept for '?'.
    Stop translate(const StopInfo& stop);
    void set_last_stop(const Stop& s) { last_ = s; }
    // A locked-up core does not run again: resuming reports the same stop.
    [[nodiscard]] bool locked() const { return locked_; }
    // Brings core and devices to power-up, held at reset; points stay set.
    void reset_board();
    // The comparators the firmware (or a memory write) programmed in the
    // FPB and the DWT, set on the core while a debugger is attached: a
    // match halts the core as one of the debugger's points does and is
    // reported as a plain SIGTRAP. Taken up before each resume and slice.
    void sync_firmware_points();

    // What a monitor command asked of the core's running (halt, resume,
    // reset run), for the server to carry out after the reply; taken once.
    enum class RunRequest { None, Halt, Run };
    [[nodiscard]] RunRequest take_run_request() { return std::exchange(run_request_, RunRequest::None); }
    // Turns the firmware's semihosting calls on (false: it cannot be).
    void on_semihosting(std::function<bool()> enable) { semihosting_ = std::move(enable); }

    // Going back (snapshot/history.hpp): one instruction, or to the last
    // breakpoint or watched store before now; the stop to report.
    [[nodiscard]] History& history() { return history_; }
    Stop reverse_step();
    Stop reverse_continue();

private:
    Board& b() { return board_(); }
    std::function<Board&()> board_;
    std::function<void()> reset_;
    std::function<bool()> semihosting_;
    RunRequest run_request_ = RunRequest::None;
    Stop last_{};
    bool locked_ = false, attached_ = false, limits_ = true;
    std::map<std::uint32_t, Point> breaks_;
    struct WatchKey {
        std::uint32_t address, length;
        Point type;
        auto operator<=>(const WatchKey&) const = default;
    };
    std::map<WatchKey, bool> watches_;
    std::set<std::uint32_t> fw_breaks_;
    std::set<WatchKey> fw_watches_;
    History history_;
    // Every point out of the core while `fn` runs, then back.
    template <class F>
    auto without_points(F fn);
    std::string monitor_history(std::string_view command);
};

}  // namespace board::gdb
