#include "elf/symbolizer.hpp"

#include <cxxabi.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace board {

struct Symbolizer::Impl {
    int fd = -1;
    Dwarf* dwarf = nullptr;
    struct Function {
        std::string name;
        std::uint32_t size;
    };
    std::map<std::uint32_t, Function> functions;

    ~Impl() {
        if (dwarf != nullptr) dwarf_end(dwarf);
        if (fd >= 0) ::close(fd);
    }
};

namespace {

std::string demangle(const char* name) {
    if (name[0] != '_' || name[1] != 'Z') return name;
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && d ? std::string(d.get()) : std::string(name);
}

}  // namespace

Symbolizer::Symbolizer(const std::string& elf_path) : impl_(std::make_unique<Impl>()) {
    if (elf_version(EV_CURRENT) == EV_NONE) return;
    impl_->fd = ::open(elf_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (impl_->fd < 0) return;
    // The symbol table, for function names and extents.
    if (Elf* elf = elf_begin(impl_->fd, ELF_C_READ, nullptr)) {
        Elf_Scn* scn = nullptr;
        while ((scn = elf_nextscn(elf, scn)) != nullptr) {
            GElf_Shdr sh{};
            if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0) continue;
            Elf_Data* data = elf_getdata(scn, nullptr);
            if (data == nullptr) continue;
            const std::size_t count = sh.sh_size / sh.sh_entsize;
            for (std::size_t i = 0; i < count; ++i) {
                GElf_Sym sym{};
                if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr || GELF_ST_TYPE(sym.st_info) != STT_FUNC) {
                    continue;
                }
                const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
                if (name == nullptr || *name == '\0') continue;
                impl_->functions[static_cast<std::uint32_t>(sym.st_value) & ~1u] =
                    Impl::Function{demangle(name), static_cast<std::uint32_t>(sym.st_size)};
            }
        }
        elf_end(elf);
    }
    impl_->dwarf = dwarf_begin(impl_->fd, DWARF_C_READ);  // null without DWARF
}

Symbolizer::Symbolizer(Symbolizer&&) noexcept = default;
Symbolizer& Symbolizer::operator=(Symbolizer&&) noexcept = default;
Symbolizer::~Symbolizer() = default;

Symbolizer::Location Symbolizer::locate(std::uint32_t address) const {
    Location loc;
    address &= ~1u;
    auto it = impl_->functions.upper_bound(address);
    if (it != impl_->functions.begin()) {
        --it;
        const std::uint32_t offset = address - it->first;
        // A symbol without a size reaches up to the next one.
        if (it->second.size == 0 || offset < it->second.size) {
            loc.function = it->second.name;
            loc.offset = offset;
        }
    }
    if (impl_->dwarf != nullptr) {
        Dwarf_Die cu;
        if (dwarf_addrdie(impl_->dwarf, address, &cu) != nullptr) {
            if (Dwarf_Line* l = dwarf_getsrc_die(&cu, address)) {
                int line = 0;
                const char* file = dwarf_linesrc(l, nullptr, nullptr);
                if (file != nullptr && dwarf_lineno(l, &line) == 0 && line > 0) {
                    const std::string path = file;
                    const auto slash = path.rfind('/');
                    loc.file = slash == std::string::npos ? path : path.substr(slash + 1);
                    loc.line = line;
                }
            }
        }
    }
    return loc;
}

std::string Symbolizer::describe(std::uint32_t address) const {
    const Location loc = locate(address);
    if (loc.function.empty()) return "";
    char off[16];
    std::snprintf(off, sizeof off, "+0x%x", loc.offset);
    std::string s = loc.function + off;
    if (!loc.file.empty()) s += " (" + loc.file + ":" + std::to_string(loc.line) + ")";
    return s;
}

std::string Symbolizer::line(std::uint32_t address) const {
    const Location loc = locate(address);
    return loc.file.empty() ? "" : loc.file + ":" + std::to_string(loc.line);
}

}  // namespace board
