#pragma once

#include "bridge/registry.h"

namespace velnor::plugins {

// Registers every plugin class under its class name.
void registerPlugins(bridge::Registry& registry);

}  // namespace velnor::plugins
