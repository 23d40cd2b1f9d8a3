#include "insight/function_map.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace board::insight {
namespace {

struct ElfClose {
    void operator()(Elf* e) const { elf_end(e); }
};
struct FreeChars {
    void operator()(char* p) const { std::free(p); }
};

template <typename Add>
void read_symbols(Elf* elf, Add&& add) {
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf, scn)) != nullptr) {
        GElf_Shdr sh{};
        if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (data == nullptr) continue;
        const std::size_t count = sh.sh_size / sh.sh_entsize;
        for (std::size_t i = 0; i < count; ++i) {
            GElf_Sym sym{};
            if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
            if (GELF_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF) continue;
            const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
            if (name == nullptr || *name == '\0') continue;
            add(static_cast<std::uint32_t>(sym.st_value) & ~1u, static_cast<std::uint32_t>(sym.st_size), name);
        }
    }
}

}  // namespace

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, FreeChars> d(abi::__cxa_demangle(name, nullptr, nullptr, &status));
    return status == 0 && d ? std::string(d.get()) : std::string(name);
}

void FunctionMap::add_elf_file(const std::string& path) {
    if (elf_version(EV_CURRENT) == EV_NONE) throw std::runtime_error("libelf is not usable");
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error(path + ": cannot open: " + std::strerror(errno));
    std::unique_ptr<Elf, ElfClose> elf(elf_begin(fd, ELF_C_READ, nullptr));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) {
        ::close(fd);
        throw std::runtime_error(path + ": not an ELF file");
    }
    read_symbols(elf.get(), [this](std::uint32_t a, std::uint32_t s, const char* n) { add(a, s, n); });
    elf.reset();
    ::close(fd);
    sort();
}

void FunctionMap::add_elf_memory(std::span<const std::uint8_t> bytes) {
    if (elf_version(EV_CURRENT) == EV_NONE) throw std::runtime_error("libelf is not usable");
    // libelf reads the image in place and never writes it with ELF_C_READ.
    std::vector<char> copy(bytes.begin(), bytes.end());
    std::unique_ptr<Elf, ElfClose> elf(elf_memory(copy.data(), copy.size()));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) throw std::runtime_error("embedded ROM image: not an ELF image");
    read_symbols(elf.get(), [this](std::uint32_t a, std::uint32_t s, const char* n) { add(a, s, n); });
    elf.reset();
    sort();
}

void FunctionMap::add(std::uint32_t address, std::uint32_t size, const char* mangled) {
    functions_.push_back(Function{address, size, demangle(mangled)});
}

void FunctionMap::sort() {
    // Made-up entries are only ever added after every symbol table.
    std::stable_sort(functions_.begin(), functions_.end(),
                     [](const Function& a, const Function& b) { return a.address < b.address; });
    // One function per address: keep the first with a size (aliases share code).
    std::vector<Function> unique;
    for (auto& f : functions_) {
        if (!unique.empty() && unique.back().address == f.address) {
            if (unique.back().size == 0) unique.back() = std::move(f);
            continue;
        }
        unique.push_back(std::move(f));
    }
    functions_ = std::move(unique);
    symbols_ = functions_.size();
    starts_.clear();
    for (const auto& f : functions_) starts_.push_back(f.address);
}

int FunctionMap::find(std::uint32_t address) const {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), address);
    if (it == starts_.begin()) return -1;
    const auto i = static_cast<std::size_t>(it - starts_.begin() - 1);
    const Function& f = functions_[i];
    if (f.size != 0 && address - f.address >= f.size) return -1;
    if (f.size == 0 && i + 1 == symbols_ && address - f.address >= 0x1000) return -1;
    return static_cast<int>(i);
}

int FunctionMap::entry(std::uint32_t address) {
    auto [it, added] = made_up_.try_emplace(address, static_cast<int>(functions_.size()));
    if (added) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08X", address);
        functions_.push_back(Function{address, 0, buf});
    }
    return it->second;
}

std::string FunctionMap::symbolize(std::uint32_t address) const {
    char buf[24];
    const int id = find(address);
    if (id < 0) {
        std::snprintf(buf, sizeof buf, "0x%08X", address);
        return buf;
    }
    const Function& f = at(id);
    if (address == f.address) return f.name;
    std::snprintf(buf, sizeof buf, "+0x%X", address - f.address);
    return f.name + buf;
}

}  // namespace board::insight
