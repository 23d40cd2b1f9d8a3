/*
 * Finds the function an address belongs to, over the merged symbols of several images. add() keeps
 * functions_ sorted with starts_ parallel to it, and the lookups search starts_ by bisection.
 * entry() appends functions for addresses without a symbol; these are not in starts_, so find()
 * never returns them.
 */
#include "insight/function_map.hpp"

#include <algorithm>
#include <cstdio>

namespace board::insight {

void FunctionMap::add(const Symbolizer& symbols) {
    // Made-up entries only ever come after every image's functions.
    const auto& more = symbols.functions();
    functions_.insert(functions_.end(), more.begin(), more.end());
    // The sort must be stable: among equal addresses the image added first stays in front, and
    // unique() keeps that one. Sorting also moves indices, so ids handed out before an add() no
    // longer hold.
    std::stable_sort(functions_.begin(), functions_.end(),
                     [](const Function& a, const Function& b) { return a.address < b.address; });
    // One function per address: the first image's.
    functions_.erase(std::unique(functions_.begin(), functions_.end(),
                                 [](const Function& a, const Function& b) { return a.address == b.address; }),
                     functions_.end());
    symbols_ = functions_.size();
    starts_.clear();
    for (const auto& f : functions_) starts_.push_back(f.address);
}

int FunctionMap::find(std::uint32_t address) const {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), address);
    if (it == starts_.begin()) return -1;
    const auto i = static_cast<std::size_t>(it - starts_.begin() - 1);
    // A function at 0x100 of size 0x20 holds 0x11F but not 0x120. One of size 0 holds no address.
    return address - functions_[i].address < functions_[i].size ? static_cast<int>(i) : -1;
}

// The half-open range around `address` in which find() gives the same answer. It is 64 bits wide
// because the last range may end at 2^32. With functions at 0x100 (size 0x20) and 0x200, 0x110
// gives 0x100 to 0x120, and 0x150 gives the gap from 0x120 to 0x200.
std::pair<std::uint64_t, std::uint64_t> FunctionMap::span_of(std::uint32_t address) const {
    auto it = std::upper_bound(starts_.begin(), starts_.end(), address);
    // The next start ends it either way.
    const std::uint64_t next = it == starts_.end() ? std::uint64_t{1} << 32 : *it;
    if (it == starts_.begin()) return {0, next};
    const auto i = static_cast<std::size_t>(it - starts_.begin() - 1);
    const std::uint64_t start = functions_[i].address, end = start + functions_[i].size;
    // A function that overlaps the next one is cut at its start, as find() does.
    if (address < end) return {start, std::min(end, next)};
    return {end, next};
}

int FunctionMap::entry(std::uint32_t address) {
    // The id is the index the push_back below will fill; a known address gets its earlier id back.
    auto [it, added] = made_up_.try_emplace(address, static_cast<int>(functions_.size()));
    if (added) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08X", address);
        functions_.push_back(Function{address, 0, buf});
    }
    return it->second;
}

std::string FunctionMap::symbolize(std::uint32_t address) const {
    char buf[24];
    const int id = find(address);
    if (id < 0) {
        std::snprintf(buf, sizeof buf, "0x%08X", address);
        return buf;
    }
    const Function& f = at(id);
    if (address == f.address) return f.name;
    std::snprintf(buf, sizeof buf, "+0x%X", address - f.address);
    return f.name + buf;
}

}  // namespace board::insight
