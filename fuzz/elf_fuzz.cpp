// The image loader on any bytes: reading the ELF file (headers and
// segments), putting its segments into the board's memory and checking its
// vector table; and the symbolizer naming addresses from its symbols and
// lines. Every input must end in an image or an ElfError (the symbolizer
// names nothing), never in a crash or a read or write out of bounds.
#include <cstdint>
#include <span>
#include <string>

#include "core/all_clocked.hpp"
#include "core/memory.hpp"
#include "elf/load_image.hpp"
#include "elf/symbolizer.hpp"
#include "mem_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::MemFile file(data, size);
    if (!file.ok()) return 0;
    try {
        const board::ElfImage image = board::read_image(file.path());
        board::Clock clock;
        board::AllClocked gates;
        board::MemoryMap memory(clock, gates);
        board::load_image(image, memory);
    } catch (const board::ElfError&) {
    }
    // Any bytes, loadable or not, as the symbolizer reads them.
    const board::Symbolizer symbols(std::span<const std::uint8_t>(data, size));
    for (const std::uint32_t a : {0u, 4u, 0x100u, 0xFFFFFFFFu}) (void)symbols.describe(a);
    (void)symbols.address("main");
    for (const auto& f : symbols.functions()) {
        (void)symbols.describe(f.address);
        (void)symbols.describe(f.address + f.size - 1);
        (void)symbols.describe(f.address + f.size);
    }
    return 0;
}
