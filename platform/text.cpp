/*
 * Checks and repairs UTF-8 with a single decoder: the repair walks the bytes once, and the check
 * compares its result with the input.
 */
#include "platform/text.h"

namespace velnor::platform {

std::string utf8Sanitize(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Narrowed below for some lead bytes, to shut out overlong forms, surrogates and values above
    // U+10FFFF: E0 80 fails because 80 is under A0.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no UTF-16 surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Replace the maximal invalid prefix with one U+FFFD, as decoders commonly do.
    std::size_t k = 1;
    bool valid = true;
    for (; k < len; ++k) {
      if (i + k >= n) {
        valid = false;
        break;
      }
      const unsigned char b = byte(i + k);
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) {
        valid = false;
        break;
      }
    }
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      // Skips only the bytes accepted so far, so the offending one is read again as a possible
      // start: E2 82 41 gives one U+FFFD, then "A".
      i += k;
    }
  }
  return out;
}

bool isUtf8(std::string_view bytes) {
  // Plain ASCII, the common case, needs no copy.
  bool ascii = true;
  for (const char c : bytes) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // A replacement never equals the bytes it stands for, since EF BF BD is itself valid, so
  // equality means nothing was replaced.
  return ascii || utf8Sanitize(bytes) == bytes;
}

}  // namespace velnor::platform
