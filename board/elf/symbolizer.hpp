// Code addresses of an image in words: the function and the offset into it
// from the symbol table (demangled), and the source file and line from the
// line table (DWARF, read with elfutils' libdw) where the image has one.
// This is the one reader of an image's symbol table: the fault report, the
// core's messages and the profile name code through it, and tools find
// symbols by name through it.
//
//   Symbolizer s("build/firmware/norvale.elf");
//   s.describe(0x588)  -> "main+0x0 (main.cpp:39)"
//
// A function symbol without a size (an assembly label typed as a function)
// covers the code up to the next function or data symbol of its section, or
// to the section's end; addresses outside every code section have no name
// (but for a function with a size of its own, in SRAM say).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace board {

class Symbolizer {
public:
    // An image without symbols or line table, or one that cannot be read,
    // describes addresses by number only; nothing here throws.
    explicit Symbolizer(const std::string& elf_path);
    // An ELF image in memory (copied).
    explicit Symbolizer(std::span<const std::uint8_t> elf_image);
    Symbolizer(const Symbolizer&) = delete;
    Symbolizer& operator=(const Symbolizer&) = delete;
    Symbolizer(Symbolizer&&) noexcept;
    Symbolizer& operator=(Symbolizer&&) noexcept;
    ~Symbolizer();

    struct Function {
        std::uint32_t address = 0;  // Thumb bit cleared
        std::uint32_t size = 0;     // bytes it covers (a sizeless label's extent worked out)
        std::string name;           // demangled
    };
    // Sorted by address, one per address (of aliases, the first with a size).
    [[nodiscard]] const std::vector<Function>& functions() const;

    struct Location {
        std::string function;  // demangled; empty outside every function
        std::uint32_t offset = 0;
        std::string file;      // base name; empty without line information
        int line = 0;
    };
    [[nodiscard]] Location locate(std::uint32_t address) const;
    // "func+0x12 (file.cpp:42)", "func+0x12" without a line, "" outside every function.
    [[nodiscard]] std::string describe(std::uint32_t address) const;
    // "func+0x1A", "func" at its first instruction, "" outside every function.
    [[nodiscard]] std::string function_at(std::uint32_t address) const;
    // "file.cpp:42", "" without line information.
    [[nodiscard]] std::string line(std::uint32_t address) const;
    // The value of the symbol of this (mangled) name, as the symbol table
    // gives it (a Thumb function's with bit 0 set); the first of that name.
    [[nodiscard]] std::optional<std::uint32_t> address(const std::string& name) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A C++ symbol name demangled; any other name as it is.
std::string demangle(const char* name);

}  // namespace board
