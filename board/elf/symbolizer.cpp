/*
 * Turns an ELF image into two lookup structures, a sorted list of code extents and a map from raw
 * symbol names to values, and answers address queries from them. Both constructors open the image
 * and hand it to read(), which fills the structures once; the const queries afterwards only search
 * them. locate() does the real work, a binary search for the function and a DWARF query for the
 * line, and describe(), function_at() and line() format its result. Failure at any step leaves the
 * structures empty or the handles null, so queries return empty results instead of errors.
 */
#include "elf/symbolizer.hpp"

#include <cxxabi.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_map>

namespace board {

// Owns the libelf and libdw handles and the storage behind them. Copying is deleted because two
// copies would release the same handles twice.
struct Symbolizer::Impl {
    int fd = -1;
    std::vector<char> bytes;  // the image, when it came from memory
    Elf* elf = nullptr;
    Dwarf* dwarf = nullptr;
    std::vector<Function> functions;
    // Parallel to functions: starts[i] is functions[i].address. read() appends to both in one
    // loop, and locate() relies on equal indices.
    std::vector<std::uint32_t> starts;  // functions' addresses, for the search
    std::unordered_map<std::string, std::uint32_t> by_name;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    // Released in reverse order of acquisition: the Dwarf handle was built on the Elf handle,
    // which in turn reads from the descriptor or from bytes. The members, bytes among them, are
    // destroyed only after this body has run.
    ~Impl() {
        if (dwarf != nullptr) dwarf_end(dwarf);
        if (elf != nullptr) elf_end(elf);
        if (fd >= 0) ::close(fd);
    }
    void read();
};

std::string demangle(const char* name) {
    // The test of name[0] comes first, so an empty string is returned without looking past its
    // terminator. Names without the _Z prefix skip the demangler, which could take a short C name
    // for an encoded type: "i" would become "int".
    if (name[0] != '_' || name[1] != 'Z') return name;
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence free as the deleter. A name it
    // rejects is returned unchanged.
    std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && d ? std::string(d.get()) : std::string(name);
}

namespace {

struct Section {
    std::uint64_t address = 0, size = 0;
    bool loaded = false, code = false;
};

// A function, or a data object that ends the sizeless function before it.
struct Mark {
    std::size_t section;
    std::uint32_t address;
    std::uint32_t size;
    bool function;
    const char* name;
};

}  // namespace

// Works in passes: record the sections, collect marks from the symbol tables, sort them by section
// and address, give each function a size, then sort by address alone and drop duplicates. Returns
// with everything empty when the handle is null or not an ELF object.
void Symbolizer::Impl::read() {
    if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) return;
    std::size_t count = 0;
    if (elf_getshdrnum(elf, &count) != 0) return;
    // Indexed by section number, so a symbol's st_shndx finds its section directly. Entries that
    // are not filled in stay neither loaded nor code, and their symbols give no marks.
    std::vector<Section> sections(count);
    std::vector<Mark> marks;
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh{};
        const std::size_t index = elf_ndxscn(scn);
        if (gelf_getshdr(scn, &sh) == nullptr || index >= count) continue;
        const bool loaded = (sh.sh_flags & SHF_ALLOC) != 0;
        sections[index] = Section{sh.sh_addr, sh.sh_size, loaded, loaded && (sh.sh_flags & SHF_EXECINSTR)};
    }
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        GElf_Shdr sh{};
        if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        // As many symbols as the section's data holds, whatever its header says.
        const std::size_t entry = gelf_fsize(elf, ELF_T_SYM, 1, EV_CURRENT);
        if (data == nullptr || entry == 0) continue;
        for (std::size_t i = 0; i < data->d_size / entry; ++i) {
            GElf_Sym sym{};
            if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
            const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
            if (name == nullptr || *name == '\0' || *name == '$') continue;  // unnamed, or a mapping symbol
            // Comes before the filters on type and section, so data labels and untyped symbols can
            // be found by name too. emplace keeps the first entry when a name occurs twice, and
            // the value keeps its Thumb bit.
            by_name.emplace(name, static_cast<std::uint32_t>(sym.st_value));
            const int type = GELF_ST_TYPE(sym.st_info);
            // The reserved section numbers, such as the one for absolute symbols, lie above the
            // real ones and fail the comparison with count. This also keeps the index into
            // sections in range.
            if ((type != STT_FUNC && type != STT_OBJECT) || sym.st_shndx == SHN_UNDEF || sym.st_shndx >= count) continue;
            // Code in a code section; or a function with a size of its own in
            // any loaded section (code copied to SRAM, say).
            const Section& in = sections[sym.st_shndx];
            if (!in.code && !(in.loaded && type == STT_FUNC && sym.st_size != 0)) continue;
            // Bit 0 of a Thumb function's symbol value marks the instruction set and is not part
            // of the address. With it left in, extents would start one byte late.
            marks.push_back(Mark{sym.st_shndx, static_cast<std::uint32_t>(sym.st_value) & ~1u,
                                 static_cast<std::uint32_t>(sym.st_size), type == STT_FUNC, name});
        }
    }
    // Grouping by section lets the search for a label's end stop where the section changes. A
    // stable sort keeps aliases in symbol table order, which decides later which name wins.
    std::stable_sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) {
        return a.section != b.section ? a.section < b.section : a.address < b.address;
    });
    struct Found {
        Function f;
        bool sized;
    };
    std::vector<Found> found;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const Mark& m = marks[i];
        if (!m.function) continue;
        std::uint32_t size = m.size;
        if (size == 0) {
            // Up to the next symbol of the section at a higher address, or the section's end.
            const Section& s = sections[m.section];
            // Kept in 64 bits so that a section reaching the top of the 32-bit address space does
            // not wrap to a small end.
            std::uint64_t end = s.address + s.size;
            for (std::size_t j = i + 1; j < marks.size() && marks[j].section == m.section; ++j) {
                // Strictly higher, so aliases at the same address do not end the label at zero
                // bytes. With marks at 0x100, 0x100 and 0x10C, both labels at 0x100 get a size of
                // 12.
                if (marks[j].address > m.address) {
                    end = marks[j].address;
                    break;
                }
            }
            if (end > m.address) {
                size = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(end - m.address, std::numeric_limits<std::uint32_t>::max()));
            }
        }
        if (size == 0) continue;  // a label at the section's end covers nothing
        // The flag comes from the symbol's own size, not the computed one, so that the duplicate
        // pass can tell a declared extent from a derived one.
        found.push_back(Found{Function{m.address, size, demangle(m.name)}, m.size != 0});
    }
    // The marks were ordered by section number, which need not follow addresses. The binary search
    // in locate() needs one ascending order over the whole image.
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.f.address < b.f.address; });
    // One function per address: the first with a size of its own (aliases share code).
    std::vector<Found> unique;
    for (auto& f : found) {
        if (!unique.empty() && unique.back().f.address == f.f.address) {
            // A sized alias replaces a sizeless one but not another sized one. Of "a" (no size),
            // "b" (8 bytes) and "c" (8 bytes) at one address, "b" remains.
            if (!unique.back().sized && f.sized) unique.back() = std::move(f);
            continue;
        }
        unique.push_back(std::move(f));
    }
    for (auto& f : unique) {
        starts.push_back(f.f.address);
        functions.push_back(std::move(f.f));
    }
    dwarf = dwarf_begin_elf(elf, DWARF_C_READ, nullptr);  // null without DWARF
}

