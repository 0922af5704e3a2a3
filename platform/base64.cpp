#include "platform/base64.h"

#include <array>
#include <bit>
#include <cstring>

#include "platform/base64_simd.h"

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

// Character `k` of a group (0..3) as its bits in the 24-bit group; kBad above them when it is
// not an alphabet character, so one test after OR-ing four lookups finds any stray character.
constexpr std::uint32_t kBad = 1u << 24;
using GroupTable = std::array<std::uint32_t, 256>;
constexpr GroupTable makeGroupTable(int k) {
  GroupTable t{};
  for (int c = 0; c < 256; ++c) {
    // NOLINTNEXTLINE(bugprone-signed-char-misuse): the table holds 6-bit values, -1 for none
    const int v = kTable[static_cast<std::size_t>(c)];
    t[static_cast<std::size_t>(c)] = v < 0 ? kBad : static_cast<std::uint32_t>(v) << (18 - 6 * k);
  }
  return t;
}
constexpr std::array<GroupTable, 4> kGroup = {makeGroupTable(0), makeGroupTable(1), makeGroupTable(2),
                                              makeGroupTable(3)};

// Two output characters for every 12 bits.
constexpr std::array<std::uint16_t, 4096> makePairs() {
  std::array<std::uint16_t, 4096> t{};
  for (int i = 0; i < 4096; ++i) {
    const auto hi = static_cast<unsigned char>(kAlphabet[i >> 6]);
    const auto lo = static_cast<unsigned char>(kAlphabet[i & 63]);
    // Stored in memory order: the first character at the lower address.
    if constexpr (std::endian::native == std::endian::little) {
      t[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(hi | (lo << 8));
    } else {
      t[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>((hi << 8) | lo);
    }
  }
  return t;
}
constexpr auto kPairs = makePairs();

std::uint32_t group(const unsigned char* p) {
  return kGroup[0][p[0]] | kGroup[1][p[1]] | kGroup[2][p[2]] | kGroup[3][p[3]];
}

void put3(std::uint8_t* o, std::uint32_t v) {
  o[0] = static_cast<std::uint8_t>(v >> 16);
  o[1] = static_cast<std::uint8_t>(v >> 8);
  o[2] = static_cast<std::uint8_t>(v);
}

// One pass over the text, four characters at a time where it can. `lenient` skips characters
// outside the alphabet; strict refuses them. Both want the padding that completes the last group.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text, bool lenient) {
  // Room for the last group and for the eight-byte stores of the fast loop.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 8);
  std::uint8_t* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  std::uint32_t acc = 0;
  std::size_t count = 0;  // alphabet characters
  std::size_t pad = 0;
  int n = 0;  // characters in the current group
  while (p < end) {
    if (n == 0 && pad == 0) {
      // Whole groups of alphabet characters, until something else shows up.
      const auto* const start = p;
      if (base64_simd::available()) {
        const std::size_t used =
            base64_simd::decodeBlocks(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p), o);
        p += used;
        o += used / 4 * 3;
      }
      while (end - p >= 8) {
        const std::uint32_t v = group(p), w = group(p + 4);
        if ((v | w) & kBad) break;
        // Six bytes in one store of eight; the two beyond are overwritten next or cut off.
        std::uint64_t six = (std::uint64_t{v} << 40) | (std::uint64_t{w} << 16);
        if constexpr (std::endian::native == std::endian::little) six = __builtin_bswap64(six);
        std::memcpy(o, &six, sizeof six);
        o += 6;
        p += 8;
      }
      if (end - p >= 4) {
        if (const std::uint32_t v = group(p); !(v & kBad)) {
          put3(o, v);
          o += 3;
          p += 4;
        }
      }
      count += static_cast<std::size_t>(p - start);
      if (p != start) continue;
    }
    const unsigned char ch = *p++;
    // NOLINTNEXTLINE(bugprone-signed-char-misuse): the table holds 6-bit values, -1 for none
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
  // Lenient or not, what remains (padding included) must fill whole groups of four.
  if (pad > 2 || (count + pad) % 4 != 0) return std::nullopt;
  if (n == 2) *o++ = static_cast<std::uint8_t>(acc >> 4);
  if (n == 3) {
    *o++ = static_cast<std::uint8_t>(acc >> 10);
    *o++ = static_cast<std::uint8_t>(acc >> 2);
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}
}  // namespace

std::size_t base64EncodedSize(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

void base64EncodeTo(std::span<const std::uint8_t> bytes, char* o) {
  std::size_t i = 0;
  if (base64_simd::available()) {
    i = base64_simd::encodeBlocks(bytes.data(), bytes.size(), o);
    o += i / 3 * 4;
  }
  // Six bytes a time from one eight-byte load, while eight are left to load.
  for (; i + 8 <= bytes.size(); i += 6) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    const std::uint16_t pairs[4] = {kPairs[(word >> 52) & 0xfff], kPairs[(word >> 40) & 0xfff],
                                    kPairs[(word >> 28) & 0xfff], kPairs[(word >> 16) & 0xfff]};
    std::memcpy(o, pairs, sizeof pairs);
    o += 8;
  }
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    const std::uint16_t pair[2] = {kPairs[n >> 12], kPairs[n & 0xfff]};
    std::memcpy(o, pair, sizeof pair);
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
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out(base64EncodedSize(bytes.size()), '\0');
  base64EncodeTo(bytes, out.data());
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
