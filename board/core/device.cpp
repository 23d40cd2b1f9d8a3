/*
 * Implements the table-driven half of a device model: finding the register of an access, byte and
 * halfword handling, reset, state listing and the cache of plain loads. The lookup tables are
 * built from registers() on first use and then kept, so a model's table must stay fixed and
 * outlive the device. An access is aligned to its word, looked up and checked against the declared
 * access, then served from the declaration or handed to the model's read_reg() or write_reg().
 * Refused accesses are reported in the log; such loads return 0 and such stores change nothing.
 */
#include "core/device.hpp"

#include <cstdio>

namespace board {

namespace {

std::string hex(std::uint32_t v, int digits) {
    char buf[16];
    // The digit count is a minimum width: 0x1C with 3 digits gives "0x01C". Eight digits, the
    // prefix and the terminator need 11 of the 16 bytes.
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

}  // namespace

void Device::build_index() const {
    std::uint32_t end = 0;
    const auto regs = registers();
    table_ = regs;
    for (const Register& r : regs) end = std::max(end, r.offset / 4 + r.count);
    // A register at offset 0x10 with count 3 fills words 4 to 6, so end is 7 and 8 entries are
    // made. The spare entry matters for an empty table, because an empty index_ means "not built
    // yet".
    index_.assign(end + 1, -1);  // never empty once built
    for (std::size_t i = 0; i < regs.size(); ++i)
        for (std::uint32_t k = 0; k < regs[i].count; ++k) index_[regs[i].offset / 4 + k] = static_cast<std::int16_t>(i);
    // Each member that holds registers is reset and listed once, by the
    // first register that names it.
    auto member = [this](const Register& r) -> const void* {
        if (r.field != nullptr) return &(this->*r.field);
        return r.words != nullptr ? r.words(*this) : nullptr;
    };
    fields_.clear();
    for (std::size_t i = 0; i < regs.size(); ++i) {
        const void* m = member(regs[i]);
        if (m == nullptr) continue;
        bool first = true;
        // Members are compared by the address of their first word. When several registers share
        // one, the earliest table entry supplies its reset value and its name in the state.
        for (std::size_t j = 0; j < i; ++j)
            if (member(regs[j]) == m) first = false;
        if (first) fields_.push_back(static_cast<std::uint16_t>(i));
    }
}

void Device::build_plain() const {
    if (index_.empty()) build_index();
    plain_.assign(index_.size(), PlainLoad{});
    for (std::uint32_t w = 0; w < index_.size(); ++w) {
        if (index_[w] < 0) continue;
        const Register& r = table_[static_cast<std::size_t>(index_[w])];
        // What is skipped keeps an empty PlainLoad and goes through read(), which runs the read
        // callback, reports the misuse or asks the model.
        if (!r.declared() || r.access == Access::WriteOnly || r.read != nullptr) continue;
        // A peek takes precedence over a member, in the same order as declared_peek(), so both
        // load paths return the same word.
        if (r.peek != nullptr) {
            plain_[w] = PlainLoad{nullptr, r.peek, read_is_stable(w * 4)};
            continue;
        }
        // The member word, or for a register no member holds the constant
        // of the (static) table.
        const std::uint32_t k = w - r.offset / 4;
        const std::uint32_t* word = register_field(r, k);
        // The pointer refers to the live member, so later stores show without a rebuild; the
        // stable flag, by contrast, is asked once and kept.
        plain_[w] = PlainLoad{word != nullptr ? word : r.reset_word(k), nullptr, read_is_stable(w * 4)};
    }
    plain_built_ = true;
}

void Device::reset_registers() {
    if (index_.empty()) build_index();
    for (const std::uint16_t i : fields_) {
        const Register& r = table_[i];
        if (r.field != nullptr) {
            // Written straight to the member: neither the write nor the then callback runs, so a
            // model's reset() must handle any side effects itself.
            this->*r.field = r.reset;
        } else {
            std::uint32_t* w = words_of(r);
            for (std::uint32_t k = 0; k < r.count; ++k) w[k] = r.reset_of(k);
        }
    }
}

void Device::visit_registers(StateVisitor& v) {
    if (index_.empty()) build_index();
    for (const std::uint16_t i : fields_) {
        const Register& r = table_[i];
        if (r.field != nullptr) {
            v(r.name, this->*r.field);
        } else {
            // An array register is listed as one block of count * 4 bytes under a single name.
            v.bytes(r.name, words_of(r), sizeof(std::uint32_t) * r.count);
        }
    }
}

std::string Device::register_name(std::uint32_t offset) const {
    const Register* r = find_register(offset);
    if (r == nullptr) return "offset " + hex(offset & ~3u, 3);
    if (r->count == 1) return std::string(r->name);
    // The bracket holds a byte offset, not an element number: for a register at 0x100 with count
    // 4, offset 0x10A gives "[0x008]".
    return std::string(r->name) + "[" + hex((offset & ~3u) - r->offset, 3) + "]";
}

std::uint32_t Device::read(std::uint32_t offset, unsigned size) {
    const std::uint32_t aligned = offset & ~3u;
    const Register* r = find_register(aligned);
    if (r == nullptr) {
        report("load from unknown " + register_name(aligned) + " (reads 0)");
        return 0;
    }
    if (r->access == Access::WriteOnly) {
        report("load from write-only " + register_name(aligned) + " (reads 0)");
        return 0;
    }
    // The whole word is loaded whatever the size, so a byte load has the full side effects of a
    // read callback.
    const std::uint32_t word = r->declared() ? declared_read(*r, aligned) : read_reg(aligned);
    if (size >= 4) return word;
    // A 2-byte load at offset 2 of a word holding 0x12345678 returns 0x1234.
    return (word & lane_mask(offset, size)) >> ((offset & 3u) * 8);
}

void Device::write(std::uint32_t offset, std::uint32_t value, unsigned size) {
    const std::uint32_t aligned = offset & ~3u;
    const Register* r = find_register(aligned);
    const std::uint32_t lanes = lane_mask(offset, size);
    // Moves the value to its byte lanes, dropping excess bits: a byte 0xAB stored at offset 1
    // becomes 0x0000AB00.
    const std::uint32_t placed = size >= 4 ? value : (value << ((offset & 3u) * 8)) & lanes;
    if (r == nullptr) {
        report("store of " + hex(placed, 8) + " to unknown " + register_name(aligned) + " (ignored)");
        return;
    }
    if (r->access == Access::ReadOnly) {
        report("store of " + hex(placed, 8) + " to read-only " + register_name(aligned) + " (ignored)");
        return;
    }
    std::uint32_t word = placed;
    if (lanes != 0xFFFFFFFFu && r->store == Store::Merge) {
        // The other lanes keep their value; write-one-to-clear bits there
        // are not stored as ones.
        const std::uint32_t current = r->declared() ? declared_peek(*r, aligned) : peek_reg(aligned);
        // Storing that byte over 0x11223344 gives 0x1122AB44 if no write-one-to-clear bits are
        // set. The current word comes from a peek, so merging triggers no read side effect.
        word = (current & ~lanes & ~r->w1c) | placed;
    }
    if (r->declared()) {
        declared_write(*r, aligned, word, lanes);
    } else {
        write_reg(aligned, word, lanes);
    }
}

}  // namespace board
