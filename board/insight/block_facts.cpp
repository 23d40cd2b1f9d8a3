#include "insight/block_facts.hpp"

#include "core/thumb.hpp"

namespace board::insight {

BlockFacts block_facts(std::uint32_t address, std::span<const std::uint8_t> code) {
    BlockFacts f;
    std::size_t i = 0;
    while (i + 2 <= code.size()) {
        const auto hw = static_cast<std::uint16_t>(code[i] | code[i + 1] << 8);
        f.last = address + static_cast<std::uint32_t>(i);
        f.ends_in_call = false;
        if (is_wide(hw) && i + 4 <= code.size()) {
            const auto hw2 = static_cast<std::uint16_t>(code[i + 2] | code[i + 3] << 8);
            // BL: 11110 S imm10, 11 J1 1 J2 imm11.
            f.ends_in_call = (hw & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0xD000;
            // MSR to a special register: 11110 0 1110 0 R Rn, 10 0 0 mask 0000 SYSm.
            if ((hw & 0xFFE0) == 0xF380 && (hw2 & 0xD000) == 0x8000) f.masks = true;
            i += 4;
        } else {
            // BLX Rm: 0100 0111 1 Rm 000.
            f.ends_in_call = (hw & 0xFF87) == 0x4780;
            // CPSIE/CPSID: 1011 0110 011 im 0 0 I F.
            if ((hw & 0xFFE8) == 0xB660) f.masks = true;
            i += 2;
        }
    }
    return f;
}

}  // namespace board::insight
