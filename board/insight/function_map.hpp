// The functions of the code the core runs, by address, with demangled
// names: those the symbolizers of the firmware image and of the board's ROM
// found. Code no symbol covers gets a name from its entry address.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "elf/symbolizer.hpp"

namespace board::insight {

using Function = Symbolizer::Function;

class FunctionMap {
public:
    // Adds the functions of an image; only before the first entry().
    void add(const Symbolizer& symbols);

    // The function that contains `address`, or -1.
    [[nodiscard]] int find(std::uint32_t address) const;
    // The addresses around `address` that find() maps to find(address):
    // [first, second), as 64-bit numbers (the last may be 2^32).
    [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> span_of(std::uint32_t address) const;
    // The function that starts at `address`, made up for code without a symbol.
    int entry(std::uint32_t address);
    [[nodiscard]] const Function& at(int id) const { return functions_[static_cast<std::size_t>(id)]; }
    [[nodiscard]] std::size_t size() const { return functions_.size(); }
    // False for the entries made up for code without a symbol.
    [[nodiscard]] bool is_symbol(int id) const { return id >= 0 && static_cast<std::size_t>(id) < symbols_; }
    // "name+0x12", or the bare hexadecimal address outside every function.
    [[nodiscard]] std::string symbolize(std::uint32_t address) const;

private:
    std::vector<Function> functions_;  // symbols sorted by address, then made-up entries
    std::vector<std::uint32_t> starts_;
    std::size_t symbols_ = 0;
    std::unordered_map<std::uint32_t, int> made_up_;
};

}  // namespace board::insight
