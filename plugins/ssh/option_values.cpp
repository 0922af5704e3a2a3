/*
 * Reads option values by their JSON type without converting between types, and trims strings byte
 * by byte as UTF-8. trimSpaces() walks inward from both ends with two helpers: one recognises a
 * space at a position, the other finds one ending there by trying each possible length.
 */
#include "plugins/ssh/option_values.h"

#include <cmath>
#include <limits>

namespace velnor::plugins {

namespace {

// Length of the space character starting at `pos` (as trimSpaces means it), or 0.
std::size_t spaceLengthAt(std::string_view text, std::size_t pos) {
  // Unsigned, since a signed char would never equal constants such as 0xC2.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = byte(pos);
  if (b0 == ' ' || b0 == '\t') return 1;
  if (b0 == 0xC2 && left >= 2 && byte(pos + 1) == 0xA0) return 2;  // U+00A0
  // Guards the two reads below against running past the end of the text.
  if (left < 3) return 0;
  const unsigned char b1 = byte(pos + 1), b2 = byte(pos + 2);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                // U+1680
  if (b0 == 0xE2 && b1 == 0x80 && b2 >= 0x80 && b2 <= 0x8A) return 3;  // U+2000..U+200A
  if (b0 == 0xE2 && b1 == 0x80 && b2 == 0xAF) return 3;                // U+202F
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                // U+3000
  return 0;
}

// Length of the space character ending just before `end`, or 0.
std::size_t spaceLengthBefore(std::string_view text, std::size_t end) {
  // Tries 1, 2, then 3 bytes back and accepts only a match of exactly that length. For a trailing
  // U+2009 (E2 80 89), the first two tries start on continuation bytes and fail; the third
  // matches.
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    if (spaceLengthAt(text, end - length) == length) return length;
  }
  return 0;
}

}  // namespace

std::optional<std::int64_t> truncatedNumber(const bridge::Object& options, std::string_view key) {
  const auto* value = options.if_contains(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64()) {
    const auto u = value->get_uint64();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(u > kMax ? kMax : u);
  }
  if (!value->is_double()) return std::nullopt;
  const double d = value->get_double();
  if (std::isnan(d)) return std::nullopt;
  // Saturate before converting: out-of-range conversion is undefined.
  constexpr double kLimit = 9223372036854775807.0;
  // As a double kLimit rounds up to 2^63, one more than int64 holds, so equality must saturate
  // too.
  if (d >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (d <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  // Cuts toward zero: -1.7 becomes -1.
  return static_cast<std::int64_t>(std::trunc(d));
}

std::optional<std::string> stringValue(const bridge::Object& options, std::string_view key) {
  const auto* value = options.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

std::string trimSpaces(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = spaceLengthAt(text, begin);
    if (length == 0) break;
    begin += length;
  }
  std::size_t end = text.size();
  // Text made only of spaces has begin at its end already, so this loop is skipped and the result
  // is empty.
  while (end > begin) {
    const std::size_t length = spaceLengthBefore(text, end);
    if (length == 0 || end - length < begin) break;
    end -= length;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace velnor::plugins
