// --nvm FILE: the board's non-volatile memories kept across runs in one
// file: the EEPROM's words and the flash pages the firmware programmed or
// erased (put back over the image at the start of the next run), the
// hibernation block's battery-backed words and its counter.
//
// The file is JSON: {"format": "norvale-nvm", "version": 1, "eeprom": hex of
// the 512 words (little-endian bytes), "flash_pages": [{"address": N, "data":
// hex of the 1 KiB page}, ...], "hibernation": {"data": [16 words], "ticks":
// the counter in 1/32768 s, "registers": [RTCM0, RTCSSM, CTL, IM]}}; the
// counter goes on from where the last run left it. A missing file is a first run (the memories
// start erased) and is created at the end; any other file that is not such a
// file is refused. The file is written at the end of the run through a
// temporary file renamed over it, so an interrupted write leaves the old one.
#pragma once

#include <stdexcept>
#include <string>

namespace board {

class Board;

struct NvmError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Puts the memories of `path` into the board (nothing if the file does not
// exist); throws NvmError naming the file and what is wrong with it.
void load_nvm(Board& board, const std::string& path);
// Writes the board's memories to `path` atomically; throws NvmError.
void save_nvm(Board& board, const std::string& path);
// Fails early (NvmError) when the file cannot be read or written there.
void check_nvm_path(const std::string& path);

}  // namespace board
