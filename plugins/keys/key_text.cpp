#include "plugins/keys/key_text.h"

#include <cstdint>

namespace velnor::plugins {

namespace {

std::uint8_t byteAt(std::string_view text, std::size_t pos) { return static_cast<std::uint8_t>(text[pos]); }

// Length of the whitespace character that ends exactly at `end` (exclusive), or 0.
std::size_t whitespaceLengthBefore(std::string_view text, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (whitespaceLengthAt(text, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::size_t whitespaceLengthAt(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const std::uint8_t b0 = byteAt(text, pos);
  if (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
  if (b0 == 0xc2 && pos + 1 < text.size()) {
    const std::uint8_t b1 = byteAt(text, pos + 1);
    return b1 == 0x85 || b1 == 0xa0 ? 2 : 0;  // U+0085, U+00A0
  }
  if (pos + 2 >= text.size()) return 0;
  const std::uint8_t b1 = byteAt(text, pos + 1);
  const std::uint8_t b2 = byteAt(text, pos + 2);
  if (b0 == 0xe1) return b1 == 0x9a && b2 == 0x80 ? 3 : 0;  // U+1680
  if (b0 == 0xe3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;  // U+3000
  if (b0 == 0xe2 && b1 == 0x80) {
    // U+2000 to U+200A, U+2028, U+2029, U+202F
    return (b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf ? 3 : 0;
  }
  if (b0 == 0xe2 && b1 == 0x81) return b2 == 0x9f ? 3 : 0;  // U+205F
  return 0;
}

platform::SecureBytes normalizedKeyText(std::string_view text) {
  platform::SecureBytes lf(text.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lf.data()[n++] = '\n';
    } else {
      lf.data()[n++] = static_cast<std::uint8_t>(text[i]);
    }
  }
  const std::string_view normalized = lf.view().substr(0, n);
  std::size_t begin = 0;
  while (const std::size_t len = whitespaceLengthAt(normalized, begin)) begin += len;
  std::size_t end = normalized.size();
  while (end > begin) {
    const std::size_t len = whitespaceLengthBefore(normalized, end);
    if (len == 0 || end - len < begin) break;
    end -= len;
  }
  return platform::SecureBytes(normalized.substr(begin, end - begin));
}

platform::SecureBytes withoutWhitespace(std::string_view text) {
  platform::SecureBytes out(text.size());
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t len = whitespaceLengthAt(text, i)) {
      i += len;
    } else {
      out.data()[n++] = static_cast<std::uint8_t>(text[i++]);
    }
  }
  return platform::SecureBytes(out.view().substr(0, n));
}

}  // namespace velnor::plugins
