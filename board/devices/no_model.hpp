// A block the microcontroller has and the board does not model. It has no
// registers and never answers: system control never sets its ready bit, and
// the board leaves its addresses unmapped, so an access is a bus fault whose
// report names the block ("no model of USB0 at 0x40050000").
#pragma once

#include <span>
#include <string_view>

#include "core/device.hpp"

namespace board {

class BuildContext;
struct BlockEntry;

class NoModel final : public Device {
public:
    NoModel(BuildContext& context, const BlockEntry& entry);

    [[nodiscard]] std::string_view name() const override { return name_; }
    void reset() override {}
    [[nodiscard]] std::span<const Register> registers() const override { return register_table(); }
    [[nodiscard]] static std::span<const Register> register_table() { return {}; }
    void visit_state(StateVisitor& /*v*/) override {}

private:
    std::string_view name_;
};

}  // namespace board
