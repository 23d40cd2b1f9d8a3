// The core's debug blocks seen by firmware and by a debugger's memory
// accesses: the DWT's cycle counter against the board's own cycle count, ITM
// text arriving in the byte stream, the file and on the trace pin, the
// identification a debugger walks from the ROM table, and DHCSR following
// the debugger.
#include <map>

#include "core/cpu.hpp"
#include "core/itm.hpp"
#include "harness.hpp"

namespace systest {
namespace {

board::BoardOptions image_options(const char* image) {
    board::BoardOptions opt;
    opt.image = std::string(TEST_IMAGES) + "/" + image + ".elf";
    return opt;
}

std::uint32_t sram_word(board::Board& b, std::uint32_t offset) {
    std::uint32_t v = 0;
    EXPECT_TRUE(b.memory().peek(0x20000000 + offset, &v, 4));
    return v;
}

std::uint32_t debug_word(board::Board& b, std::uint32_t address) {
    std::uint32_t v = 0;
    EXPECT_TRUE(b.memory().debug_read(address, reinterpret_cast<std::uint8_t*>(&v), 4)) << std::hex << address;
    return v;
}

// CYCCNT between two block starts is exactly the cycles the board counted
// between them, with fast-forward over the delay loop or without: the block
// that reads it first (a load, a move, a subtract, a taken branch: 6 cycles),
// 998 more taken turns of 3 cycles and the last one of 2.
TEST(DebugBlocks, CycleCounterTimesALoopExactly) {
    for (const bool ff : {true, false}) {
        SCOPED_TRACE(ff ? "fast-forward" : "every turn");
        auto opt = image_options("debug_blocks");
        opt.fast_forward = ff;
        board::Board b(opt);
        std::map<std::string, std::uint64_t> at;
        for (const char* name : {"cyc_start", "cyc_end"}) {
            b.cpu().add_breakpoint(code_address(b, name), [&b, &at, name] {
                at[name] = b.clock().cycles();
                return true;
            });
        }
        b.run_for(2 * kMs);
        ASSERT_EQ(sram_word(b, 12), 1u) << "the image ran to its end";
        EXPECT_EQ(sram_word(b, 0), at.at("cyc_end") - at.at("cyc_start"));
        EXPECT_EQ(sram_word(b, 0), 6u + 998u * 3u + 2u);
        EXPECT_EQ(sram_word(b, 4), 0u) << "CYCCNT stands still while DEMCR.TRCENA is clear";
        EXPECT_EQ(sram_word(b, 8) & 1u, 0u) << "no debugger: DHCSR.C_DEBUGEN clear";
    }
}

// The stimulus bytes arrive in order, a byte, a halfword and a word store
// alike; a port that is not enabled sends nothing. On the trace pin each
// is a packet: its header (port << 3 | size code) and payload, 8N1.
TEST(DebugBlocks, ItmBytesReachTheFileAndTheTracePin) {
    TempDir dir;
    const std::string expected = std::string("Hello, ITM\n") + "\x34\x12" + "Hi!\n";
    {
        auto opt = image_options("debug_blocks");
        opt.keep_history = true;
        opt.itm = dir.file("itm.bin");
        opt.vcd = dir.file("w.vcd");
        board::Board b(opt);
        b.run_for(2 * kMs);
        ASSERT_EQ(sram_word(b, 12), 1u);
        EXPECT_EQ(b.itm_bytes(), expected);
        b.close_traces();
    }
    EXPECT_EQ(read_file(dir.file("itm.bin")), expected);

    // The pin's frames, decoded at the trace port's rate.
    const std::string vcd = read_file(dir.file("w.vcd"));
    std::istringstream in(vcd);
    std::string line, id;
    std::vector<std::pair<std::uint64_t, bool>> wave{{0, true}};
    std::uint64_t now = 0;
    while (std::getline(in, line)) {
        if (line.rfind("$var", 0) == 0 && line.find(" swo ") != std::string::npos) {
            std::istringstream ss(line);
            std::string var, type, width;
            ss >> var >> type >> width >> id;
        } else if (!line.empty() && line[0] == '#') {
            now = std::stoull(line.substr(1));
        } else if (!id.empty() && line.size() > 1 && (line[0] == '0' || line[0] == '1') && line.substr(1) == id) {
            wave.emplace_back(now, line[0] == '1');
        }
    }
    ASSERT_FALSE(id.empty()) << "the VCD has the trace pin";
    const auto level_at = [&wave](std::uint64_t t) {
        bool l = true;
        for (const auto& [when, v] : wave) {
            if (when > t) break;
            l = v;
        }
        return l;
    };
    const double bit_ns = 1e9 / static_cast<double>(board::Itm::kSwoBaud);
    std::string bytes;
    std::uint64_t busy = 0;
    for (std::size_t i = 1; i < wave.size(); ++i) {
        const auto [t, level] = wave[i];
        if (t < busy || level || !wave[i - 1].second) continue;
        unsigned byte = 0;
        for (int k = 0; k < 8; ++k)
            if (level_at(t + static_cast<std::uint64_t>((1.5 + k) * bit_ns))) byte |= 1u << k;
        bytes.push_back(static_cast<char>(byte));
        busy = t + static_cast<std::uint64_t>(9.6 * bit_ns);
    }
    std::string packets;
    for (char c : std::string("Hello, ITM\n")) packets += std::string("\x01", 1) + c;
    packets += std::string("\x0A\x34\x12", 3) + std::string("\x03Hi!\n", 5);
    EXPECT_EQ(bytes, packets);
}

// What a debugger reads walking the core's debug components: the ROM
// table's entries lead to components whose identification registers name
// them, and the units report the comparators they have.
TEST(DebugBlocks, RomTableLeadsToEachComponent) {
    board::Board b(image_options("debug_blocks"));
    struct Component {
        std::uint32_t base;
        std::uint32_t part;  // PID0 | PID1 low nibble << 8
        std::uint32_t component_class;
    };
    const Component expected[] = {
        {0xE000E000, 0x00C, 0xE}, {0xE0001000, 0x002, 0xE}, {0xE0002000, 0x003, 0xE}, {0xE0000000, 0x001, 0xE}};
    const std::uint32_t rom = 0xE00FF000;
    EXPECT_EQ(debug_word(b, rom + 0xFF4) >> 4, 0x1u) << "a ROM table (class 1)";
    EXPECT_EQ(debug_word(b, rom + 0xFCC) & 1u, 1u) << "MEMTYPE.SYSMEM";
    std::vector<std::uint32_t> present;
    for (std::uint32_t i = 0; i < 16; ++i) {
        const std::uint32_t e = debug_word(b, rom + 4 * i);
        if (e == 0) break;
        if (e & 1u) present.push_back(rom + (e & 0xFFFFF000u));
    }
    ASSERT_EQ(present.size(), std::size(expected));
    for (std::size_t i = 0; i < present.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(present[i], expected[i].base);
        const std::uint32_t part = debug_word(b, present[i] + 0xFE0) | ((debug_word(b, present[i] + 0xFE4) & 0xF) << 8);
        EXPECT_EQ(part, expected[i].part);
        EXPECT_EQ(debug_word(b, present[i] + 0xFF0), 0x0Du);
        EXPECT_EQ(debug_word(b, present[i] + 0xFF4) >> 4, expected[i].component_class);
        EXPECT_EQ(debug_word(b, present[i] + 0xFFC), 0xB1u);
    }
    EXPECT_EQ(debug_word(b, 0xE0001000) >> 28, 4u) << "DWT_CTRL.NUMCOMP";
    const std::uint32_t fp_ctrl = debug_word(b, 0xE0002000);
    EXPECT_EQ((fp_ctrl >> 4) & 0xF, 6u) << "FP_CTRL.NUM_CODE";
    EXPECT_EQ((fp_ctrl >> 8) & 0xF, 2u) << "FP_CTRL.NUM_LIT";
}

// DHCSR shows the debugger: C_DEBUGEN while one is attached, S_HALT while
// it holds the core; the core's registers move through DCRSR and DCRDR.
TEST(DebugBlocks, DebugControlFollowsTheDebugger) {
    board::Board b(image_options("debug_blocks"));
    const std::uint32_t dhcsr = 0xE000EDF0, dcrsr = 0xE000EDF4, dcrdr = 0xE000EDF8;
    EXPECT_EQ(debug_word(b, dhcsr) & 0x3, 0u);
    b.cpu().set_debugger_attached(true);
    const std::uint32_t v = debug_word(b, dhcsr);
    EXPECT_EQ(v & 1u, 1u) << "C_DEBUGEN";
    EXPECT_EQ((v >> 17) & 1u, 1u) << "S_HALT";
    EXPECT_EQ((v >> 16) & 1u, 1u) << "S_REGRDY";
    auto write = [&b](std::uint32_t a, std::uint32_t w) {
        EXPECT_TRUE(b.memory().debug_write(a, reinterpret_cast<const std::uint8_t*>(&w), 4));
    };
    write(dcrsr, 13);  // read sp
    EXPECT_EQ(debug_word(b, dcrdr), b.cpu().reg(UC_ARM_REG_SP));
    write(dcrsr, 15);  // read the return address
    EXPECT_EQ(debug_word(b, dcrdr), b.cpu().pc());
    write(dcrdr, 0x12345678);
    write(dcrsr, (1u << 16) | 4);  // r4 from DCRDR
    EXPECT_EQ(b.cpu().reg(UC_ARM_REG_R4), 0x12345678u);
    write(dcrdr, 0x3F800000);
    write(dcrsr, (1u << 16) | 64);  // s0
    EXPECT_EQ(b.cpu().reg(UC_ARM_REG_S0), 0x3F800000u);
    b.run_for(2 * kMs);
    EXPECT_EQ(sram_word(b, 8) & 1u, 1u) << "the firmware too sees C_DEBUGEN";
    EXPECT_EQ((sram_word(b, 8) >> 17) & 1u, 0u) << "and a running core";
}

}  // namespace
}  // namespace systest
