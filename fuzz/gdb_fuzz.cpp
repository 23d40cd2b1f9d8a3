// The debug server's input on any bytes: the framing finds the packets, the
// protocol answers each one (against a small target of its own: registers,
// 64 KiB of memory, points, monitor text), and every reply frames into a
// packet that decodes and unescapes back to itself.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gdb/packet.hpp"
#include "gdb/session.hpp"

namespace {

using board::gdb::Target;

// Refuses in two ways: a request that the session must never pass on, such as a bad register
// number, aborts as a finding, while one a client may well send, such as an address outside
// memory, returns false.
class Scratch final : public Target {
public:
    std::optional<std::string> read_register(unsigned n) override {
        if (n >= board::gdb::kRegisterCount) std::abort();
        // Copies only the register's own width from the start of its 64-bit slot, so a width above
        // 8 bytes would read into the next slot.
        return std::string(reinterpret_cast<const char*>(&regs_[n]), board::gdb::register_info(n).bytes);
    }
    bool write_register(unsigned n, std::string_view bytes) override {
        if (n >= board::gdb::kRegisterCount || bytes.size() != board::gdb::register_info(n).bytes) std::abort();
        std::memcpy(&regs_[n], bytes.data(), bytes.size());
        return true;
    }
    bool read_memory(std::uint32_t address, std::uint8_t* out, std::size_t size) override {
        if (!inside(address, size)) return false;
        std::memcpy(out, memory_.data() + (address - kBase), size);
        return true;
    }
    bool write_memory(std::uint32_t address, const std::uint8_t* in, std::size_t size) override {
        if (!inside(address, size)) return false;
        std::memcpy(memory_.data() + (address - kBase), in, size);
        return true;
    }
    // Nothing is stored; only the range is checked. Testing the address first keeps 0x40000 -
    // address from wrapping: at 0x3FFFF a length of 1 passes and 2 fails.
    bool flash_erase(std::uint32_t address, std::uint32_t length) override { return address < 0x40000 && length <= 0x40000 - address; }
    bool flash_write(std::uint32_t address, std::string_view bytes) override { return address < 0x40000 && bytes.size() <= 0x40000 - address; }
    void flash_done() override {}
    // With none removed, 63 inserts succeed and the 64th is refused, so the session meets both
    // answers.
    bool insert_point(Point, std::uint32_t, std::uint32_t) override { return ++points_ < 64; }
    // The first test keeps the unsigned count from wrapping below zero.
    bool remove_point(Point, std::uint32_t, std::uint32_t) override { return points_ > 0 && points_-- > 0; }
    MonitorReply monitor(std::string_view command) override { return {"monitor: " + std::string(command) + "\n", command != "bad"}; }
    std::string memory_map_xml() override { return "<memory-map></memory-map>\n"; }
    board::gdb::Stop last_stop() override { return {}; }

private:
    static constexpr std::uint32_t kBase = 0x20000000;
    static bool inside(std::uint32_t address, std::size_t size) {
        // The order matters, as each test keeps a later subtraction from wrapping. At 0x2000FFFC,
        // size 4 passes (0xFFFC <= 0xFFFC) and size 5 fails (0xFFFC > 0xFFFB).
        return address >= kBase && size <= 0x10000 && address - kBase <= 0x10000 - size;
    }
    std::array<std::uint64_t, board::gdb::kRegisterCount> regs_{};
    std::vector<std::uint8_t> memory_ = std::vector<std::uint8_t>(0x10000);
    unsigned points_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace board::gdb;
    Decoder decoder;
    std::vector<Input> inputs;
    decoder.feed(std::string_view(reinterpret_cast<const char*>(data), size), inputs);
    Scratch target;
    // One session takes all the packets in order, so state left by one can affect the next.
    Session session(target);
    for (const Input& in : inputs) {
        if (in.kind != Input::Packet) continue;
        if (in.payload.size() > kMaxPayload) std::abort();
        const Action a = session.handle(in.payload);
        if (a.kind != Action::Reply) continue;
        // A fresh decoder, so that no unfinished input runs into the reply.
        Decoder back;
        std::vector<Input> out;
        back.feed(frame(a.reply), out);
        // The decoder leaves payloads escaped, hence the unescape before comparing.
        if (out.size() != 1 || out[0].kind != Input::Packet || unescape(out[0].payload) != a.reply) std::abort();
    }
    return 0;
}
