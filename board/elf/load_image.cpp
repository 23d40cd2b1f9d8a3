/*
 * Brings an image file into board memory and works out how far its stack may grow. The file name
 * selects the raw or the ELF reader, the segments are copied to flash or SRAM, and the vector
 * table is then checked as the memory holds it. The stack limit comes separately, from the image's
 * section list.
 */
#include "elf/load_image.hpp"

#include <cstdio>
#include <cstring>

#include "core/hex.hpp"

namespace board {
namespace {

constexpr LoadRegion kLoadRegions[] = {{map::kFlashBase, map::kFlashSize, "flash"},
                                       {map::kSramBase, map::kSramSize, "SRAM"}};

void check_vector_table(const std::string& image, const MemoryMap& memory) {
    std::uint32_t sp = 0, reset = 0;
    (void)memory.peek(0, &sp, 4);
    (void)memory.peek(4, &reset, 4);
    // The stack pointer is decremented before a push, so the address just past SRAM is valid and
    // the base itself is not. Testing against the base first keeps the subtraction from wrapping.
    if (!(sp > map::kSramBase && sp - map::kSramBase <= map::kSramSize)) {
        throw ElfError(image + ": initial stack pointer " + hex32(sp) + " (vector table word 0) is outside SRAM (" +
                       hex32(map::kSramBase) + " to " + hex32(map::kSramBase + map::kSramSize) + ")");
    }
    if ((reset & 1u) == 0) {
        throw ElfError(image + ": reset vector " + hex32(reset) + " (vector table word 1) has no Thumb bit");
    }
    // Bit 0 only marks Thumb state: a vector of 0x269 starts at 0x268. The range checks ask for 2
    // bytes, the shortest Thumb instruction.
    const std::uint32_t entry = reset & ~1u;
    if (!MemoryMap::is_flash(entry, 2) && !MemoryMap::is_sram(entry, 2) &&
        !map::within(map::kRomBase, map::kRomSize, entry, 2)) {
        throw ElfError(image + ": reset vector " + hex32(reset) +
                       " (vector table word 1) points outside flash, ROM and SRAM");
    }
}

}  // namespace

std::span<const LoadRegion> image_load_regions() { return kLoadRegions; }

ElfImage read_image(const std::string& path) {
    // A raw binary by its name; anything else must be an ELF executable.
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".bin") == 0) return ElfImage::load_binary(path, map::kFlashSize);
    return ElfImage::load(path, kLoadRegions);
}

// The table is checked only after all segments are copied, so a throw can leave memory already
// changed.
void load_image(const ElfImage& image, MemoryMap& memory) {
    for (const Segment& seg : image.segments()) {
        const std::size_t size = seg.bytes.size();
        std::span<std::uint8_t> dest;
        if (MemoryMap::is_flash(seg.load_address, size)) {
            dest = memory.flash().subspan(seg.load_address - map::kFlashBase, size);
        } else if (MemoryMap::is_sram(seg.load_address, size)) {
            dest = memory.sram().subspan(seg.load_address - map::kSramBase, size);
        } else {
            throw ElfError(image.path() + ": segment at " + hex32(seg.load_address) + " (" + std::to_string(size) +
                           " bytes) lies outside flash and SRAM");
        }
        std::memcpy(dest.data(), seg.bytes.data(), size);
    }
    check_vector_table(image.path(), memory);
}

std::uint32_t stack_floor(const ElfImage& image, std::uint32_t initial_sp) {
    std::uint32_t floor = map::kSramBase;
    // The 64-bit subtraction turns a stack pointer below SRAM into a huge size, which fails the
    // range test.
    if (!MemoryMap::is_sram(map::kSramBase, initial_sp - std::uint64_t{map::kSramBase})) return floor;
    for (const AllocSection& s : image.sections()) {
        if (!MemoryMap::is_sram(s.address, s.size) || s.name.find("stack") != std::string::npos) continue;
        const std::uint32_t end = s.address + s.size;
        // With sections ending at 0x20000400 and 0x20000C00 and a stack pointer of 0x20001000, the
        // floor is 0x20000C00; a section ending above the stack pointer is passed over.
        if (end <= initial_sp && end > floor) floor = end;
    }
    return floor;
}

}  // namespace board
