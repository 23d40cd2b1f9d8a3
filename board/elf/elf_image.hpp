// A firmware image read from an ELF file: its loadable segments. (Its
// symbols and lines are the Symbolizer's.)
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace board {

class ElfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Segment {
    std::uint32_t load_address;  // where its bytes are stored (LMA)
    std::vector<std::uint8_t> bytes;
};

// A section that occupies memory when the image runs (code, data, statics,
// a reserved stack), as its section header gives it.
struct AllocSection {
    std::string name;
    std::uint32_t address;
    std::uint32_t size;
};

// A memory region that segments may be loaded into.
struct LoadRegion {
    std::uint32_t base;
    std::uint32_t size;
    const char* name;
};

class ElfImage {
public:
    // Reads a 32-bit little-endian ARM executable; throws ElfError with a
    // one-line reason if the file is missing, unreadable or foreign, or has
    // no loadable segment at address 0 (where the vector table must be) of at
    // least the two words of the initial stack pointer and reset vector.
    // Every segment's offset and size are checked against the file, and its
    // load address range against `regions` (when given), before any of its
    // bytes are allocated or read.
    static ElfImage load(const std::string& path, std::span<const LoadRegion> regions = {});
    // A raw binary image (objcopy -O binary): its bytes at address 0, at most
    // `max_size` of them (the flash). Throws ElfError for a missing,
    // unreadable, empty, too short (no vector table) or too large file.
    static ElfImage load_binary(const std::string& path, std::uint32_t max_size);

    [[nodiscard]] const std::vector<Segment>& segments() const { return segments_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    // Empty for an image without section headers.
    [[nodiscard]] const std::vector<AllocSection>& sections() const { return sections_; }

private:
    std::string path_;
    std::vector<Segment> segments_;
    std::vector<AllocSection> sections_;
};

}  // namespace board
