/*
 * Saves the board's EEPROM, flash pages and hibernation state as JSON and puts them back at the
 * next start. Loading decodes and checks the whole file into local variables before it changes the
 * board, so a refused file leaves the memories as they were. Saving builds the full text in
 * memory, writes it to a temporary file beside the target and renames that over it. The hex and
 * word-list helpers report bad input by returning false, and load_nvm turns that into an NvmError
 * naming the path.
 */
#include "host/nvm_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "board.hpp"
#include "devices/eeprom.hpp"
#include "devices/flash_ctrl.hpp"
#include "devices/hibernation.hpp"

namespace board {
namespace {

constexpr const char* kFormat = "norvale-nvm";
constexpr int kVersion = 1;

// Two lower-case digits per byte, high half first: 0x3A becomes "3a".
std::string to_hex(const std::uint8_t* p, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        s[2 * i] = kDigits[p[i] >> 4];
        s[2 * i + 1] = kDigits[p[i] & 0xF];
    }
    return s;
}

// Returns false for an odd length or a non-hex character, and out may then be partly filled. Any
// even length is accepted, even an empty string, so the caller must check the size it needs.
bool from_hex(const std::string& s, std::vector<std::uint8_t>& out) {
    if (s.size() % 2 != 0) return false;
    out.resize(s.size() / 2);
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Being noreturn, it lets load_nvm go on after a failed check as if the value were good.
[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    throw NvmError(path + ": not a norvale non-volatile memory file (" + why + ")");
}

// These casts are not checked at run time: the device registered under each name must really be of
// that class.
Eeprom& eeprom_of(Board& b) { return static_cast<Eeprom&>(b.device("eeprom")); }
FlashCtrl& flash_of(Board& b) { return static_cast<FlashCtrl&>(b.device("flash_ctrl")); }
Hibernation& hib_of(Board& b) { return static_cast<Hibernation&>(b.device("hib")); }

// Needs exactly n entries. Negative numbers, fractions and values above 0xFFFFFFFF are refused
// rather than cut to 32 bits. On false, out may already hold the first entries.
bool word_list(const nlohmann::json& j, std::size_t n, std::uint32_t* out) {
    if (!j.is_array() || j.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!j[i].is_number_unsigned() || j[i].get<std::uint64_t>() > 0xFFFFFFFFu) return false;
        out[i] = static_cast<std::uint32_t>(j[i].get<std::uint64_t>());
    }
    return true;
}

}  // namespace

void check_nvm_path(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw NvmError(path + ": a directory, not a non-volatile memory file");
    const std::filesystem::path p(path);
    // A bare file name has no parent path, so the current directory is tested. Write access is
    // asked of the directory, not the file, because save_nvm creates a temporary file there and
    // renames it.
    const std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
    if (::access(dir.c_str(), W_OK) != 0)
        throw NvmError(path + ": cannot write in " + dir.string() + ": " + std::strerror(errno));
}

