/*
 * Checks the symbolizer against a small assembled image, symbols.elf, in the directory given by
 * TEST_IMAGES. The first test compares function extents with differences between symbol addresses,
 * so it does not depend on where the image was linked. The second checks source lines, then loads
 * the same bytes from memory and expects the same answers as from the file, and ends with images
 * that cannot be read.
 */
#include "elf/symbolizer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>


namespace {

const std::string kImage = std::string(TEST_IMAGES) + "/symbols.elf";

// Keys the functions by name so that tests need not rely on their order. Should two share a name,
// the one at the higher address would remain.
std::map<std::string, board::Symbolizer::Function> by_name(const board::Symbolizer& s) {
    std::map<std::string, board::Symbolizer::Function> m;
    for (const auto& f : s.functions()) m[f.name] = f;
    return m;
}

// Each function's extent, from the symbol's size or, for a sizeless label,
// from what follows it; nothing of the image outside its code gets a name.
TEST(Symbolizer, SizelessLabelsReachTheNextSymbolOrTheSectionEnd) {
    const board::Symbolizer s(kImage);
    // Clears the Thumb bit, because address() returns the raw symbol value while function extents
    // start at even addresses. The name must exist in the image, as the optional is dereferenced
    // unchecked.
    auto at = [&](const char* name) { return *s.address(name) & ~1u; };
    const auto f = by_name(s);
    ASSERT_EQ(f.size(), 5u) << "reset, sized, middle, spin and in_sram; not the object, the vector words or the data label";
    // A label without a size reaches to the next function symbol; for middle, below, a data object
    // in the code is what ends it.
    EXPECT_EQ(f.at("reset").size, at("sized") - at("reset"));
    EXPECT_EQ(f.at("sized").size, 4u);
    EXPECT_EQ(f.at("middle").size, at("table") - at("middle"));
    EXPECT_EQ(f.at("spin").size, 4u);  // nop and b: the rest of .text
    EXPECT_EQ(f.at("in_sram").size, 2u);

    EXPECT_EQ(s.function_at(at("reset") + 2), "reset+0x2");
    EXPECT_EQ(s.function_at(at("sized")), "sized");
    // sized declares 4 bytes, so offset 4 is the first address outside it, and the gap must not be
    // credited to the function before it.
    EXPECT_EQ(s.function_at(at("sized") + 4), "") << "past a sized function, before the next symbol";
    EXPECT_EQ(s.function_at(at("table")), "") << "data in the code";
    EXPECT_EQ(s.function_at(at("spin") + 2), "spin+0x2");
    EXPECT_EQ(s.function_at(at("in_sram")), "in_sram");
    // Covers the words at the bottom of the image, the first byte past the last function in .text
    // and in SRAM, a data label, and values at the top of the address range, one of them of the
    // EXC_RETURN form.
    for (const std::uint32_t outside :
         {0u, 4u, at("spin") + 4, at("in_data"), at("in_sram") + 2, 0xFFFFFFF9u, 0xFFFFFFFFu}) {
        EXPECT_EQ(s.function_at(outside), "") << std::hex << outside;
        EXPECT_EQ(s.describe(outside), "") << std::hex << outside;
    }
}

TEST(Symbolizer, LinesFromTheLineTableAndImagesInMemory) {
    const board::Symbolizer file(kImage);
    const std::uint32_t reset = by_name(file).at("reset").address;
    EXPECT_EQ(file.describe(reset + 2), "reset+0x2 (symbols.S:15)");
    EXPECT_EQ(file.line(reset), "symbols.S:14");

    std::ifstream in(kImage, std::ios::binary);
    // The braces with an empty end iterator read the stream to its end, and avoid a declaration
    // that would parse as a function.
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    const board::Symbolizer memory{std::span<const std::uint8_t>(bytes)};
    ASSERT_EQ(memory.functions().size(), file.functions().size());
    for (std::size_t i = 0; i < file.functions().size(); ++i) {
        EXPECT_EQ(memory.functions()[i].name, file.functions()[i].name);
        EXPECT_EQ(memory.functions()[i].size, file.functions()[i].size);
    }
    EXPECT_EQ(memory.describe(reset + 2), file.describe(reset + 2));

    // What cannot be read names nothing, and says so by an empty name.
    EXPECT_TRUE(board::Symbolizer("/nonexistent.elf").functions().empty());
    // Sixteen bytes hold only the identification part of the ELF header, so the image starts like
    // an ELF file but has no readable tables.
    EXPECT_EQ(board::Symbolizer(std::span<const std::uint8_t>(bytes.data(), 16)).describe(reset), "");
}

}  // namespace
