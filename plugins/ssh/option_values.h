#pragma once
// Reading the connection options' values: numbers truncated and saturated, strings trimmed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/json.h"

namespace velnor::plugins {

// The number under `key` truncated toward zero and saturated to the int64 range; none when the
// key is absent or not a number (booleans and strings included).
std::optional<std::int64_t> truncatedNumber(const bridge::Object& options, std::string_view key);

// The string under `key`; none when absent or not a string.
std::optional<std::string> stringValue(const bridge::Object& options, std::string_view key);

// `text` without the spaces at both ends: tab and the Unicode space separators (U+0020, U+00A0,
// U+1680, U+2000..U+200A, U+202F, U+205F, U+3000). Line breaks stay.
std::string trimSpaces(std::string_view text);

}  // namespace velnor::plugins
