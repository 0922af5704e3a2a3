#pragma once
// Small text helpers shared by the plugins.

#include <string>
#include <string_view>

namespace velnor::platform {

// The bytes as UTF-8, with every invalid sequence replaced by U+FFFD.
std::string utf8Sanitize(std::string_view bytes);

// True when `bytes` is valid UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool isUtf8(std::string_view bytes);

}  // namespace velnor::platform
