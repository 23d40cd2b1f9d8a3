// The known name nearest to a mistyped one, for "did you mean" hints.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace board {

// Edit distance (insertions, deletions, substitutions, and a swap of two
// neighbours counted as one edit), compared without case.
inline std::size_t edit_distance(std::string_view a, std::string_view b) {
    const auto low = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = low(a[i - 1]) == low(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && low(a[i - 1]) == low(b[j - 2]) && low(a[i - 2]) == low(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The candidate nearest to `typed`, or "" when none is near enough to be
// what was meant (at most a third of the typed name's letters off, and at
// most three). A candidate that starts with what was typed counts as near.
template <typename Names>
std::string nearest_name(std::string_view typed, const Names& candidates) {
    std::string best;
    std::size_t best_d = std::string::npos;
    const std::size_t limit = std::min<std::size_t>(3, std::max<std::size_t>(1, typed.size() / 3));
    for (const auto& c : candidates) {
        const std::string_view name(c);
        std::size_t d = edit_distance(typed, name);
        if (typed.size() >= 3 && name.substr(0, typed.size()) == typed) d = std::min<std::size_t>(d, 1);
        if (d <= limit && d < best_d) {
            best_d = d;
            best = std::string(name);
        }
    }
    return best;
}

}  // namespace board
