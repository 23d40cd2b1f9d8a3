/*
 * Turns a board into the bytes of a state file and back, and moves those bytes to and from disk.
 * Saving runs the board's visitor with a StateSaver and wraps the result in a header and a
 * checksum. Loading goes the other way: parse_state checks the form, load_state compares the
 * hashes with the board and the caller's scenario, and only then does a StateLoader write into the
 * board. The file functions know nothing of the format, so bytes from read_state_file still have
 * to pass through load_state.
 */
#include "snapshot/state_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "board.hpp"
#include "snapshot/hash.hpp"

namespace board {
namespace {

constexpr char kMagic[8] = {'N', 'V', 'S', 'T', 'A', 'T', 'E', '\0'};

// Appends the low bytes of v, least significant first: put(out, 5, 4) adds 05 00 00 00. At most 8
// bytes, or the shift would reach the width of v.
void put(std::vector<std::uint8_t>& out, std::uint64_t v, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Inverse of put. It does no bounds check, so parse_state tests the file's size before calling it.
std::uint64_t get(std::span<const std::uint8_t> in, std::size_t at, unsigned bytes) {
    std::uint64_t v = 0;
    // Widened before the shift: a plain byte promotes to int, too narrow for the shifts of 32 and
    // more that 8-byte fields need.
    for (unsigned i = 0; i < bytes; ++i) v |= std::uint64_t{in[at + i]} << (8 * i);
    return v;
}

std::string hex64(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

std::vector<std::uint8_t> save_state(Board& board, std::uint64_t scenario_hash) {
    StateSaver saver;
    board.visit_state(saver);
    const auto& payload = saver.data();
    std::vector<std::uint8_t> out(kMagic, kMagic + sizeof kMagic);
    out.reserve(kStateHeaderSize + payload.size() + 8);
    put(out, kStateVersion, 4);
    put(out, 0, 4);
    put(out, board.image_hash(), 8);
    put(out, scenario_hash, 8);
    put(out, board.clock().now(), 8);
    put(out, payload.size(), 8);
    out.insert(out.end(), payload.begin(), payload.end());
    // The hash is computed before put appends anything, so it covers header and payload but not
    // itself.
    put(out, fnv1a64(out), 8);
    return out;
}

StateHeader parse_state(std::span<const std::uint8_t> file) {
    // The size test comes first: with at least 56 bytes, the compare and every fixed header offset
    // below stay inside the file.
    if (file.size() < kStateHeaderSize + 8 || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0)
        throw StateError("not a state file of this board (no NVSTATE header)");
    StateHeader h;
    h.version = static_cast<std::uint32_t>(get(file, 8, 4));
    if (h.version != kStateVersion)
        throw StateError("state format version " + std::to_string(h.version) + ", this board reads version " +
                         std::to_string(kStateVersion) +
                         (h.version < kStateVersion ? " (saved by an earlier build: run it again to save the state anew)" : ""));
    h.image_hash = get(file, 16, 8);
    h.scenario_hash = get(file, 24, 8);
    h.time = get(file, 32, 8);
    const std::uint64_t n = get(file, 40, 8);
    // Cannot wrap, given the size test above. A 100-byte file must declare 44.
    if (n != file.size() - kStateHeaderSize - 8)
        throw StateError("the state file is " + std::to_string(file.size()) + " bytes, its header says " +
                         (n > file.size() ? std::string("more") : std::to_string(n + kStateHeaderSize + 8)) +
                         " (truncated or extended)");
    const std::size_t body = file.size() - 8;
    if (fnv1a64(file.first(body)) != get(file, body, 8))
        throw StateError("the state file's checksum does not match its contents (altered or damaged)");
    // A view into the caller's bytes, not a copy: they must outlive the returned header.
    h.payload = file.subspan(kStateHeaderSize, static_cast<std::size_t>(n));
    return h;
}

void load_state(Board& board, std::span<const std::uint8_t> file, std::uint64_t scenario_hash) {
    const StateHeader h = parse_state(file);
    if (h.image_hash != board.image_hash())
        throw StateError("the state was saved with another image (image hash " + hex64(h.image_hash) + ", this one " +
                         hex64(board.image_hash()) + ")");
    if (h.scenario_hash != scenario_hash)
        throw StateError(
            "the state was saved with another scenario or recording (give the same --scenario, --sample or "
            "--sample-csv, its CSV files unchanged)");
    const std::vector<std::uint8_t> payload(h.payload.begin(), h.payload.end());
    // Contents that do not fit leave the board as it was.
    StateSaver before;
    // Taken before loading because the loader overwrites fields as it visits them, so a failure
    // can come with the board half changed.
    board.visit_state(before);
    std::string problem;
    try {
        StateLoader loader(payload);
        board.visit_state(loader);
        // A misfit may show in ok() without a throw; both ways end in problem, so one rollback
        // serves them.
        if (!loader.ok()) problem = "the state's contents do not fit this board";
    } catch (const StateError& e) {
        problem = e.what();
    }
    if (!problem.empty()) {
        StateLoader back(before.data());
        board.visit_state(back);
        throw StateError(problem);
    }
}

std::vector<std::uint8_t> read_state_file(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw StateError("state: \"" + path + "\" is a directory, not a state file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw StateError("state: cannot open \"" + path + "\": " + std::strerror(errno));
    std::vector<std::uint8_t> bytes;
    try {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        // The stream buffer throws for a read the system refuses (a
        // directory, a device that cannot be read).
        throw StateError("state: cannot read \"" + path + "\"");
    }
    if (in.bad()) throw StateError("state: cannot read \"" + path + "\"");
    return bytes;
}

void write_state_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a late write failure shows in the test below.
    if (out) out.close();
    if (!out) throw StateError("state: cannot write \"" + path + "\": " + std::strerror(errno));
}

}  // namespace board
