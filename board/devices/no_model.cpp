#include "devices/no_model.hpp"

#include "platform.hpp"

namespace board {

NoModel::NoModel(BuildContext& context, const BlockEntry& entry) : Device(context.clock()), name_(entry.name) {}

}  // namespace board
