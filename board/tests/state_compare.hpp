// Comparing two boards' whole states field by field, to name what parted.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "board.hpp"

namespace systest {

// The name, offset and size of each field of a saved state, in order.
class NamingSaver final : public board::StateVisitor {
public:
    struct Named {
        std::size_t offset, size;
        std::string name;
    };
    [[nodiscard]] bool loading() const override { return false; }
    void bytes(std::string_view name, void*, std::size_t size) override {
        fields_.push_back({offset_, size, std::string(name)});
        offset_ += size;
    }
    [[nodiscard]] const std::vector<Named>& fields() const { return fields_; }
    [[nodiscard]] std::string at(std::size_t offset) const {
        std::string name = "?";
        for (const auto& f : fields_)
            if (f.offset <= offset) name = f.name;
        return name;
    }

private:
    std::size_t offset_ = 0;
    std::vector<Named> fields_;
};

inline std::vector<std::uint8_t> payload_of(board::Board& b) {
    board::StateSaver s;
    b.visit_state(s);
    return s.data();
}

// "" when x == y (two states of b's layout), else the fields that differ:
// every one of them (at most 12) when the states line up, else the first.
inline std::string state_difference(board::Board& b, const std::vector<std::uint8_t>& x,
                                    const std::vector<std::uint8_t>& y) {
    if (x == y) return "";
    NamingSaver names;
    b.visit_state(names);
    std::string out;
    if (x.size() == y.size()) {
        unsigned listed = 0;
        for (const auto& f : names.fields()) {
            if (f.offset + f.size > x.size()) break;
            if (std::equal(x.begin() + static_cast<long>(f.offset), x.begin() + static_cast<long>(f.offset + f.size),
                           y.begin() + static_cast<long>(f.offset)))
                continue;
            if (++listed > 12) {
                out += " ...";
                break;
            }
            out += (out.empty() ? "fields '" : ", '") + f.name + "'";
        }
        return out + " differ";
    }
    std::size_t i = 0;
    while (i < x.size() && i < y.size() && x[i] == y[i]) ++i;
    return "field '" + names.at(i) + "' at byte " + std::to_string(i) + " of " + std::to_string(x.size()) + "/" +
           std::to_string(y.size());
}

}  // namespace systest
