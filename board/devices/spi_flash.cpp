/*
 * Decodes a serial flash's commands one byte at a time, with count_ giving each byte's place in
 * the command. Programming changes memory as the bytes arrive, while an erase waits for chip
 * select to rise. Both need the write enable latch, set by an earlier command.
 */
#include "devices/spi_flash.hpp"

#include <algorithm>

namespace board {

namespace {
constexpr std::uint8_t kReadId = 0x9F, kReadStatus = 0x05, kWriteEnable = 0x06, kWriteDisable = 0x04, kRead = 0x03,
                       kProgram = 0x02, kSectorErase = 0x20;
constexpr std::uint32_t kPage = 256, kSector = 4096;
}  // namespace

// Clears selected_ directly instead of calling select(), so a half-sent erase is dropped and not
// carried out.
void SpiFlash::reset() {
    command_ = 0;
    count_ = 0;
    address_ = 0;
    wel_ = false;
    selected_ = false;
}

void SpiFlash::select(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    if (!selected) {
        // Four bytes are the command and its full address; a shorter erase does nothing and leaves
        // the latch set. Address 0x012345 wraps to 0x2345 and erases from 0x2000.
        if (command_ == kSectorErase && count_ >= 4 && wel_) {
            const std::uint32_t base = (address_ % kSize) / kSector * kSector;
            std::fill_n(memory_.begin() + base, kSector, std::uint8_t{0xFF});
        }
        if ((command_ == kProgram || command_ == kSectorErase) && count_ >= 4) wel_ = false;
    }
    command_ = 0;
    count_ = 0;
    address_ = 0;
}

std::uint16_t SpiFlash::exchange(std::uint16_t in, unsigned /*bits*/) {
    const auto byte = static_cast<std::uint8_t>(in);
    const std::uint32_t n = count_++;
    if (n == 0) {
        command_ = byte;
        if (command_ == kWriteEnable) wel_ = true;
        if (command_ == kWriteDisable) wel_ = false;
        return 0xFF;
    }
    switch (command_) {
    case kReadId: return n <= 3 ? kId[n - 1] : 0x00;
    case kReadStatus: return wel_ ? 0x02 : 0x00;
    case kRead:
    case kProgram:
    case kSectorErase:
        if (n <= 3) {
            address_ = (address_ << 8) | byte;
            return 0xFF;
        }
        if (command_ == kRead) {
            const std::uint8_t out = memory_[address_ % kSize];
            address_ = (address_ + 1) % kSize;
            return out;
        }
        if (command_ == kProgram && wel_) {
            const std::uint32_t page = (address_ % kSize) / kPage * kPage;
            // address_ stays at the start address while n - 4 counts data bytes. From 0x12FE the
            // third byte (n = 6) lands at 0x1200, not 0x1300.
            const std::uint32_t at = page + (address_ + (n - 4)) % kPage;
            memory_[at] &= byte;
        }
        return 0xFF;
    default: return 0xFF;
    }
}

void SpiFlash::visit_state(StateVisitor& v) {
    v("memory", memory_);
    // select() and exchange() index memory_ without checking its size, so a rejected load must
    // still leave a full-sized array.
    if (v.loading() && memory_.size() != kSize) {
        v.reject();
        memory_.assign(kSize, 0xFF);
    }
    v("command", command_);
    v("count", count_);
    v("address", address_);
    v("wel", wel_);
    v("selected", selected_);
}

}  // namespace board
