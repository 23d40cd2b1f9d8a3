// Saved states of the board: the checked file form of Board::visit_state.
//
// A state file (docs/state.md) is:
//   offset  size  field
//        0     8  magic "NVSTATE\0"
//        8     4  format version (little-endian), kStateVersion
//       12     4  0 (reserved)
//       16     8  hash of the image's loadable bytes (flash as loaded)
//       24     8  hash of the scenario
//       32     8  virtual time of the state, picoseconds
//       40     8  payload length N
//       48     N  payload: Board::visit_state's fields in order
//     48+N     8  checksum: FNV-1a 64 over bytes 0 .. 48+N
// A file of another version, image or scenario, a short, long or altered
// file is refused with a StateError naming what is wrong, before anything
// of the board is touched.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace board {

class Board;

// 5: the board's name first; the LEDs as many as the board has; the
// measurement passes in the application's part (4 had them in the board's);
// the system control space and the core's debug blocks listed from their
// register tables.
inline constexpr std::uint32_t kStateVersion = 5;
inline constexpr std::size_t kStateHeaderSize = 48;

class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct StateHeader {
    std::uint32_t version = 0;
    std::uint64_t image_hash = 0, scenario_hash = 0;
    Picos time = 0;
    std::span<const std::uint8_t> payload;
};

// The board's state now, as a file's bytes.
[[nodiscard]] std::vector<std::uint8_t> save_state(Board& board, std::uint64_t scenario_hash);
// Checks a file's form (magic, version, length, checksum); throws StateError.
[[nodiscard]] StateHeader parse_state(std::span<const std::uint8_t> file);
// Checks the file against the board (image, scenario) and loads it; throws
// StateError. The board must be freshly built or restored whole again.
void load_state(Board& board, std::span<const std::uint8_t> file, std::uint64_t scenario_hash);

// Whole files; throw StateError naming the file.
[[nodiscard]] std::vector<std::uint8_t> read_state_file(const std::string& path);
void write_state_file(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace board
