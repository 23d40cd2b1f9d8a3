// A call stack from an image's call frame information (the .debug_frame or
// .eh_frame the compiler wrote, read with elfutils' libdw), as a debugger's
// backtrace walks it, through the ARMv7-M exception frames: a return
// address of the EXC_RETURN form (0xFFFFFFxx) means the frame below was
// stacked by an exception entry, and the caller's registers are read from
// that frame (r0-r3, r12, lr, pc, xPSR; 26 words with floating-point state
// when EXC_RETURN bit 4 is clear, one more word when xPSR bit 9 says the
// entry aligned the stack). The board keeps every frame on the main stack.
//
//   Unwinder u("build/firmware/norvale.elf");
//   auto frames = u.unwind(registers, [&](std::uint32_t a, std::uint32_t& w) { return peek(a, w); });
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace board {

class Unwinder {
public:
    // An image without call frame information, or one that cannot be read,
    // unwinds no further than the first frame; nothing here throws.
    explicit Unwinder(const std::string& elf_path);
    Unwinder(const Unwinder&) = delete;
    Unwinder& operator=(const Unwinder&) = delete;
    ~Unwinder();

    [[nodiscard]] bool has_frame_info() const;

    // r0-r15 (r13 the stack pointer, r15 the pc) and which of them are known.
    struct Registers {
        std::array<std::uint32_t, 16> r{};
        std::array<bool, 16> known{};
    };
    struct Frame {
        std::uint32_t pc = 0;   // the instruction the frame runs (a caller: the return address)
        std::uint32_t sp = 0;
        // The frame was interrupted by an exception: the one above it is the
        // handler (or the exception entry the report starts from).
        bool interrupted = false;
    };
    using ReadWord = std::function<bool(std::uint32_t address, std::uint32_t& word)>;
    // The frames from the innermost (the registers given) outwards, at most
    // `limit`; the walk stops where the frame information ends, at a return
    // address of 0 or one that does not move the stack.
    [[nodiscard]] std::vector<Frame> unwind(const Registers& start, const ReadWord& read, std::size_t limit = 64) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace board
