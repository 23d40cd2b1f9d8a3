// Putting a firmware image into the board's memory: its segments into flash
// and SRAM, then the check that its vector table can start the core.
#pragma once

#include <span>

#include "core/memory.hpp"
#include "elf/elf_image.hpp"

namespace board {

// Where an image's segments may be loaded: flash and SRAM.
std::span<const LoadRegion> image_load_regions();

// Reads the image file, checking its segments against the load regions.
// Throws ElfError.
ElfImage read_image(const std::string& path);

// Copies the image's segments into flash and SRAM and checks the vector
// table: an initial stack pointer in SRAM (its top included: the stack grows
// down) and a reset vector with the Thumb bit, in flash, ROM or SRAM.
// Throws ElfError with one line naming the image.
void load_image(const ElfImage& image, MemoryMap& memory);

// The lowest address the stack that starts at `initial_sp` may reach before it
// runs into the image's statics: the end of the highest section in SRAM
// below the initial stack pointer (a section reserved for the stack, one
// whose name says "stack", is the stack's own), else the bottom of SRAM.
[[nodiscard]] std::uint32_t stack_floor(const ElfImage& image, std::uint32_t initial_sp);

}  // namespace board
