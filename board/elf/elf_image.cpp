/*
 * Turns a firmware file into segments with load addresses, either from an ELF executable or from a
 * raw binary placed at address 0. The ELF path checks the file type and header, then takes each
 * program header through its range checks before reading its bytes, and last collects the
 * allocated sections. Problems with the image's segments throw ElfError, while unusable section
 * data is passed over. Both paths insist on 8 bytes at address 0 for the first two vector table
 * words.
 */
#include "elf/elf_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>

namespace board {
namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};
struct ElfClose {
    void operator()(Elf* e) const { elf_end(e); }
};

// Pads to 8 digits but prints up to 16 for a 64-bit value; with the prefix and the terminator that
// is 19 characters at most, within the buffer.
std::string hex(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08" PRIX64, v);
    return buf;
}

}  // namespace

ElfImage ElfImage::load(const std::string& path, std::span<const LoadRegion> regions) {
    // libelf requires this version handshake before elf_begin() is called.
    if (elf_version(EV_CURRENT) == EV_NONE) throw ElfError("libelf is not usable");
    Fd fd{::open(path.c_str(), O_RDONLY)};
    if (fd.fd < 0) throw ElfError(path + ": cannot open: " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) throw ElfError(path + ": cannot open: " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) throw ElfError(path + ": is a directory, not an image file");
    if (!S_ISREG(st.st_mode)) throw ElfError(path + ": not a regular file");
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    // Declared after fd so that it is destroyed first: elf_end() runs while the descriptor is
    // still open, on a throw as well.
    std::unique_ptr<Elf, ElfClose> elf(elf_begin(fd.fd, ELF_C_READ, nullptr));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) throw ElfError(path + ": not an ELF file");
    if (gelf_getclass(elf.get()) != ELFCLASS32) throw ElfError(path + ": not a 32-bit ELF file");
    GElf_Ehdr eh{};
    if (gelf_getehdr(elf.get(), &eh) == nullptr) throw ElfError(path + ": unreadable ELF header");
    if (eh.e_machine != EM_ARM) throw ElfError(path + ": not an ARM image (ELF machine " + std::to_string(eh.e_machine) + ")");
    if (eh.e_ident[EI_DATA] != ELFDATA2LSB) throw ElfError(path + ": not a little-endian image");
    if (eh.e_type != ET_EXEC) throw ElfError(path + ": not an executable image (relocatable or shared object)");

    ElfImage img;
    img.path_ = path;
    std::size_t phnum = 0;
    if (elf_getphdrnum(elf.get(), &phnum) != 0) throw ElfError(path + ": unreadable program headers");
    bool at_zero = false;
    for (std::size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph{};
        if (gelf_getphdr(elf.get(), static_cast<int>(i), &ph) == nullptr) throw ElfError(path + ": unreadable program header");
        // A segment with no bytes in the file, such as one holding only zeroed statics, has
        // nothing to load. Any memory size beyond p_filesz is not recorded either.
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
        const std::string what = path + ": segment " + std::to_string(i) + " (" + std::to_string(ph.p_filesz) +
                                 " bytes at " + hex(ph.p_paddr) + ")";
        // Sizes and offsets against the file first, in 64 bits, so that no
        // header can make the loader allocate or read more than the file holds.
        if (ph.p_filesz > file_size || ph.p_offset > file_size - ph.p_filesz) {
            throw ElfError(what + ": its bytes lie beyond the end of the file (" + std::to_string(file_size) + " bytes)");
        }
        // The first test keeps the subtraction from wrapping. A segment at 0xFFFFFF00 may hold
        // 0x100 bytes, and one more is refused.
        if (ph.p_paddr > 0xFFFFFFFFu || ph.p_filesz > 0x100000000u - ph.p_paddr) {
            throw ElfError(what + ": runs past the end of the 32-bit address space");
        }
        if (!regions.empty()) {
            // The whole segment must fit in one region. In a region of 0x8000 bytes at 0x20000000,
            // a segment at 0x20007F00 has 0x100 bytes of room, so 0x200 bytes fail. The tests run
            // in this order so that neither subtraction wraps.
            const bool fits = std::any_of(regions.begin(), regions.end(), [&](const LoadRegion& r) {
                return ph.p_paddr >= r.base && ph.p_paddr - r.base <= r.size && ph.p_filesz <= r.size - (ph.p_paddr - r.base);
            });
            if (!fits) {
                std::string names;
                for (const auto& r : regions) names += (names.empty() ? "" : " and ") + std::string(r.name);
                throw ElfError(what + ": lies outside " + names);
            }
        }
        Segment seg;
        // The physical address is where the bytes are stored, which for initialised data is
        // usually flash rather than the address it has at run time.
        seg.load_address = static_cast<std::uint32_t>(ph.p_paddr);
        seg.bytes.resize(ph.p_filesz);
        // pread() takes its own offset and leaves the descriptor's file position, which libelf
        // shares, unchanged. An error (-1) and a short read both fail the comparison.
        if (::pread(fd.fd, seg.bytes.data(), seg.bytes.size(), static_cast<off_t>(ph.p_offset)) !=
            static_cast<ssize_t>(seg.bytes.size())) {
            throw ElfError(what + ": truncated segment");
        }
        if (seg.load_address == 0) {
            if (seg.bytes.size() < 8) {
                throw ElfError(path + ": the segment at address 0 is too short for a vector table (" +
                               std::to_string(seg.bytes.size()) + " bytes)");
            }
            at_zero = true;
        }
        img.segments_.push_back(std::move(seg));
    }
    if (!at_zero) throw ElfError(path + ": no loadable segment at address 0 (no vector table)");
    // The sections are only a description: an image without them, or with
    // damaged ones, still runs.
    std::size_t shstrndx = 0;
    if (elf_getshdrstrndx(elf.get(), &shstrndx) == 0) {
        for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn != nullptr; scn = elf_nextscn(elf.get(), scn)) {
            GElf_Shdr sh{};
            // Sections without file bytes, such as .bss, pass this filter because they occupy
            // memory; stack_floor() needs them to find the end of the statics.
            if (gelf_getshdr(scn, &sh) == nullptr || (sh.sh_flags & SHF_ALLOC) == 0 || sh.sh_size == 0) continue;
            if (sh.sh_addr > 0xFFFFFFFFu || sh.sh_size > 0x100000000u - sh.sh_addr) continue;
            const char* name = elf_strptr(elf.get(), shstrndx, sh.sh_name);
            img.sections_.push_back({name != nullptr ? name : "", static_cast<std::uint32_t>(sh.sh_addr),
                                     static_cast<std::uint32_t>(sh.sh_size)});
        }
    }
    return img;
}

}  // namespace board

namespace board {

ElfImage ElfImage::load_binary(const std::string& path, std::uint32_t max_size) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw ElfError(path + ": " + std::strerror(errno));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, &std::fclose);
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[4096];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, f);
        // Checked before the bytes are appended, so the vector never grows past max_size, however
        // long the file is.
        if (bytes.size() + n > max_size)
            throw ElfError(path + ": raw image is larger than the flash (" + std::to_string(max_size) + " bytes)");
        bytes.insert(bytes.end(), buf, buf + n);
        // A short read means end of file or an error, which ferror() tells apart below. A file of
        // exactly 4096 bytes takes a second pass that reads 0.
        if (n < sizeof buf) break;
    }
    if (std::ferror(f)) throw ElfError(path + ": read error");
    if (bytes.size() < 8)
        throw ElfError(path + ": raw image of " + std::to_string(bytes.size()) +
                       " bytes has no vector table (initial stack pointer and reset vector)");
    ElfImage image;
    image.path_ = path;
    // No sections are filled in, so stack_floor() falls back to the bottom of SRAM for a raw
    // image.
    image.segments_.push_back(Segment{0, std::move(bytes)});
    return image;
}

}  // namespace board
