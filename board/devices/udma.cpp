/*
 * Simulates a DMA controller that moves one item per timed step between addresses in guest memory.
 * A register store that may let a channel run calls dma_kick(), which schedules step() if a run is
 * active or some enabled channel requests. With no run active, step() has begin_run() arbitrate
 * and load the winner's entry from the control table in memory; later steps move items until
 * end_run() writes the progress back and frees the engine for the next arbitration. Between runs a
 * transfer's progress lives only in that memory entry, while active_, control_, left_ and
 * run_left_ describe the single run under way.
 */
#include "devices/udma.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/build.hpp"
#include "core/memory.hpp"
#include "core/scs.hpp"

namespace board {

namespace {

// Only bit 0 has a name; the other 31 entries are null pointers.
constexpr std::array<const char*, 32> kErrBits = {"ERRCLR"};

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

}  // namespace

const std::array<Udma::Source, 34> Udma::kSources = {{
    {8, 0, "uart0", 0},  {9, 0, "uart0", 1},  {10, 0, "ssi0", 0}, {11, 0, "ssi0", 1}, {14, 0, "adc0", 0},
    {15, 0, "adc0", 1},  {16, 0, "adc0", 2},  {17, 0, "adc0", 3}, {22, 0, "uart1", 0}, {23, 0, "uart1", 1},
    {24, 0, "ssi1", 0},  {25, 0, "ssi1", 1},  {0, 1, "uart2", 0}, {1, 1, "uart2", 1},  {8, 1, "uart1", 0},
    {9, 1, "uart1", 1},  {10, 1, "ssi1", 0},  {11, 1, "ssi1", 1}, {12, 1, "uart2", 0}, {13, 1, "uart2", 1},
    {24, 1, "adc1", 0},  {25, 1, "adc1", 1},  {26, 1, "adc1", 2}, {27, 1, "adc1", 3},  {12, 2, "ssi2", 0},
    {13, 2, "ssi2", 1},  {14, 2, "ssi3", 0},  {15, 2, "ssi3", 1}, {16, 2, "uart3", 0}, {17, 2, "uart3", 1},
    {18, 2, "uart4", 0}, {19, 2, "uart4", 1}, {20, 2, "uart7", 0}, {21, 2, "uart7", 1},
}};

std::span<const Register> Udma::register_table() {
    // The CLR registers have no field of their own, because store_pair() works on the field of the
    // matching SET register. Storing to a CHMAP register kicks the engine, since the newly
    // selected source may already be requesting.
    static constexpr Register kRegisters[] = {
        {.offset = kStat, .name = "STAT", .access = Access::ReadOnly, .reset = 0x001F0000, .peek = reg_peek<&Udma::peek_stat>()},
        {.offset = kCfg, .name = "CFG", .access = Access::WriteOnly, .writable = 1, .field = reg_field(&Udma::cfg_),
         .write = reg_write<&Udma::store_cfg>()},
        {.offset = kCtlBase, .name = "CTLBASE", .writable = 0xFFFFFC00u, .field = reg_field(&Udma::ctlbase_),
         .write = reg_write<&Udma::store_ctlbase>()},
        {.offset = kAltBase, .name = "ALTBASE", .access = Access::ReadOnly, .reset = 0x200,
         .peek = reg_peek<&Udma::peek_altbase>()},
        {.offset = kWaitStat, .name = "WAITSTAT", .access = Access::ReadOnly},
        {.offset = kSwReq, .name = "SWREQ", .access = Access::WriteOnly, .write = reg_write<&Udma::store_swreq>()},
        {.offset = kUseBurstSet, .name = "USEBURSTSET", .field = reg_field(&Udma::useburst_),
         .write = reg_write<&Udma::store_pair>()},
        {.offset = kUseBurstClr, .name = "USEBURSTCLR", .access = Access::WriteOnly, .write = reg_write<&Udma::store_pair>()},
        {.offset = kReqMaskSet, .name = "REQMASKSET", .field = reg_field(&Udma::reqmask_),
         .write = reg_write<&Udma::store_pair>()},
        {.offset = kReqMaskClr, .name = "REQMASKCLR", .access = Access::WriteOnly, .write = reg_write<&Udma::store_pair>()},
        {.offset = kEnaSet, .name = "ENASET", .stable = false, .field = reg_field(&Udma::ena_),
         .write = reg_write<&Udma::store_pair>()},
        {.offset = kEnaClr, .name = "ENACLR", .access = Access::WriteOnly, .write = reg_write<&Udma::store_pair>()},
        {.offset = kAltSet, .name = "ALTSET", .stable = false, .field = reg_field(&Udma::alt_),
         .write = reg_write<&Udma::store_pair>()},
        {.offset = kAltClr, .name = "ALTCLR", .access = Access::WriteOnly, .write = reg_write<&Udma::store_pair>()},
        {.offset = kPrioSet, .name = "PRIOSET", .field = reg_field(&Udma::prio_), .write = reg_write<&Udma::store_pair>()},
        {.offset = kPrioClr, .name = "PRIOCLR", .access = Access::WriteOnly, .write = reg_write<&Udma::store_pair>()},
        {.offset = kErrClr, .name = "ERRCLR", .bits = kErrBits.data(), .stable = false, .field = reg_field(&Udma::err_),
         .write = reg_write<&Udma::store_errclr>()},
        {.offset = kChAsgn, .name = "CHASGN", .field = reg_field(&Udma::chasgn_)},
        {.offset = kChIs, .name = "CHIS", .writable = 0, .w1c = 0xFFFFFFFFu, .stable = false, .field = reg_field(&Udma::chis_)},
        {.offset = kChMap0, .name = "CHMAP0", .field = reg_field(&Udma::chmap0_), .then = reg_then<&Udma::dma_kick>()},
        {.offset = kChMap0 + 4, .name = "CHMAP1", .field = reg_field(&Udma::chmap1_), .then = reg_then<&Udma::dma_kick>()},
        {.offset = kChMap0 + 8, .name = "CHMAP2", .field = reg_field(&Udma::chmap2_), .then = reg_then<&Udma::dma_kick>()},
        {.offset = kChMap0 + 12, .name = "CHMAP3", .field = reg_field(&Udma::chmap3_), .then = reg_then<&Udma::dma_kick>()},
        {.offset = 0xFD0, .name = "PERIPHID4", .access = Access::ReadOnly, .reset = 0x04},
        {.offset = 0xFE0, .name = "PERIPHID0", .access = Access::ReadOnly, .reset = 0x30},
        {.offset = 0xFE4, .name = "PERIPHID1", .access = Access::ReadOnly, .reset = 0xB2},
        {.offset = 0xFE8, .name = "PERIPHID2", .access = Access::ReadOnly, .reset = 0x0B},
        {.offset = 0xFEC, .name = "PERIPHID3", .access = Access::ReadOnly, .reset = 0x00},
        {.offset = 0xFF0, .name = "PCELLID0", .access = Access::ReadOnly, .reset = 0x0D},
        {.offset = 0xFF4, .name = "PCELLID1", .access = Access::ReadOnly, .reset = 0xF0},
        {.offset = 0xFF8, .name = "PCELLID2", .access = Access::ReadOnly, .reset = 0x05},
        {.offset = 0xFFC, .name = "PCELLID3", .access = Access::ReadOnly, .reset = 0xB1},
    };
    return kRegisters;
}

Udma::Udma(BuildContext& context, const BlockEntry& entry)
    : Device(context.clock()), clock_(context.clock()), scs_(context.scs()), name_(entry.name),
      step_(context.clock(), [this] { step(); }) {
    for (std::size_t i = 0; i < kSources.size(); ++i) {
        const Source& s = kSources[i];
        // The cast gives null for a block that cannot request DMA; its row stays in the table and
        // requesting() treats it as silent. A block with several rows gets connect_dma() once per
        // row, so uart1 gets it four times.
        auto* r = dynamic_cast<DmaRequester*>(&context.block(s.block));
        requesters_[i] = r;
        if (r != nullptr) r->connect_dma(*this);
        int irq = -1;
        for (const BlockEntry& b : context.blocks())
            if (b.name == s.block) irq = b.irq;
        // An ADC's sequencer n interrupts at its block's interrupt + n.
        source_irq_[i] = std::string_view(s.block).starts_with("adc") ? irq + s.line : irq;
    }
    reset();
}

void Udma::reset() {
    // A step left pending would otherwise run against the cleared state.
    step_.cancel();
    reset_registers();
    sw_req_ = auto_ = 0;
    active_ = -1;
    active_alt_ = false;
    src_end_ = dst_end_ = control_ = run_left_ = left_ = 0;
}

void Udma::visit_state(StateVisitor& v) {
    visit_registers(v);
    v("sw_req", sw_req_);
    v("auto", auto_);
    v("active", active_);
    v("active_alt", active_alt_);
    v("src_end", src_end_);
    v("dst_end", dst_end_);
    v("control", control_);
    v("run_left", run_left_);
    v("left", left_);
    v("step", step_);
    v("items", items_);
    // active_ is used as a shift count and a channel number, so a saved state may hold only -1
    // (idle) or a valid channel.
    if (v.loading() && (active_ < -1 || active_ >= static_cast<int>(kChannels))) v.reject();
}

// Bit 0 mirrors the enable in CFG, and 0x10 shows while a run is active.
std::uint32_t Udma::peek_stat() const { return 0x001F0000u | (cfg_ & 1u) | (active_ >= 0 ? 0x10u : 0u); }

void Udma::store_cfg(std::uint32_t value) {
    cfg_ = value & 1u;
    dma_kick();
}

void Udma::store_ctlbase(std::uint32_t value) {
    if (value & 0x3FFu) report("CTLBASE " + hex(value) + " is not 1024-byte aligned (its low bits are ignored)");
    ctlbase_ = value & 0xFFFFFC00u;
}

void Udma::store_pair(std::uint32_t offset, std::uint32_t value, std::uint32_t /*lanes*/) {
    // This relies on each SET register lying on the same 8-byte grid as USEBURSTSET with its CLR
    // register 4 bytes above. Masking out bit 2 of the offset then picks the pair.
    const bool set = (offset - kUseBurstSet) % 8 == 0;
    std::uint32_t* field = nullptr;
    switch (offset & ~4u) {
    case kUseBurstSet: field = &useburst_; break;
    case kReqMaskSet: field = &reqmask_; break;
    case kEnaSet: field = &ena_; break;
    case kAltSet: field = &alt_; break;
    case kPrioSet: field = &prio_; break;
    default: return;
    }
    // A SET register's store gets its merged value: take the bits stored.
    if (set) {
        *field |= value;
    } else {
        *field &= ~value;
        // Disabling a channel also drops its software and auto requests, so enabling it again does
        // not resume old work. A run already active is left alone, as step() does not consult
        // ena_.
        if (field == &ena_) {
            sw_req_ &= ~value;
            auto_ &= ~value;
        }
    }
    dma_kick();
}

void Udma::store_swreq(std::uint32_t value) {
    // The request stays latched until begin_run() starts the channel or ENACLR drops it, so it may
    // be stored before the channel is enabled.
    sw_req_ |= value;
    dma_kick();
}

void Udma::store_errclr(std::uint32_t value) {
    if (value & 1u) err_ = 0;
}

int Udma::source_of(unsigned c) const {
    const unsigned encoding = (chmap(c / 8) >> (4 * (c % 8))) & 0xFu;
    for (std::size_t i = 0; i < kSources.size(); ++i)
        if (kSources[i].channel == c && kSources[i].encoding == encoding) return static_cast<int>(i);
    return -1;
}

bool Udma::requesting(unsigned c, bool& burst) const {
    const std::uint32_t bit = 1u << c;
    if (!(ena_ & bit)) return false;
    // burst has meaning only when the result is true. Software and auto requests count as bursts
    // and skip the request mask, which silences only the peripheral.
    burst = true;
    if ((sw_req_ | auto_) & bit) return true;
    if (reqmask_ & bit) return false;
    const int s = source_of(c);
    if (s < 0 || requesters_[static_cast<std::size_t>(s)] == nullptr) return false;
    const DmaLevel level = requesters_[static_cast<std::size_t>(s)]->dma_level(kSources[static_cast<std::size_t>(s)].line);
    if (level.burst) return true;
    burst = false;
    // A single request is enough unless USEBURST makes the channel wait for a burst.
    return level.single && !(useburst_ & bit);
}

int Udma::arbitrate(bool& burst) const {
    if (!(cfg_ & 1u) || ena_ == 0) return -1;
    // The first pass takes only high-priority channels, the second the rest, and the lowest number
    // wins within a pass. With prio_ 0x100 and channels 3 and 8 both requesting, channel 8 wins.
    for (int pass = 0; pass < 2; ++pass)
        for (unsigned c = 0; c < kChannels; ++c) {
            const bool high = (prio_ >> c) & 1u;
            if (high != (pass == 0)) continue;
            if (requesting(c, burst)) return static_cast<int>(c);
        }
    return -1;
}

void Udma::dma_kick() {
    // A pending step will arbitrate or go on by itself; scheduling again would move its time.
    if (step_.pending()) return;
    bool burst = false;
    if (active_ < 0 && arbitrate(burst) < 0) return;
    schedule();
}

void Udma::schedule() { step_.at(clock_.now() + kItemClocks * clock_.cycle_ps()); }

bool Udma::read_word(std::uint32_t address, std::uint32_t& value) {
    std::uint8_t b[4];
    // Having no memory attached counts as a failed access, which callers turn into a bus error.
    if (memory_ == nullptr || !memory_->debug_read(address, b, 4, {})) return false;
    std::memcpy(&value, b, 4);
    return true;
}

bool Udma::write_word(std::uint32_t address, std::uint32_t value) {
    std::uint8_t b[4];
    std::memcpy(b, &value, 4);
    return memory_ != nullptr && memory_->debug_write(address, b, 4, {});
}

// Picks the next channel and reads its entry; false when nothing is to move.
bool Udma::begin_run() {
    // After a bad entry this returns true with active_ still -1, which tells step() to look for
    // another channel instead of going idle.
    bool burst = false;
    const int c = arbitrate(burst);
    if (c < 0) return false;
    const auto ch = static_cast<unsigned>(c);
    active_alt_ = ((alt_ >> ch) & 1u) != 0;
    const std::uint32_t at = entry_address(ch, active_alt_);
    // An entry starts with three words: source end, destination end and control. They are read
    // afresh for each run, so changes made by the guest between runs take effect.
    if (!read_word(at, src_end_) || !read_word(at + 4, dst_end_) || !read_word(at + 8, control_)) {
        bus_error(ch, at);
        return true;
    }
    const unsigned mode = XferMode::extract(control_);
    if (mode != kBasic && mode != kAuto && mode != kPingPong) {
        report("channel " + std::to_string(ch) + (mode == kStop ? " requested with XFERMODE 0 (stop)"
                                                                 : " uses scatter-gather (XFERMODE " + std::to_string(mode) +
                                                                       ", not modelled)") +
               ": the channel is disabled");
        disable(ch);
        return true;
    }
    if (SrcSize::extract(control_) != DstSize::extract(control_))
        report("channel " + std::to_string(ch) + ": SRCSIZE and DSTSIZE differ");
    // XFERSIZE holds the item count minus one. With XFERSIZE 9 and ARBSIZE 2, ten items move in
    // burst runs of 4, 4 and 2; a single request moves just one item per run.
    left_ = XferSize::extract(control_) + 1;
    const std::uint32_t arb = 1u << ArbSize::extract(control_);
    run_left_ = burst ? std::min(arb, left_) : 1u;
    // Auto mode needs one trigger only: this bit keeps the channel requesting until complete()
    // clears it. In the other modes each software request pays for one run, being cleared below.
    if (mode == kAuto) auto_ |= 1u << ch;
    sw_req_ &= ~(1u << ch);
    active_ = c;
    return true;
}

void Udma::step() {
    if (active_ < 0) {
        if (!begin_run()) return;
        if (active_ < 0) {  // an error or a disabled channel: look again
            dma_kick();
            return;
        }
    }
    const auto ch = static_cast<unsigned>(active_);
    const unsigned ssize = SrcSize::extract(control_), dsize = DstSize::extract(control_);
    const unsigned sinc = SrcInc::extract(control_), dinc = DstInc::extract(control_);
    const std::uint32_t back = left_ - 1;  // items after this one
    // The end pointers address the last item, so the current address is counted back from there.
    // With src_end_ 0x2000001C, increment 2 and 8 items left, the source is 0x2000001C - (7 << 2)
    // = 0x20000000. Increment code 3 keeps the address fixed.
    const std::uint32_t src = src_end_ - (sinc == 3 ? 0 : back << sinc);
    const std::uint32_t dst = dst_end_ - (dinc == 3 ? 0 : back << dinc);
    // Zeroed so that a destination wider than the source gets zeros in its upper bytes.
    std::uint8_t data[4] = {};
    // Size code 3 is clamped to 4 bytes, the size of the buffer.
    const unsigned sbytes = 1u << (ssize > 2 ? 2 : ssize), dbytes = 1u << (dsize > 2 ? 2 : dsize);
    if (memory_ == nullptr || !memory_->debug_read(src, data, sbytes, {})) {
        bus_error(ch, src);
        // The failed run has left the engine idle, so other requesting channels need this kick to
        // be served.
        dma_kick();
        return;
    }
    if (!memory_->debug_write(dst, data, dbytes, {})) {
        bus_error(ch, dst);
        dma_kick();
        return;
    }
    ++items_;
    // Both counts must drop before end_run(), which derives the written-back size from left_.
    --left_;
    --run_left_;
    if (run_left_ == 0 || left_ == 0) end_run();
    // The next item, or the next request.
    if (active_ >= 0) {
        schedule();
    } else {
        dma_kick();
    }
}

void Udma::end_run() {
    const auto ch = static_cast<unsigned>(active_);
    const std::uint32_t at = entry_address(ch, active_alt_);
    // The engine is freed before the write-back, so the next step arbitrates anew and a
    // higher-priority channel can get in between runs.
    active_ = -1;
    // Only the copy is changed: complete() still reads the original mode from control_.
    std::uint32_t control = control_;
    if (left_ == 0) {
        control = XferMode::deposit(XferSize::deposit(control, 0), kStop);
    } else {
        // Stored as count minus one again: after 4 of 10 items left_ is 6, so 5 is written and the
        // next begin_run() gets 6. The end pointers stay valid as they are.
        control = XferSize::deposit(control, left_ - 1);
    }
    if (!write_word(at + 8, control)) {
        // A transfer whose last write-back fails raises the error interrupt and skips complete(),
        // so CHIS is not set.
        bus_error(ch, at + 8);
        return;
    }
    if (left_ == 0) complete(ch);
}

void Udma::complete(unsigned c) {
    const std::uint32_t bit = 1u << c;
    chis_ |= bit;
    // In ping-pong mode the channel goes on with the other entry, but that entry needs a request
    // of its own.
    auto_ &= ~bit;
    if (XferMode::extract(control_) == kPingPong) {
        // The other entry goes on, unless it says stop.
        alt_ ^= bit;
        std::uint32_t next = 0;
        const std::uint32_t at = entry_address(c, (alt_ & bit) != 0) + 8;
        if (!read_word(at, next)) {
            bus_error(c, at);
        } else if (XferMode::extract(next) == kStop) {
            disable(c);
        }
    } else {
        disable(c);
    }
    const int s = source_of(c);
    // Completion is signalled on the interrupt of the peripheral mapped to the channel, or on the
    // software interrupt if the mapping selects no source.
    const int irq = s >= 0 ? source_irq_[static_cast<std::size_t>(s)] : static_cast<int>(kSoftwareIrq);
    scs_.set_pending(exc::kFirstDevice + static_cast<unsigned>(irq));
}

void Udma::bus_error(unsigned c, std::uint32_t address) {
    report("channel " + std::to_string(c) + ": bus error at " + hex(address) + " (the channel is disabled)");
    // The error flag stays set until the guest stores 1 to bit 0 of ERRCLR.
    err_ = 1;
    // Ends the run at once, without writing its progress back to the entry.
    active_ = -1;
    disable(c);
    scs_.set_pending(exc::kFirstDevice + kErrorIrq);
}

}  // namespace board
