// Code addresses of an image in words: the function and the offset into it
// from the symbol table (demangled), and the source file and line from the
// line table (DWARF, read with elfutils' libdw) where the image has one.
//
//   Symbolizer s("build/firmware/norvale.elf");
//   s.describe(0x588)  -> "main+0x0 (main.cpp:39)"
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace board {

class Symbolizer {
public:
    // An image without symbols or line table describes addresses by number
    // only; nothing here throws.
    explicit Symbolizer(const std::string& elf_path);
    Symbolizer(const Symbolizer&) = delete;
    Symbolizer& operator=(const Symbolizer&) = delete;
    Symbolizer(Symbolizer&&) noexcept;
    Symbolizer& operator=(Symbolizer&&) noexcept;
    ~Symbolizer();

    struct Location {
        std::string function;  // demangled; empty outside every function
        std::uint32_t offset = 0;
        std::string file;      // base name; empty without line information
        int line = 0;
    };
    [[nodiscard]] Location locate(std::uint32_t address) const;
    // "func+0x12 (file.cpp:42)", "func+0x12" without a line, "" outside every function.
    [[nodiscard]] std::string describe(std::uint32_t address) const;
    // "file.cpp:42", "" without line information.
    [[nodiscard]] std::string line(std::uint32_t address) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace board
