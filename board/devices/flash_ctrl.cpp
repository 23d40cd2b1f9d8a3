/*
 * Carries out the flash operations that register stores start, with a delay on the board clock
 * between the store and its effect. An accepted store to FMC or FMC2 records the operation in op_
 * and schedules done_; when that event fires, finish() alters the flash, clears the operation bits
 * and raises PRIS. Changes to the array are passed through touch(), which keeps the list of
 * changed pages and tells the owner of the flash. Both registers share op_, so only one operation
 * runs at a time. attach() has to supply the memory first, since operations on an empty span
 * complete without changing anything.
 */
#include "devices/flash_ctrl.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "devices/eeprom.hpp"
#include "core/build.hpp"

namespace board {

namespace {

// The position in these tables is the bit number; the entries without a name are null pointers.
constexpr std::array<const char*, 32> kFmcBits = {"WRITE", "ERASE", "MERASE", "COMT"};
constexpr std::array<const char*, 32> kRisBits = {"ARIS", "PRIS", "ERIS"};
constexpr std::array<const char*, 32> kFmc2Bits = {"WRBUF"};

}  // namespace

std::span<const Register> FlashCtrl::register_table() {
    // FMA's mask works because the flash size is a power of two: kFlashSize - 1 is 0x3FFFF, bits
    // 17:0.
    static constexpr Register kRegisters[] = {
        {.offset = kFma, .name = "FMA", .writable = kFlashSize - 1, .field = reg_field(&FlashCtrl::fma_)},
        {.offset = kFmd, .name = "FMD", .field = reg_field(&FlashCtrl::fmd_)},
        {.offset = kFmc, .name = "FMC", .bits = kFmcBits.data(), .stable = false, .field = reg_field(&FlashCtrl::fmc_bits_),
         .peek = reg_peek<&FlashCtrl::peek_fmc>(), .write = reg_write<&FlashCtrl::store_fmc>()},
        {.offset = kFcris, .name = "FCRIS", .access = Access::ReadOnly, .bits = kRisBits.data(), .stable = false,
         .field = reg_field(&FlashCtrl::ris_)},
        {.offset = kFcim, .name = "FCIM", .bits = kRisBits.data(), .writable = 0x7, .field = reg_field(&FlashCtrl::im_),
         .then = reg_then<&FlashCtrl::after_im>()},
        {.offset = kFcmisc, .name = "FCMISC", .bits = kRisBits.data(), .stable = false,
         .peek = reg_peek<&FlashCtrl::peek_misc>(), .write = reg_write<&FlashCtrl::store_misc>()},
        {.offset = kFmc2, .name = "FMC2", .bits = kFmc2Bits.data(), .stable = false,
         .field = reg_field(&FlashCtrl::fmc2_bits_), .peek = reg_peek<&FlashCtrl::peek_fmc2>(),
         .write = reg_write<&FlashCtrl::store_fmc2>()},
        {.offset = kFwbVal, .name = "FWBVAL", .stable = false, .field = reg_field(&FlashCtrl::fwbval_)},
        {.offset = kFwb, .name = "FWB", .count = kBufferWords, .peek = reg_peek<&FlashCtrl::peek_fwb>(),
         .write = reg_write<&FlashCtrl::store_fwb>()},
        {.offset = kFsize, .name = "FSIZE", .access = Access::ReadOnly, .reset = 0x7F},
        {.offset = kSsize, .name = "SSIZE", .access = Access::ReadOnly, .reset = 0x7F},
    };
    return kRegisters;
}

// The callback holds this, so the object must stay at its address while done_ can fire.
FlashCtrl::FlashCtrl(Clock& clock) : Device(clock), clock_(clock), done_(clock, [this] { finish(); }) { reset(); }

FlashCtrl::FlashCtrl(BuildContext& context, const BlockEntry& entry) : FlashCtrl(context.clock()) {
    // The delegated constructor has already run reset(), which drove no interrupt line because the
    // sink was still null.
    irq_sink_ = &context.irq();
    irq_ = entry.irq;
    // The EEPROM's completion interrupt goes through this block's status.
    try {
        // The cast is unchecked: the block named "eeprom" must be an Eeprom. If the lookup throws
        // out_of_range, the controller is built without that connection.
        static_cast<Eeprom&>(context.block("eeprom")).on_done([this] { eeprom_done(); });
    } catch (const std::out_of_range&) {
    }
}

void FlashCtrl::reset() {
    // Cancelled first, so an operation under way is dropped with no effect: a reset 49 us into a
    // word program leaves the word as it was. The flash contents and pages_ outlast a reset.
    done_.cancel();
    reset_registers();
    // The buffer and the op_ members are not fields of the register table, so they are cleared by
    // hand.
    fwb_.fill(0);
    op_ = Op::None;
    op_address_ = op_data_ = 0;
    update_line();
}

void FlashCtrl::attach(std::span<std::uint8_t> flash, std::function<void(std::uint32_t, std::uint32_t)> changed) {
    // The span does not own the memory, which must outlive its use here. The callback may be
    // empty; it is tested before calls.
    flash_ = flash;
    changed_ = std::move(changed);
}

void FlashCtrl::visit_state(StateVisitor& v) {
    visit_registers(v);
    v("fwb", fwb_);
    v("op", op_);
    v("op_address", op_address_);
    v("op_data", op_data_);
    v("done", done_);
    // The pages the firmware changed, with their contents (the rest of the
    // flash is the image's).
    v("pages", pages_);
    // Stays empty on a load until the visitor fills it; on a save it holds the pages back to back
    // in the order of pages_.
    std::vector<std::uint8_t> contents;
    if (!v.loading()) {
        for (const std::uint32_t p : pages_)
            if (p + kPageSize <= flash_.size())
                contents.insert(contents.end(), flash_.begin() + p, flash_.begin() + p + kPageSize);
    }
    v("page_contents", contents);
    if (v.loading()) {
        // A length that does not fit the page list, such as 1024 bytes for two pages, drops the
        // list and leaves the flash untouched.
        if (contents.size() != pages_.size() * kPageSize) {
            pages_.clear();
            return;
        }
        for (std::size_t i = 0; i < pages_.size(); ++i)
            if (pages_[i] + kPageSize <= flash_.size()) {
                std::memcpy(flash_.data() + pages_[i], contents.data() + i * kPageSize, kPageSize);
                // The page is already listed in pages_, so the callback is called directly and not
                // through touch().
                if (changed_) changed_(pages_[i], kPageSize);
            }
    }
}

// Any address within the page will do: 0x3F3FC becomes 0x3F000. A wrong length or a page past the
// end is ignored silently. The bytes are copied as they are, so unlike programming this can turn 0
// bits into 1, and it takes no clock time and sets no status.
void FlashCtrl::restore_page(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    address &= ~(kPageSize - 1);
    if (bytes.size() != kPageSize || address + kPageSize > flash_.size()) return;
    std::memcpy(flash_.data() + address, bytes.data(), kPageSize);
    touch(address, kPageSize);
}

void FlashCtrl::touch(std::uint32_t address, std::uint32_t length) {
    for (std::uint32_t p = address & ~(kPageSize - 1); p < address + length; p += kPageSize) {
        // The search keeps pages_ ascending and free of duplicates. It is repeated for each page
        // because an insertion invalidates the iterator.
        const auto it = std::lower_bound(pages_.begin(), pages_.end(), p);
        if (it == pages_.end() || *it != p) pages_.insert(it, p);
    }
    // One call covers the whole range: a mass erase lists 256 pages but notifies once.
    if (changed_) changed_(address, length);
}

// Common gate of FMC and FMC2; reg only names the register in the report. The key is tested first,
// so a store without it during an operation is reported as a missing key.
bool FlashCtrl::keyed(std::string_view reg, std::uint32_t value) {
    if ((value >> 16) != kKey) {
        report("store to " + std::string(reg) + " without the write key 0xA442 in bits 31:16 (ignored)");
        return false;
    }
    if (busy()) {
        report("store to " + std::string(reg) + " while a flash operation is under way (ignored)");
        return false;
    }
    return true;
}

void FlashCtrl::store_fmc(std::uint32_t value) {
    if (!keyed("FMC", value)) return;
    const std::uint32_t ops = value & 0xFu;
    if (ops == 0) return;
    // Clearing the lowest set bit leaves something only if two or more were set: 3 & 2 = 2 is
    // refused, 4 & 3 = 0 passes.
    if ((ops & (ops - 1)) != 0) {
        report("store to FMC with more than one of WRITE, ERASE, MERASE, COMT (ignored)");
        return;
    }
    // Address and data are copied now, so later stores to FMA or FMD do not affect the operation
    // under way.
    op_address_ = fma_;
    op_data_ = fmd_;
    Picos t = kWordTime;
    if (Write::test(ops)) {
        op_ = Op::Word;
    } else if (Erase::test(ops)) {
        op_ = Op::Page;
        t = kPageEraseTime;
    } else if (MErase::test(ops)) {
        op_ = Op::Mass;
        t = kMassEraseTime;
    } else {
        op_ = Op::Commit;
    }
    fmc_bits_ = ops;
    done_.at(clock_.now() + t);
}

void FlashCtrl::store_fmc2(std::uint32_t value) {
    if (!keyed("FMC2", value)) return;
    if (!WrBuf::test(value)) return;
    op_ = Op::Buffer;
    // Rounds down to the 128-byte row: 0x3F0A4 becomes 0x3F080.
    op_address_ = fma_ & ~(kBufferWords * 4 - 1);
    fmc2_bits_ = WrBuf::mask;
    const auto words = static_cast<Picos>(std::popcount(fwbval_));
    // FWBVAL 0x80000002 has two bits set and takes 100 us. An empty buffer is charged as one word,
    // so completion still comes later through the event.
    done_.at(clock_.now() + std::max<Picos>(words, 1) * kWordTime);
}

void FlashCtrl::store_misc(std::uint32_t value) {
    // Clears status bits whether or not FCIM enables them.
    ris_ &= ~(value & 0x7u);
    update_line();
}

void FlashCtrl::store_fwb(std::uint32_t offset, std::uint32_t value, std::uint32_t /*lanes*/) {
    // Offset 0x17C gives word 31, and its FWBVAL bit marks it for the next buffered write.
    const std::uint32_t n = (offset - kFwb) / 4;
    fwb_[n] = value;
    fwbval_ |= 1u << n;
}

void FlashCtrl::program_word(std::uint32_t address, std::uint32_t value) {
    address &= ~3u;
    if (address + 4 > flash_.size()) return;
    std::uint32_t old;
    std::memcpy(&old, flash_.data() + address, 4);
    // Bits can only go from 1 to 0: 0x12345678 programmed with 0xFFFF0000 becomes 0x12340000.
    const std::uint32_t now = old & value;
    std::memcpy(flash_.data() + address, &now, 4);
    touch(address, 4);
}

// Runs when done_ fires. The flash is changed before the operation bits clear and PRIS rises, so
// firmware that sees completion also sees the new contents.
void FlashCtrl::finish() {
    switch (op_) {
    case Op::Word: program_word(op_address_, op_data_); break;
    case Op::Page: {
        const std::uint32_t page = op_address_ & ~(kPageSize - 1);
        if (page + kPageSize <= flash_.size()) {
            std::fill_n(flash_.begin() + page, kPageSize, std::uint8_t{0xFF});
            touch(page, kPageSize);
        }
        break;
    }
    case Op::Mass:
        if (!flash_.empty()) {
            std::fill(flash_.begin(), flash_.end(), std::uint8_t{0xFF});
            touch(0, static_cast<std::uint32_t>(flash_.size()));
        }
        break;
    case Op::Buffer:
        for (std::uint32_t n = 0; n < kBufferWords; ++n)
            if (((fwbval_ >> n) & 1u) != 0) program_word(op_address_ + 4 * n, fwb_[n]);
        // Cleared only after the loop, which reads it to choose the words.
        fwbval_ = 0;
        break;
    // A commit alters no memory; it only takes its time and completes with the usual status.
    case Op::Commit:
    case Op::None: break;
    }
    op_ = Op::None;
    fmc_bits_ = 0;
    fmc2_bits_ = 0;
    ris_ |= Pris::mask;
    update_line();
}

// Raises only the status bit; the line follows if FCIM enables it.
void FlashCtrl::eeprom_done() {
    ris_ |= Eris::mask;
    update_line();
}

void FlashCtrl::update_line() {
    // A negative irq_ means no interrupt is connected. The level is sent on each call, even if
    // unchanged.
    if (irq_sink_ != nullptr && irq_ >= 0) irq_sink_->set_irq_level(static_cast<unsigned>(irq_), interrupt());
}

}  // namespace board
