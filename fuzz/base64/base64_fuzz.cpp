// Base64 from a page (any text) against a character-at-a-time reference, and any bytes through
// an encode and decode round trip.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base64.h"

namespace {

int value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The rules of the codec, one character at a time.
std::optional<std::vector<std::uint8_t>> reference(std::string_view text, bool lenient) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t count = 0, pad = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const int v = value(c);
    if (v >= 0) {
      if (pad != 0) return std::nullopt;
      ++count;
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<std::uint8_t>(acc >> bits));
      }
    } else if (c == '=') {
      ++pad;
    } else if (!lenient) {
      return std::nullopt;
    }
  }
  if (pad > 2 || count % 4 == 1) return std::nullopt;
  if ((count + pad) % 4 != 0) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool lenient : {false, true}) {
    const auto got = lenient ? velnor::platform::base64DecodeLenient(text) : velnor::platform::base64DecodeStrict(text);
    if (got != reference(text, lenient)) __builtin_trap();
  }
  const std::vector<std::uint8_t> bytes(data, data + size);
  const auto back = velnor::platform::base64DecodeStrict(velnor::platform::base64Encode(bytes));
  if (!back || *back != bytes) __builtin_trap();
  return 0;
}
