#include "platform/base64.h"

#include <array>

namespace velnor::platform {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();

// Decodes alphabet characters followed by at most two '='; the input holds nothing else.
std::optional<std::vector<std::uint8_t>> decodeClean(std::string_view s, bool requirePadding) {
  std::size_t pad = 0;
  while (pad < s.size() && pad < 3 && s[s.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return std::nullopt;
  const std::size_t dataLen = s.size() - pad;
  if (requirePadding && s.size() % 4 != 0) return std::nullopt;
  if (!requirePadding && pad > 0 && s.size() % 4 != 0) return std::nullopt;
  if (dataLen % 4 == 1) return std::nullopt;
  if (pad > 0 && (dataLen + pad) % 4 != 0) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(dataLen / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < dataLen; ++i) {
    const int v = kTable[static_cast<unsigned char>(s[i])];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}
}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  // Written in place: appending a character at a time ran at a third of this speed, and every
  // terminal chunk and event payload passes through here.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *o++ = kAlphabet[(n >> 18) & 63];
    *o++ = kAlphabet[(n >> 12) & 63];
    *o++ = kAlphabet[(n >> 6) & 63];
    *o++ = kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
    *o++ = kAlphabet[(n >> 18) & 63];
    *o++ = kAlphabet[(n >> 12) & 63];
    if (rest == 2) *o = kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  return base64Encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64DecodeStrict(std::string_view text) {
  return decodeClean(text, /*requirePadding=*/true);
}

std::optional<std::vector<std::uint8_t>> base64DecodeLenient(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (const char c : text) {
    if (kTable[static_cast<unsigned char>(c)] >= 0 || c == '=') clean.push_back(c);
  }
  // Padding may only close the text.
  const auto firstPad = clean.find('=');
  if (firstPad != std::string::npos && clean.find_first_not_of('=', firstPad) != std::string::npos) {
    return std::nullopt;
  }
  return decodeClean(clean, /*requirePadding=*/false);
}

}  // namespace velnor::platform
