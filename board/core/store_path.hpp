// Which store path the engine takes (see store_path.cpp): the board's lean
// stand-in for the library's page collection, or the library's own.
#pragma once

#include <string>

namespace board {

struct StorePath {
    std::string engine_version;  // libunicorn's, "2.0.1"
    bool lean = false;           // the stand-in applies to this version
    bool interposed = false;     // the library has called the stand-in
};

// Also decides, on its first call, whether the stand-in applies.
StorePath store_path();

// To be called before and after anything maps or unmaps engine memory or
// closes an engine (the engine's address-to-mapping search is cached).
void engine_mappings_changed();

}  // namespace board
