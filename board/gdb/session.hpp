// The gdb remote protocol's commands over a debug target: registers,
// memory, flash programming, breakpoints and watchpoints, monitor commands
// and the target and memory-map descriptions. Resuming, detaching and
// killing are handed back to the caller, which runs the target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace board::gdb {

// The registers as the target description numbers them: r0-r15, xPSR, the
// FPU's d0-d15 and FPSCR, then MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL.
struct RegisterInfo {
    const char* name;
    unsigned bytes;
};
inline constexpr unsigned kXpsr = 16, kD0 = 17, kFpscr = 33, kMsp = 34, kPsp = 35, kPrimask = 36, kBasepri = 37,
                          kFaultmask = 38, kControl = 39, kRegisterCount = 40;
// For LLDB, which is told of them register by register: s0-s31 as 40-71.
inline constexpr unsigned kSingles = 32;
[[nodiscard]] const RegisterInfo& register_info(unsigned n);
[[nodiscard]] std::string target_xml();

// Why the target stopped, as a stop reply tells it.
struct Stop {
    enum Kind { Signal, Exited } kind = Signal;
    int signal = 5;  // SIGTRAP
    int exit_status = 0;
    // HistoryBegin: going back reached the start of the recorded history
    // (gdb's no-history stop).
    enum Why { None, SoftwareBreak, HardwareBreak, Watch, ReadWatch, AccessWatch, HistoryBegin } why = None;
    std::uint32_t data_address = 0;
};
inline constexpr int kSigInt = 2, kSigIll = 4, kSigTrap = 5, kSigAbrt = 6, kSigSegv = 11;

class Target {
public:
    virtual ~Target() = default;
    // Little-endian register bytes, nothing for a register it cannot read.
    virtual std::optional<std::string> read_register(unsigned n) = 0;
    virtual bool write_register(unsigned n, std::string_view bytes) = 0;
    virtual bool read_memory(std::uint32_t address, std::uint8_t* out, std::size_t size) = 0;
    virtual bool write_memory(std::uint32_t address, const std::uint8_t* in, std::size_t size) = 0;
    virtual bool flash_erase(std::uint32_t address, std::uint32_t length) = 0;
    virtual bool flash_write(std::uint32_t address, std::string_view bytes) = 0;
    virtual void flash_done() = 0;
    enum class Point { Software, Hardware, WriteWatch, ReadWatch, AccessWatch };
    virtual bool insert_point(Point type, std::uint32_t address, std::uint32_t length) = 0;
    virtual bool remove_point(Point type, std::uint32_t address, std::uint32_t length) = 0;
    // The text a monitor command shows; not ok for a command it does not
    // know or cannot carry out (the text tells why).
    struct MonitorReply {
        std::string text;
        bool ok = true;
    };
    virtual MonitorReply monitor(std::string_view command) = 0;
    [[nodiscard]] virtual std::string memory_map_xml() = 0;
    // The memory map as regions in address order (for LLDB's
    // qMemoryRegionInfo); none: the packet is not supported.
    struct Region {
        std::uint32_t start, length;
        const char* permissions;  // "rx", "rw", "rwx"
    };
    [[nodiscard]] virtual std::vector<Region> memory_regions() { return {}; }
    [[nodiscard]] virtual Stop last_stop() = 0;
};

// What the caller does after a packet.
struct Action {
    // Run: the program started again from power-up (extended-remote's vRun
    // and R), with a stop reply to send unless `reply` is "-".
    enum Kind { Reply, Continue, Step, Detach, Kill, Interrupt, ReverseStep, ReverseContinue, Run } kind = Reply;
    std::string reply;                   // Reply, and the OK sent before Detach
    std::optional<std::uint32_t> resume_at;  // Continue/Step from another address
};

class Session {
public:
    explicit Session(Target& target) : target_(target) {}
    // One packet's payload (as received, binary data still escaped).
    Action handle(std::string_view packet);
    [[nodiscard]] std::string stop_reply(const Stop& stop) const;
    // After QStartNoAckMode: packets are no longer acknowledged.
    [[nodiscard]] bool no_ack() const { return no_ack_; }
    // After '!': extended-remote, where killing the program does not end
    // the connection and the program can be run again.
    [[nodiscard]] bool extended() const { return extended_; }
    // Text for the debugger's console the last packet left, to send (as an
    // 'O' packet) before its reply; taken once.
    [[nodiscard]] std::string take_console() { return std::exchange(console_, {}); }

private:
    std::string read_registers();
    std::string write_registers(std::string_view hex);
    std::string read_memory(std::string_view args);
    std::string write_memory(std::string_view args, bool binary);
    std::string point(std::string_view packet, bool insert);
    std::string query(std::string_view packet);
    std::string region_info(std::string_view address);
    std::string flash(std::string_view packet);
    Action resume(std::string_view packet);
    Action vcont(std::string_view args);

    Target& target_;
    bool no_ack_ = false, extended_ = false;
    std::string console_;
    bool swbreak_ = false, hwbreak_ = false, lldb_ = false;
};

}  // namespace board::gdb
