// A device model on one of the board's I2C buses, as the board description
// places it (a controller block and a 7-bit address): it answers on the
// bus, lists its state once for saved states, and gives its own figures for
// the run's summary, under the name its line of the description gives it.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "core/kit.hpp"
#include "i2c/bus.hpp"

namespace board {

struct Scenario;

class BusDevice : public I2cTarget {
public:
    // Every field of the device's state, once (saved, restored, compared).
    virtual void visit_state(StateVisitor& v) = 0;
    // Its figures in the summary (null: none).
    [[nodiscard]] virtual nlohmann::json summary() const = 0;
};

// Builds a bus device; the scenario is what the board's surroundings do.
using BusDeviceFactory = std::unique_ptr<BusDevice> (*)(Clock&, const Scenario&);

}  // namespace board