Symbolizer::Symbolizer(const std::string& elf_path) : impl_(std::make_unique<Impl>()) {
    // libelf requires the version handshake before other calls. Each early return leaves a usable
    // object whose tables are empty.
    if (elf_version(EV_CURRENT) == EV_NONE) return;
    impl_->fd = ::open(elf_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (impl_->fd < 0) return;
    impl_->elf = elf_begin(impl_->fd, ELF_C_READ, nullptr);
    impl_->read();
}

Symbolizer::Symbolizer(std::span<const std::uint8_t> elf_image) : impl_(std::make_unique<Impl>()) {
    if (elf_version(EV_CURRENT) == EV_NONE || elf_image.empty()) return;
    // libelf reads the copy in place and never writes it with ELF_C_READ.
    impl_->bytes.assign(elf_image.begin(), elf_image.end());
    impl_->elf = elf_memory(impl_->bytes.data(), impl_->bytes.size());
    impl_->read();
}

// Defaulted here and not in the header, because destroying the unique_ptr needs Impl to be a
// complete type. A moved-from object has a null impl_ and must not be queried.
Symbolizer::Symbolizer(Symbolizer&&) noexcept = default;
Symbolizer& Symbolizer::operator=(Symbolizer&&) noexcept = default;
Symbolizer::~Symbolizer() = default;

const std::vector<Symbolizer::Function>& Symbolizer::functions() const { return impl_->functions; }

std::optional<std::uint32_t> Symbolizer::address(const std::string& name) const {
    const auto it = impl_->by_name.find(name);
    if (it == impl_->by_name.end()) return std::nullopt;
    return it->second;
}

Symbolizer::Location Symbolizer::locate(std::uint32_t address) const {
    Location loc;
    address &= ~1u;
    const auto& starts = impl_->starts;
    // upper_bound finds the first start beyond the address, so the candidate is the one before it.
    // With starts 0x100 and 0x120, address 0x110 yields index 0; an address below 0x100 yields
    // begin() and no function.
    if (auto it = std::upper_bound(starts.begin(), starts.end(), address); it != starts.begin()) {
        const Function& f = impl_->functions[static_cast<std::size_t>(it - starts.begin() - 1)];
        // Rejects addresses in the gap after a function. The subtraction cannot wrap, since the
        // candidate starts at or below the address.
        if (address - f.address < f.size) {
            loc.function = f.name;
            loc.offset = address - f.address;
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

namespace {

// The fault report writes offsets in lower case, the core's messages and the
// profile in upper case: both as they always have.
std::string with_offset(const std::string& function, std::uint32_t offset, bool upper) {
    // The longest result is "+0x" with eight digits and the terminator, 12 bytes.
    char off[16];
    std::snprintf(off, sizeof off, upper ? "+0x%X" : "+0x%x", offset);
    return function + off;
}

}  // namespace

std::string Symbolizer::describe(std::uint32_t address) const {
    const Location loc = locate(address);
    if (loc.function.empty()) return "";
    std::string s = with_offset(loc.function, loc.offset, false);
    if (!loc.file.empty()) s += " (" + loc.file + ":" + std::to_string(loc.line) + ")";
    return s;
}

std::string Symbolizer::function_at(std::uint32_t address) const {
    const Location loc = locate(address);
    if (loc.function.empty() || loc.offset == 0) return loc.function;
    return with_offset(loc.function, loc.offset, true);
}

std::string Symbolizer::line(std::uint32_t address) const {
    const Location loc = locate(address);
    return loc.file.empty() ? "" : loc.file + ":" + std::to_string(loc.line);
}

}  // namespace board
