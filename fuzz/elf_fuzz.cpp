// The image loader on any bytes: reading the ELF file (headers, segments,
// symbols), putting its segments into the board's memory and checking its
// vector table; and the symbolizer naming addresses from its symbols and
// lines. Every input must end in an image or an ElfError (the symbolizer
// names nothing), never in a crash or a read or write out of bounds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>

#include "core/all_clocked.hpp"
#include "core/memory.hpp"
#include "elf/load_image.hpp"
#include "elf/symbolizer.hpp"

namespace {

// The input as a file the loader opens by name, held in memory.
class MemFile {
public:
    MemFile(const std::uint8_t* data, std::size_t size) : fd_(::memfd_create("image", MFD_CLOEXEC)) {
        std::size_t done = 0;
        while (fd_ >= 0 && done < size) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    ~MemFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
    [[nodiscard]] bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const MemFile file(data, size);
    if (!file.ok()) return 0;
    try {
        const board::ElfImage image = board::read_image(file.path());
        board::Clock clock;
        board::AllClocked gates;
        board::MemoryMap memory(clock, gates);
        board::load_image(image, memory);
        (void)image.symbol("main");
    } catch (const board::ElfError&) {
    }
    // Any bytes, loadable or not, as the symbolizer reads them.
    const board::Symbolizer symbols(std::span<const std::uint8_t>(data, size));
    for (const std::uint32_t a : {0u, 4u, 0x100u, 0xFFFFFFFFu}) (void)symbols.describe(a);
    for (const auto& f : symbols.functions()) {
        (void)symbols.describe(f.address);
        (void)symbols.describe(f.address + f.size - 1);
        (void)symbols.describe(f.address + f.size);
    }
    return 0;
}
