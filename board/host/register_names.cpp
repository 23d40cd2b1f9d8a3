/*
 * Looks up the platform's register for an address and words it for messages.
 */
#include "host/register_names.hpp"

#include "platform.hpp"

#include <array>
#include <cstdio>
#include <string_view>

namespace board {

// The offset is the address's low 12 bits: 0x400200F0 gives "+0x0F0".
std::string RegisterName::text(std::uint32_t address) const {
    if (!reg.empty()) return block + " " + reg;
    char buf[24];
    std::snprintf(buf, sizeof buf, " +0x%03X", address & 0xFFFu);
    return block + buf;
}

// One unnamed bit empties the whole result, so a caller never gets a partial list.
std::string RegisterName::bit_names(std::uint32_t mask) const {
    if (bits == nullptr || mask == 0) return {};
    std::string out;
    for (unsigned b = 0; b < 32; ++b) {
        if ((mask & (1u << b)) == 0) continue;
        if (bits[b] == nullptr) return {};
        if (!out.empty()) out += '|';
        out += bits[b];
    }
    return out;
}

std::optional<RegisterName> name_register(std::uint32_t address) {
    const auto r = platform_register_at(address);
    if (!r) return std::nullopt;
    RegisterName n{r->block, "", nullptr};
    // Without a register here, the block is still named and reg stays empty.
    if (r->reg != nullptr) {
        n.reg = std::string(r->reg->name);
        n.bits = r->reg->bits;
    }
    return n;
}

}  // namespace board
