// A small serial NOR flash on an SPI bus (the device the board's description
// attaches to an SSI): 64 KiB, erased to 0xFF, in SPI mode 0 or 3, 8-bit
// frames, one command a chip-select.
//
// Commands (first byte after chip select):
//   0x9F read identity: EF 40 10, then 0x00
//   0x05 read status: bit 1 WEL (write enable latch), bit 0 WIP (always 0:
//        programming and erasing are done when chip select rises)
//   0x06 write enable (WEL = 1), 0x04 write disable (WEL = 0)
//   0x03 read: 24-bit address, then data from it on (wrapping at the end)
//   0x02 page program: 24-bit address, then bytes ANDed into the 256-byte
//        page (the address wraps within it); needs WEL
//   0x20 sector erase: 24-bit address, the 4 KiB sector to 0xFF; needs WEL
// WEL clears when a program or erase ends. Other commands are ignored
// (answered 0xFF); a frame of another size than 8 bits takes its low 8 bits.
// Address bits above 15 are ignored.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/ssi.hpp"

namespace board {

class SpiFlash final : public SpiDevice {
public:
    static constexpr std::uint32_t kSize = 64 * 1024;
    static constexpr std::uint8_t kId[3] = {0xEF, 0x40, 0x10};

    SpiFlash() { reset(); }
    [[nodiscard]] std::string_view kind() const override { return "flash"; }
    void select(bool selected) override;
    std::uint16_t exchange(std::uint16_t in, unsigned bits) override;
    // Power-up: the array keeps its contents, the latch and the command end.
    void reset() override;
    void visit_state(StateVisitor& v) override;

    [[nodiscard]] const std::vector<std::uint8_t>& contents() const { return memory_; }
    [[nodiscard]] std::vector<std::uint8_t>& contents() { return memory_; }

private:
    std::vector<std::uint8_t> memory_ = std::vector<std::uint8_t>(kSize, 0xFF);
    std::uint8_t command_ = 0;
    std::uint32_t count_ = 0;  // bytes of the command so far
    std::uint32_t address_ = 0;
    bool wel_ = false, selected_ = false;
};

}  // namespace board
