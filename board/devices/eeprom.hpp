// EEPROM at 0x400AF000: 2 KiB as 32 blocks of 16 words, kept across every
// reset (and across runs with --nvm). Its run-mode gate is RCGCEEPROM bit 0.
//
// EESIZE 0x000 (read-only 0x00200200: 32 blocks, 512 words), EEBLOCK 0x004
// (block 0..31), EEOFFSET 0x008 (word 0..15 of the block), EERDWR 0x010 (the
// word at block:offset; a store programs it), EERDWRINC 0x014 (the same, and
// the offset steps on by one after each load or store, 15 wrapping to 0),
// EEDONE 0x018 (0 WORKING, 4 NOPERM), EESUPP 0x01C, EEUNLOCK 0x020, EEPROT
// 0x030 (the protection of the block EEBLOCK names), EEINT 0x040 (0 INT),
// EEHIDE 0x050.
//
// Timing: a word store takes 50 us; EEDONE.WORKING reads 1 meanwhile. The
// word reads its new value at once (what was stored is what a load gives).
// At the end, with EEINT.INT set, the flash controller's EEPROM interrupt
// status rises (FCRIS.ERIS, device interrupt 29 with FCIM.EMASK).
//
// Choices where the part's description is silent:
// - Power-on start-up is immediate: WORKING reads 0 once the gate is ready.
// - A store to EERDWR/EERDWRINC/EEBLOCK/EEOFFSET while WORKING = 1 is
//   ignored and reported (the firmware must wait for WORKING = 0).
// - EEBLOCK beyond the last block: the store is ignored and reported.
// - EEPROT PROT (2:0) 2 or 3 makes the block read-only: a store to it is
//   refused with EEDONE.NOPERM (cleared by the next store that is taken).
//   Passwords (EEPASS0-2) and EEUNLOCK are not modelled: EEUNLOCK reads 1
//   (unlocked). EEHIDE is kept but hides nothing. EESUPP reads 0 (no erase
//   or copy errors); the wear-levelling copy buffer is not modelled.
// - Erased words read 0xFFFFFFFF (a new --nvm file starts so).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "core/clock.hpp"
#include "core/device.hpp"

namespace board {

class BuildContext;
struct BlockEntry;

class Eeprom final : public Device {
public:
    static constexpr std::uint32_t kSize = 0x000, kBlock = 0x004, kOffset = 0x008, kRdWr = 0x010, kRdWrInc = 0x014,
                                   kDone = 0x018, kSupp = 0x01C, kUnlock = 0x020, kProt = 0x030, kInt = 0x040,
                                   kHide = 0x050;
    static constexpr unsigned kBlocks = 32, kWordsPerBlock = 16, kWords = kBlocks * kWordsPerBlock;
    using Working = Bit<0>;
    using NoPerm = Bit<4>;
    static constexpr Picos kWriteTime = 50'000'000;  // 50 us a word

    explicit Eeprom(Clock& clock);
    Eeprom(BuildContext& context, const BlockEntry& entry);

    [[nodiscard]] std::string_view name() const override { return "eeprom"; }
    // Registers to their reset values; the contents are kept.
    void reset() override;
    [[nodiscard]] std::span<const Register> registers() const override { return register_table(); }
    [[nodiscard]] static std::span<const Register> register_table();
    void visit_state(StateVisitor& v) override;

    // The contents, word n = block n / 16, offset n % 16.
    [[nodiscard]] std::span<const std::uint32_t, kWords> words() const { return words_; }
    void set_words(std::span<const std::uint32_t, kWords> w);
    [[nodiscard]] bool working() const { return clock_.now() < busy_until_; }
    // Called at the end of a word store with EEINT.INT set.
    void on_done(std::function<void()> f) { done_ = std::move(f); }

private:
    [[nodiscard]] bool busy(std::string_view reg);
    [[nodiscard]] std::uint32_t index() const { return block_ * kWordsPerBlock + offset_; }
    [[nodiscard]] std::uint32_t peek_word() const { return words_[index()]; }
    [[nodiscard]] std::uint32_t load_inc();
    [[nodiscard]] std::uint32_t peek_done() const { return done_bits_ | (working() ? Working::mask : 0u); }
    [[nodiscard]] std::uint32_t peek_prot() const { return prot_[block_]; }
    void store_block(std::uint32_t value);
    void store_offset(std::uint32_t value);
    void store_word(std::uint32_t value);
    void store_word_inc(std::uint32_t value);
    void store_prot(std::uint32_t value) { prot_[block_] = value & 0xFu; }
    void finish_write();

    Clock& clock_;
    std::array<std::uint32_t, kWords> words_{};
    std::array<std::uint32_t, kBlocks> prot_{};
    std::uint32_t block_ = 0, offset_ = 0, done_bits_ = 0, int_ = 0, hide_ = 0;
    Picos busy_until_ = 0;
    Event write_done_;
    std::function<void()> done_;
};

}  // namespace board
