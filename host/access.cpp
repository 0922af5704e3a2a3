/*
 * Makes the access token, takes request targets apart, and decides from both whether a request may
 * proceed. allows() reads the token through queryValue(), which finds the raw pair and hands its
 * value to percentDecode(), so the comparison sees decoded text. servesHost() works from the
 * stored origin alone.
 */
#include "host/access.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>

#include "platform/crypto.h"

namespace velnor::host {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

platform::Result<std::string> newAccessToken() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto r = platform::randomBytes(bytes); !r) return r.error();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    token.push_back(kDigits[b >> 4]);
    token.push_back(kDigits[b & 0x0F]);
  }
  // The hex text carries the secret from here on; the raw bytes would otherwise stay behind on the
  // stack.
  platform::wipe(bytes.data(), bytes.size());
  return token;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must exist: "%4" has i = 0 and size 2, so 2 >= 2 refuses it, while "%41"
      // passes and gives 4 * 16 + 1 = 65, 'A'.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view targetPath(std::string_view target) {
  const auto q = target.find_first_of("?#");
  return q == std::string_view::npos ? target : target.substr(0, q);
}

std::optional<std::string> queryValue(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  if (const auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    // Names are compared undecoded, and the first match decides even if its value turns out to be
    // badly escaped.
    if (name != key) continue;
    // A key without '=' gives an empty string, not none.
    return percentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

bool AccessPolicy::allows(std::string_view target, std::string_view origin) const {
  if (origin != origin_) return false;
  const auto given = queryValue(target, "token");
  // The lengths must match first, as CRYPTO_memcmp reads token_.size() bytes from both sides.
  if (!given || given->size() != token_.size()) return false;
  // Constant time, so the token cannot be guessed byte by byte from response times.
  return CRYPTO_memcmp(given->data(), token_.data(), token_.size()) == 0;
}

bool AccessPolicy::servesHost(std::string_view host) const {
  const std::string_view served = std::string_view(origin_).substr(origin_.find("//") + 2);  // 127.0.0.1:PORT
  if (host == served) return true;
  constexpr std::string_view kLocalhost = "localhost";
  const std::string_view port = served.substr(served.rfind(':'));
  // With port ":8080" the length must be 9 + 5 = 14; without that check "localhost.example:8080"
  // would match both ends.
  return host.size() == kLocalhost.size() + port.size() && host.starts_with(kLocalhost) && host.ends_with(port);
}

}  // namespace velnor::host
