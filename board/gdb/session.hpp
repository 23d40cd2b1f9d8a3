// The gdb remote protocol's commands over a debug target: registers,
// memory, flash programming, breakpoints and watchpoints, monitor commands
// and the target and memory-map descriptions. Resuming, detaching and
// killing are handed back to the caller, which runs the target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace board::gdb {

// The registers as the target description numbers them: r0-r15, xPSR, the
// FPU's d0-d15 and FPSCR, then MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL.
struct RegisterInfo {
    const char* name;
    unsigned bytes;
};
inline constexpr unsigned kXpsr = 16, kD0 = 17, kFpscr = 33, kMsp = 34, kPsp = 35, kPrimask = 36, kBasepri = 37,
                          kFaultmask = 38, kControl = 39, kRegisterCount = 40;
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
    // The text a monitor command shows.
    virtual std::string monitor(std::string_view command) = 0;
    [[nodiscard]] virtual std::string memory_map_xml() = 0;
    [[nodiscard]] virtual Stop last_stop() = 0;
};

// What the caller does after a packet.
struct Action {
    enum Kind { Reply, Continue, Step, Detach, Kill, Interrupt, ReverseStep, ReverseContinue } kind = Reply;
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

private:
    std::string read_registers();
    std::string write_registers(std::string_view hex);
    std::string read_memory(std::string_view args);
    std::string write_memory(std::string_view args, bool binary);
    std::string point(std::string_view packet, bool insert);
    std::string query(std::string_view packet);
    std::string flash(std::string_view packet);
    Action resume(std::string_view packet);
    Action vcont(std::string_view args);

    Target& target_;
    bool no_ack_ = false;
    bool swbreak_ = false, hwbreak_ = false;
};

}  // namespace board::gdb
