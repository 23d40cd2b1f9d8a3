// Flash memory controller at 0x400FD000 (always clocked), device interrupt 29
// (shared with the EEPROM).
//
// FMA 0x000 (the address, 17:0), FMD 0x004 (the data word), FMC 0x008 (31:16
// the write key 0xA442; 3 COMT, 2 MERASE, 1 ERASE of the 1 KiB page at FMA,
// 0 WRITE of FMD at FMA; each bit reads 1 until its operation is done),
// FCRIS 0x00C / FCIM 0x010 / FCMISC 0x014 (0 access, 1 programming done, 2
// EEPROM done; FCMISC is FCRIS & FCIM and clears by writing 1), FMC2 0x020
// (31:16 the key; 0 WRBUF: program the 32-word buffer), FWBVAL 0x030 (bit n:
// FWBn holds a word to program), FWBn 0x100 + 4 n (the buffer), FSIZE 0xFC0
// (0x7F: 256 KiB), SSIZE 0xFC4 (0x7F: 32 KiB of SRAM).
//
// Programming only clears bits (the word becomes old & new); an erased word
// reads 0xFFFFFFFF. The buffered write programs each word n whose FWBVAL bit
// is set at (FMA & ~0x7F) + 4 n, then clears FWBVAL. Code in flash keeps
// running: the core sees the new contents (its translated code is dropped).
//
// Timing (model choices): a word programmed in 50 us (a buffered write 50 us
// per word it programs), a page erased in 10 ms, the whole flash in 250 ms,
// a commit in 50 us. The flash changes when the operation is done; then its
// FMC/FMC2 bit clears and FCRIS.PRIS rises (the interrupt with FCIM.PMASK).
//
// Choices where the part's description is silent:
// - A store to FMC or FMC2 without the key, or while an operation is under
//   way, is ignored and reported; so is one with more than one operation bit.
// - FMA beyond the flash: the bits above 17 are not kept.
// - Flash protection (FMPREn/FMPPEn) is not modelled: every page can be
//   programmed and erased (FCRIS.ARIS never rises).
// - The pages the firmware programmed or erased are remembered (pages());
//   a saved state and an --nvm file carry their contents.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/device.hpp"

namespace board {

class BuildContext;
struct BlockEntry;

class FlashCtrl final : public Device {
public:
    static constexpr std::uint32_t kFma = 0x000, kFmd = 0x004, kFmc = 0x008, kFcris = 0x00C, kFcim = 0x010,
                                   kFcmisc = 0x014, kFmc2 = 0x020, kFwbVal = 0x030, kFwb = 0x100, kFsize = 0xFC0,
                                   kSsize = 0xFC4;
    static constexpr std::uint32_t kKey = 0xA442;
    using Write = Bit<0>;
    using Erase = Bit<1>;
    using MErase = Bit<2>;
    using Comt = Bit<3>;
    using WrBuf = Bit<0>;
    using Aris = Bit<0>;
    using Pris = Bit<1>;
    using Eris = Bit<2>;
    static constexpr std::uint32_t kPageSize = 1024, kFlashSize = 256 * 1024, kBufferWords = 32;
    static constexpr Picos kWordTime = 50'000'000;           // 50 us
    static constexpr Picos kPageEraseTime = 10'000'000'000;  // 10 ms
    static constexpr Picos kMassEraseTime = 250'000'000'000; // 250 ms

    explicit FlashCtrl(Clock& clock);
    FlashCtrl(BuildContext& context, const BlockEntry& entry);

    [[nodiscard]] std::string_view name() const override { return "flash_ctrl"; }
    void reset() override;
    [[nodiscard]] std::span<const Register> registers() const override { return register_table(); }
    [[nodiscard]] static std::span<const Register> register_table();
    void visit_state(StateVisitor& v) override;

    // The flash it programs, and what to call after it changed a range.
    void attach(std::span<std::uint8_t> flash, std::function<void(std::uint32_t, std::uint32_t)> changed);
    // The EEPROM's "done" interrupt status (FCRIS.ERIS).
    void eeprom_done();
    // Page addresses the firmware programmed or erased, ascending.
    [[nodiscard]] const std::vector<std::uint32_t>& pages() const { return pages_; }
    // Puts a page's contents back (from an --nvm file): remembered as changed.
    void restore_page(std::uint32_t address, std::span<const std::uint8_t> bytes);
    [[nodiscard]] std::span<const std::uint8_t> flash() const { return flash_; }
    [[nodiscard]] bool interrupt() const { return (ris_ & im_) != 0; }

private:
    enum class Op : std::uint32_t { None, Word, Page, Mass, Commit, Buffer };
    [[nodiscard]] bool busy() const { return op_ != Op::None; }
    [[nodiscard]] std::uint32_t peek_fmc() const { return fmc_bits_; }
    [[nodiscard]] std::uint32_t peek_fmc2() const { return fmc2_bits_; }
    [[nodiscard]] std::uint32_t peek_misc() const { return ris_ & im_; }
    [[nodiscard]] std::uint32_t peek_fwb(std::uint32_t offset) const { return fwb_[(offset - kFwb) / 4]; }
    void store_fmc(std::uint32_t value);
    void store_fmc2(std::uint32_t value);
    void store_misc(std::uint32_t value);
    void store_fwb(std::uint32_t offset, std::uint32_t value, std::uint32_t lanes);
    void after_im() { update_line(); }
    bool keyed(std::string_view reg, std::uint32_t value);
    void finish();
    void program_word(std::uint32_t address, std::uint32_t value);
    void touch(std::uint32_t address, std::uint32_t length);
    void update_line();

    Clock& clock_;
    IrqSink* irq_sink_ = nullptr;
    int irq_ = -1;
    std::span<std::uint8_t> flash_;
    std::function<void(std::uint32_t, std::uint32_t)> changed_;
    std::uint32_t fma_ = 0, fmd_ = 0, fmc_bits_ = 0, fmc2_bits_ = 0, ris_ = 0, im_ = 0, fwbval_ = 0;
    std::array<std::uint32_t, kBufferWords> fwb_{};
    Op op_ = Op::None;
    std::uint32_t op_address_ = 0, op_data_ = 0;
    Event done_;
    std::vector<std::uint32_t> pages_;
};

}  // namespace board
