// The altimeter sensor's bus contract as the firmware uses it.
#pragma once

#include <stdint.h>

namespace altimeter {

inline constexpr uint8_t kBusAddress = 0x60u;  // 7-bit; 0xC0 write, 0xC1 read on the bus

inline constexpr uint32_t kRegStatus    = 0x00u;  // first-register argument of the burst read
inline constexpr uint32_t kRegIdentity  = 0x0Cu;  // read once at bring-up, not examined
inline constexpr uint32_t kRegControl1  = 0x26u;  // written once, then read back
inline constexpr uint32_t kRegControl2  = 0x27u;  // written once, then read back

inline constexpr uint32_t kControl1Value = 0xBBu;
inline constexpr uint32_t kControl2Value = 0x02u;

// The burst read stores this many bytes after the first: six sample bytes in all.
inline constexpr uint32_t kBurstRepeat = 5u;

// Sample bytes, in the order the burst read stores them.
inline constexpr unsigned kAltitudeHigh     = 0u;  // altitude whole part, high byte (signed)
inline constexpr unsigned kAltitudeLow      = 1u;  // altitude whole part, low byte
inline constexpr unsigned kAltitudeFraction = 2u;  // bits 7..4: sixteenths of a metre
inline constexpr unsigned kTemperature      = 3u;  // whole degrees Celsius, unsigned
inline constexpr unsigned kTemperatureFraction = 4u;  // bits 7..4: sixteenths of a degree
inline constexpr unsigned kSampleBytes      = 6u;  // element 5: byte 5 or the error status

}  // namespace altimeter
