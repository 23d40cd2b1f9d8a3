/*
 * Models a word-programmable memory behind a table of registers whose accesses call back into the
 * class. Block and offset select one word; a store changes it at once, then keeps the part busy
 * until a scheduled event ends the write. While busy, further stores to the address and data
 * registers are reported and dropped. Contents survive a reset, protection does not.
 */
#include "devices/eeprom.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/build.hpp"

namespace board {

namespace {

constexpr std::array<const char*, 32> kDoneBits = {"WORKING", nullptr, nullptr, nullptr, "NOPERM"};

}  // namespace

// EEBLOCK's mask is wider than the 32 blocks so that store_block can report a bad number, while
// 0xF keeps offset_ inside a block. EERDWRINC is not stable because a load moves the offset,
// EEDONE because WORKING ends with time.
std::span<const Register> Eeprom::register_table() {
    static constexpr Register kRegisters[] = {
        {.offset = kSize, .name = "EESIZE", .access = Access::ReadOnly, .reset = (kBlocks << 16) | kWords},
        {.offset = kBlock, .name = "EEBLOCK", .writable = 0xFFFF, .field = reg_field(&Eeprom::block_),
         .write = reg_write<&Eeprom::store_block>()},
        {.offset = kOffset, .name = "EEOFFSET", .writable = 0xF, .field = reg_field(&Eeprom::offset_),
         .write = reg_write<&Eeprom::store_offset>()},
        {.offset = kRdWr, .name = "EERDWR", .reset = 0xFFFFFFFF, .peek = reg_peek<&Eeprom::peek_word>(),
         .write = reg_write<&Eeprom::store_word>()},
        {.offset = kRdWrInc, .name = "EERDWRINC", .reset = 0xFFFFFFFF, .stable = false,
         .peek = reg_peek<&Eeprom::peek_word>(), .read = reg_read<&Eeprom::load_inc>(),
         .write = reg_write<&Eeprom::store_word_inc>()},
        {.offset = kDone, .name = "EEDONE", .access = Access::ReadOnly, .bits = kDoneBits.data(), .stable = false,
         .field = reg_field(&Eeprom::done_bits_), .peek = reg_peek<&Eeprom::peek_done>()},
        {.offset = kSupp, .name = "EESUPP", .writable = 0},
        {.offset = kUnlock, .name = "EEUNLOCK", .reset = 1, .writable = 0},
        {.offset = kProt, .name = "EEPROT", .peek = reg_peek<&Eeprom::peek_prot>(),
         .write = reg_write<&Eeprom::store_prot>()},
        {.offset = kInt, .name = "EEINT", .writable = 1, .field = reg_field(&Eeprom::int_)},
        {.offset = kHide, .name = "EEHIDE", .writable = 0xFFFFFFFEu, .field = reg_field(&Eeprom::hide_)},
    };
    return kRegisters;
}

Eeprom::Eeprom(Clock& clock) : Device(clock), clock_(clock), write_done_(clock, [this] { finish_write(); }) {
    words_.fill(0xFFFFFFFFu);
    reset();
}

Eeprom::Eeprom(BuildContext& context, const BlockEntry& /*entry*/) : Eeprom(context.clock()) {}

// Cancels the event so that no completion arrives for a write cut short; its word already holds
// the new value.
void Eeprom::reset() {
    write_done_.cancel();
    reset_registers();
    prot_.fill(0);
    busy_until_ = 0;
}

void Eeprom::visit_state(StateVisitor& v) {
    visit_registers(v);
    v("words", words_);
    v("prot", prot_);
    v("busy_until", busy_until_);
    v("write_done", write_done_);
}

void Eeprom::set_words(std::span<const std::uint32_t, kWords> w) { std::copy(w.begin(), w.end(), words_.begin()); }

bool Eeprom::busy(std::string_view reg) {
    if (!working()) return false;
    report("store to " + std::string(reg) + " while EEDONE.WORKING = 1 (a word store is under way; ignored)");
    return true;
}

std::uint32_t Eeprom::load_inc() {
    const std::uint32_t v = peek_word();
    offset_ = (offset_ + 1) % kWordsPerBlock;
    return v;
}

void Eeprom::store_block(std::uint32_t value) {
    if (busy("EEBLOCK")) return;
    if (value >= kBlocks) {
        report("EEBLOCK " + std::to_string(value) + " beyond the last block (" + std::to_string(kBlocks - 1) +
               "; ignored)");
        return;
    }
    // index() relies on block_ staying below kBlocks.
    block_ = value;
}

void Eeprom::store_offset(std::uint32_t value) {
    if (busy("EEOFFSET")) return;
    offset_ = value;
}

void Eeprom::store_word(std::uint32_t value) {
    if (busy("EERDWR")) return;
    if ((prot_[block_] & 7u) >= 2u) {
        done_bits_ |= NoPerm::mask;
        return;
    }
    done_bits_ &= ~NoPerm::mask;
    words_[index()] = value;
    // WORKING and the event share one time, and working() compares with <, so it already reads 0
    // when finish_write runs.
    busy_until_ = clock_.now() + kWriteTime;
    write_done_.at(busy_until_);
}

void Eeprom::store_word_inc(std::uint32_t value) {
    // Checked here as well as in store_word, or a dropped store would still step the offset. A
    // store refused by protection does step it.
    if (busy("EERDWRINC")) return;
    store_word(value);
    offset_ = (offset_ + 1) % kWordsPerBlock;
}

void Eeprom::finish_write() {
    // EEINT counts as it stands at the end of the write, not at the store. Calling an empty done_
    // would throw.
    if ((int_ & 1u) != 0 && done_) done_();
}

}  // namespace board
