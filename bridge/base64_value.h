#pragma once
// Binary data as the base64 text value that events carry.

#include <cstdint>
#include <span>

#include "bridge/json.h"

namespace velnor::bridge {

// Encoded straight into the value's own storage: streams send many of these a second.
json::string base64Value(std::span<const std::uint8_t> bytes);

}  // namespace velnor::bridge
