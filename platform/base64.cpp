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

// One pass over the text, four characters at a time where it can. `lenient` skips characters
// outside the alphabet; strict refuses them and wants the padding that completes the last group.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text, bool lenient) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::uint8_t* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  std::uint32_t acc = 0;
  std::size_t count = 0;  // alphabet characters
  std::size_t pad = 0;
  int n = 0;  // characters in the current group
  while (p < end) {
    if (n == 0 && pad == 0 && end - p >= 4) {
      const int a = kTable[p[0]], b = kTable[p[1]], c = kTable[p[2]], d = kTable[p[3]];
      if ((a | b | c | d) >= 0) {
        const auto v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                       (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
        o += 3;
        p += 4;
        count += 4;
        continue;
      }
    }
    const unsigned char ch = *p++;
    const int v = kTable[ch];
    if (v >= 0) {
      if (pad != 0) return std::nullopt;  // padding may only close the text
      ++count;
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
      if (++n == 4) {
        o[0] = static_cast<std::uint8_t>(acc >> 16);
        o[1] = static_cast<std::uint8_t>(acc >> 8);
        o[2] = static_cast<std::uint8_t>(acc);
        o += 3;
        n = 0;
        acc = 0;
      }
    } else if (ch == '=') {
      ++pad;
    } else if (!lenient) {
      return std::nullopt;
    }
  }
  if (pad > 2 || n == 1) return std::nullopt;
  if ((pad > 0 || !lenient) && (count + pad) % 4 != 0) return std::nullopt;
  if (n == 2) *o++ = static_cast<std::uint8_t>(acc >> 4);
  if (n == 3) {
    *o++ = static_cast<std::uint8_t>(acc >> 10);
    *o++ = static_cast<std::uint8_t>(acc >> 2);
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}
}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    o[0] = kAlphabet[(n >> 18) & 63];
    o[1] = kAlphabet[(n >> 12) & 63];
    o[2] = kAlphabet[(n >> 6) & 63];
    o[3] = kAlphabet[n & 63];
    o += 4;
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    o[0] = kAlphabet[(n >> 18) & 63];
    o[1] = kAlphabet[(n >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    o[0] = kAlphabet[(n >> 18) & 63];
    o[1] = kAlphabet[(n >> 12) & 63];
    o[2] = kAlphabet[(n >> 6) & 63];
    o[3] = '=';
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  return base64Encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64DecodeStrict(std::string_view text) {
  return decode(text, /*lenient=*/false);
}

std::optional<std::vector<std::uint8_t>> base64DecodeLenient(std::string_view text) {
  return decode(text, /*lenient=*/true);
}

}  // namespace velnor::platform
