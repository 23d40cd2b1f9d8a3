#include "elf/elf_image.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
    if (elf_version(EV_CURRENT) == EV_NONE) throw ElfError("libelf is not usable");
    Fd fd{::open(path.c_str(), O_RDONLY)};
    if (fd.fd < 0) throw ElfError(path + ": cannot open: " + std::strerror(errno));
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
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
        Segment seg;
        seg.load_address = static_cast<std::uint32_t>(ph.p_paddr);
        seg.bytes.resize(ph.p_filesz);
        if (::pread(fd.fd, seg.bytes.data(), ph.p_filesz, static_cast<off_t>(ph.p_offset)) !=
            static_cast<ssize_t>(ph.p_filesz)) {
            throw ElfError(path + ": truncated segment");
        }
        if (seg.load_address == 0) at_zero = true;
        img.segments_.push_back(std::move(seg));
    }
    if (!at_zero) throw ElfError(path + ": no loadable segment at address 0 (no vector table)");

    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf.get(), scn)) != nullptr) {
        GElf_Shdr sh{};
        if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (data == nullptr || sh.sh_entsize == 0) continue;
        const std::size_t count = sh.sh_size / sh.sh_entsize;
        for (std::size_t i = 0; i < count; ++i) {
            GElf_Sym sym{};
            if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
            const char* name = elf_strptr(elf.get(), sh.sh_link, sym.st_name);
            if (name == nullptr || *name == '\0' || *name == '$') continue;
            const auto value = static_cast<std::uint32_t>(sym.st_value);
            img.by_name_.emplace(name, value);
            if (GELF_ST_TYPE(sym.st_info) == STT_FUNC) {
                img.functions_[value & ~1u] = Symbol{name, static_cast<std::uint32_t>(sym.st_size)};
            }
        }
    }
    return img;
}

std::optional<std::uint32_t> ElfImage::symbol(const std::string& name) const {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
}

std::string ElfImage::symbolize(std::uint32_t address) const {
    auto it = functions_.upper_bound(address);
    if (it == functions_.begin()) return {};
    --it;
    const std::uint32_t off = address - it->first;
    if (it->second.size != 0 && off >= it->second.size) return {};
    if (off == 0) return it->second.name;
    char buf[16];
    std::snprintf(buf, sizeof buf, "+0x%X", off);
    return it->second.name + buf;
}

}  // namespace board
