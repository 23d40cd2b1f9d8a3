# Turns a binary file into a C++ source that defines it as a byte array.
# Usage: cmake -DINPUT=rom.bin -DOUTPUT=rom_image.cpp -DNAME=rom_image_bytes -P embed_binary.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" body "${body}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n#include <cstddef>\n#include <cstdint>\n#include <span>\n\nnamespace board {\nnamespace {\nconst std::uint8_t kBytes[${size}] = {\n${body}};\n}\nstd::span<const std::uint8_t> ${NAME}() { return {kBytes, sizeof kBytes}; }\n}  // namespace board\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
