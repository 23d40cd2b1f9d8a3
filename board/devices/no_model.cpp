/*
 * Builds the placeholder; name_ views entry.name's text, which must outlive it.
 */
#include "devices/no_model.hpp"

#include "core/build.hpp"

namespace board {

NoModel::NoModel(BuildContext& context, const BlockEntry& entry) : Device(context.clock()), name_(entry.name) {}

}  // namespace board