void load_nvm(Board& board, const std::string& path) {
    check_nvm_path(path);
    std::error_code ec;
    // The board is left untouched here, which is the normal course of a first run.
    if (!std::filesystem::exists(path, ec)) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw NvmError(path + ": cannot be read: " + std::strerror(errno));
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::exception&) {
        refuse(path, "not JSON");
    }
    if (!j.is_object() || j.value("format", "") != kFormat) refuse(path, "no \"format\": \"norvale-nvm\"");
    // contains() comes first because operator[] on a non-const JSON object would insert a null for
    // a missing key. The type is tested before get<int>() for the same kind of reason: it must not
    // convert something that is no integer.
    if (!j.contains("version") || !j["version"].is_number_integer() || j["version"].get<int>() != kVersion)
        refuse(path, "not version 1");

    std::vector<std::uint8_t> bytes;
    // The exact size matters: the memcpy below copies as many bytes as were decoded into a fixed
    // array of kWords words.
    if (!j.contains("eeprom") || !j["eeprom"].is_string() || !from_hex(j["eeprom"].get<std::string>(), bytes) ||
        bytes.size() != Eeprom::kWords * 4)
        refuse(path, "\"eeprom\" is not " + std::to_string(Eeprom::kWords * 4) + " bytes of hex");
    std::array<std::uint32_t, Eeprom::kWords> words{};
    std::memcpy(words.data(), bytes.data(), bytes.size());

    struct Page {
        std::uint32_t address;
        std::vector<std::uint8_t> data;
    };
    // Pages wait here until the rest of the file is checked, so a bad later page cannot leave
    // earlier ones already restored.
    std::vector<Page> pages;
    if (!j.contains("flash_pages") || !j["flash_pages"].is_array()) refuse(path, "no \"flash_pages\" list");
    for (const auto& p : j["flash_pages"]) {
        if (!p.is_object() || !p.contains("address") || !p["address"].is_number_unsigned() || !p.contains("data") ||
            !p["data"].is_string())
            refuse(path, "a flash page without its address and data");
        const auto address = p["address"].get<std::uint64_t>();
        Page page{static_cast<std::uint32_t>(address), {}};
        if (address % FlashCtrl::kPageSize != 0 || address + FlashCtrl::kPageSize > FlashCtrl::kFlashSize)
            refuse(path, "flash page address " + std::to_string(address) + " is not a page of the flash");
        // from_hex alone would accept a shorter page of valid hex, hence the size test.
        if (!from_hex(p["data"].get<std::string>(), page.data) || page.data.size() != FlashCtrl::kPageSize)
            refuse(path, "flash page " + std::to_string(address) + " is not 1024 bytes of hex");
        pages.push_back(std::move(page));
    }
    Hibernation::Kept hib;
    // The hibernation entry may be absent, and the block then keeps its present state; if it is
    // there, it must be complete.
    bool have_hib = false;
    if (j.contains("hibernation")) {
        const auto& h = j["hibernation"];
        std::uint32_t regs[4];
        if (!h.is_object() || !h.contains("data") || !word_list(h["data"], Hibernation::kDataWords, hib.data.data()) ||
            !h.contains("ticks") || !h["ticks"].is_number_unsigned() || !h.contains("registers") ||
            !word_list(h["registers"], 4, regs))
            refuse(path, "\"hibernation\" is not 16 data words, its ticks and 4 registers");
        hib.ticks = h["ticks"].get<std::uint64_t>();
        // The order of the four registers is fixed by the list save_nvm writes; change both
        // together.
        hib.rtcm0 = regs[0];
        hib.rtcssm = regs[1];
        hib.ctl = regs[2];
        hib.im = regs[3];
        have_hib = true;
    }
    // Everything checked: now into the board.
    eeprom_of(board).set_words(words);
    for (const Page& p : pages) flash_of(board).restore_page(p.address, p.data);
    if (have_hib) hib_of(board).restore(hib);
}

void save_nvm(Board& board, const std::string& path) {
    nlohmann::json j;
    j["format"] = kFormat;
    j["version"] = kVersion;
    const auto words = eeprom_of(board).words();
    j["eeprom"] = to_hex(reinterpret_cast<const std::uint8_t*>(words.data()), words.size() * 4);
    nlohmann::json pages = nlohmann::json::array();
    const FlashCtrl& flash = flash_of(board);
    for (const std::uint32_t p : flash.pages()) {
        // A page that would run past the end of the flash is left out, since to_hex would read
        // beyond the buffer.
        if (p + FlashCtrl::kPageSize > flash.flash().size()) continue;
        pages.push_back({{"address", p}, {"data", to_hex(flash.flash().data() + p, FlashCtrl::kPageSize)}});
    }
    j["flash_pages"] = std::move(pages);
    const Hibernation::Kept hib = hib_of(board).kept();
    j["hibernation"] = {{"data", hib.data},
                        {"ticks", hib.ticks},
                        {"registers", {hib.rtcm0, hib.rtcssm, hib.ctl, hib.im}}};
    const std::string text = j.dump(1) + "\n";

    // The temporary file sits in the target's directory because rename cannot move a file between
    // file systems. The process id keeps two runs saving to the same path from writing into one
    // temporary file.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw NvmError(path + ": cannot write " + tmp + ": " + std::strerror(errno));
    std::size_t done = 0;
    // write may take only part of the text, so each round goes on from done; a call interrupted by
    // a signal is simply repeated.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is kept first, because close and unlink may overwrite it before the message is
            // built.
            const int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw NvmError(path + ": cannot write " + tmp + ": " + std::strerror(e));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        throw NvmError(path + ": cannot write " + tmp + ": " + std::strerror(e));
    }
    // The data was synced and the descriptor closed before this point, so the path changes from
    // the complete old file to the complete new one in one step.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        throw NvmError(path + ": cannot replace it: " + std::strerror(e));
    }
}

}  // namespace board
