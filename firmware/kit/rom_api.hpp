// Calls into the microcontroller's ROM API: a fixed word in the ROM (the pointer
// word) holds the address of a table of function pointers, and slot s is the
// function pointer at table + 4 x s.
//
//   rom::call<rom::kSysCtlTable, 23, void(uint32_t)>(0x01C00540u);
//   rom::SysCtlClockSet(0x01C00540u);   // the same, by name
//
// The named calls exist for the slots in kit/rom_slots.def, each with the
// signature of the kit function it stands for.
#pragma once

#include <stdint.h>

#include "kit/fpu.hpp"
#include "kit/gpio.hpp"
#include "kit/interrupt.hpp"
#include "kit/sysctl.hpp"
#include "kit/timer.hpp"

namespace rom {

// Pointer words of the tables the kit calls; table n's pointer word is at
// 0x01000010 + 4 x n (the numbering of kit/rom_slots.def).
inline constexpr uint32_t kGpioTable      = 0x01000020u;  // table 4
inline constexpr uint32_t kTimerTable     = 0x0100003Cu;  // table 11
inline constexpr uint32_t kSysCtlTable    = 0x01000044u;  // table 13
inline constexpr uint32_t kInterruptTable = 0x01000048u;  // table 14
inline constexpr uint32_t kFpuTable       = 0x01000078u;  // table 26

constexpr uint32_t pointer_word(unsigned table) { return 0x01000010u + 4u * table; }
static_assert(pointer_word(4) == kGpioTable && pointer_word(11) == kTimerTable &&
              pointer_word(13) == kSysCtlTable && pointer_word(14) == kInterruptTable &&
              pointer_word(26) == kFpuTable);

inline constexpr unsigned kSlotsPerTable = 64u;

template <uint32_t PointerWord, unsigned Slot, typename Signature>
struct Entry;

template <uint32_t PointerWord, unsigned Slot, typename R, typename... A>
struct Entry<PointerWord, Slot, R(A...)> {
    static_assert(Slot < kSlotsPerTable, "a ROM table has 64 slots");

    using Function = R (*)(A...);

    // The function in the slot, looked up afresh at every call: the pointer word
    // and the table are read as memory the compiler knows nothing about.
    static Function function() {
        const uint32_t table = *reinterpret_cast<const volatile uint32_t*>(PointerWord);
        const uint32_t entry = reinterpret_cast<const volatile uint32_t*>(table)[Slot];
        return reinterpret_cast<Function>(entry);
    }

    static R call(A... args) { return function()(args...); }
};

// Calls slot Slot of the table whose address is at PointerWord.
template <uint32_t PointerWord, unsigned Slot, typename Signature, typename... Args>
inline decltype(auto) call(Args... args) {
    return Entry<PointerWord, Slot, Signature>::call(args...);
}

// rom::<KitFunction>(...) for every slot of kit/rom_slots.def.
#define ROM_SLOT(table, slot, name) \
    inline constexpr auto& name = Entry<pointer_word(table), slot, decltype(::name)>::call;
#include "kit/rom_slots.def"
#undef ROM_SLOT

}  // namespace rom
