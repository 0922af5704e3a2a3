#include "plugins/ssh/beside_name.h"

#include <cstdint>

namespace velnor::plugins {

std::string besideName(std::string_view path, std::string_view suffix) {
  constexpr std::size_t kNameMax = 255;
  constexpr std::size_t kHashDigits = 16;
  const auto slash = path.rfind('/');
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = path.substr(start);
  if (name.size() + suffix.size() <= kNameMax) return std::string(path) + std::string(suffix);
  // FNV-1a: stable across attempts and starts, unlike std::hash.
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  std::size_t keep = kNameMax - suffix.size() - kHashDigits - 1;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits(kHashDigits, '0');
  for (std::size_t i = kHashDigits; i-- > 0; hash >>= 4) digits[i] = kHex[hash & 0xf];
  return std::string(path.substr(0, start + keep)) + "-" + digits + std::string(suffix);
}

}  // namespace velnor::plugins
