#pragma once
// Small text helpers shared by the plugins.

#include <string>
#include <string_view>

namespace velnor::platform {

// The bytes as UTF-8, with every invalid sequence replaced by U+FFFD.
std::string utf8Sanitize(std::string_view bytes);

}  // namespace velnor::platform
