// The functions of the code the core runs, by address, with demangled
// names: read from the symbol tables of the firmware image and of the
// board's ROM. Code no symbol covers gets a name from its entry address.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace board::insight {

struct Function {
    std::uint32_t address = 0;
    std::uint32_t size = 0;  // bytes; 0 when the symbol gives none
    std::string name;        // demangled
};

class FunctionMap {
public:
    // Adds the function symbols of an ELF file (throws std::runtime_error
    // if it cannot be read) or of an ELF image in memory.
    void add_elf_file(const std::string& path);
    void add_elf_memory(std::span<const std::uint8_t> bytes);

    // The function that contains `address`, or -1.
    [[nodiscard]] int find(std::uint32_t address) const;
    // The function that starts at `address`, made up for code without a symbol.
    int entry(std::uint32_t address);
    [[nodiscard]] const Function& at(int id) const { return functions_[static_cast<std::size_t>(id)]; }
    [[nodiscard]] std::size_t size() const { return functions_.size(); }
    // False for the entries made up for code without a symbol.
    [[nodiscard]] bool is_symbol(int id) const { return id >= 0 && static_cast<std::size_t>(id) < symbols_; }
    // "name+0x12", or the bare hexadecimal address outside every function.
    [[nodiscard]] std::string symbolize(std::uint32_t address) const;

private:
    void add(std::uint32_t address, std::uint32_t size, const char* mangled);
    void sort();

    std::vector<Function> functions_;  // symbols sorted by address, then made-up entries
    std::vector<std::uint32_t> starts_;
    std::size_t symbols_ = 0;
    std::unordered_map<std::uint32_t, int> made_up_;
};

std::string demangle(const char* name);

}  // namespace board::insight
