// The state file reader on any bytes: every input is refused with a
// StateError of one line or loads into the board, never another exception or
// a crash. An input that starts with 'P' is the payload of a file that
// passes every check of its form (magic, version, image, scenario,
// checksum), so that the board's own reading of its state is fuzzed too.
// The board is built once from the firmware image and put back to its
// first state after every input that loaded.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "board.hpp"
#include "snapshot/hash.hpp"
#include "snapshot/state_file.hpp"

namespace {

constexpr std::uint64_t kScenarioHash = 1;

struct Fixture {
    std::unique_ptr<board::Board> board;
    std::vector<std::uint8_t> first;
    Fixture() {
        board::BoardOptions o;
        o.image = NORVALE_ELF;
        o.keep_history = false;
        board = std::make_unique<board::Board>(o);
        first = board::save_state(*board, kScenarioHash);
    }
};

// A well-formed file around `payload`, from the board's own header.
std::vector<std::uint8_t> wrap(const std::vector<std::uint8_t>& first, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> f(first.begin(), first.begin() + board::kStateHeaderSize);
    for (unsigned i = 0; i < 8; ++i) f[40 + i] = static_cast<std::uint8_t>(payload.size() >> (8 * i));
    f.insert(f.end(), payload.begin(), payload.end());
    const std::uint64_t h = board::fnv1a64(f);
    for (unsigned i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(h >> (8 * i)));
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture f;
    std::span<const std::uint8_t> input(data, size);
    std::vector<std::uint8_t> wrapped;
    if (size > 0 && data[0] == 'P') {
        wrapped = wrap(f.first, input.subspan(1));
        input = wrapped;
    }
    try {
        board::load_state(*f.board, input, kScenarioHash);
        board::load_state(*f.board, f.first, kScenarioHash);
    } catch (const board::StateError& e) {
        if (std::string_view(e.what()).find('\n') != std::string_view::npos) std::abort();
    }
    return 0;
}
