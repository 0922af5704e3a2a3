/*
 * Turns a public key's text line into its algorithm, size, label and SHA-256 fingerprint.
 * fingerprintOf decodes the base64 field, walks the resulting bytes with a WireReader and accepts
 * them only when the algorithm name inside equals the one in the text. The size comes from a
 * table, or for RSA and DSA from a number stored in the key. The hash covers the decoded bytes, so
 * a trailing comment does not change the fingerprint.
 */
#include "plugins/keys/fingerprint.h"

#include <cstdint>
#include <span>
#include <vector>

#include "platform/base64.h"
#include "platform/crypto.h"

namespace velnor::plugins {

namespace {

// Reads the SSH wire form's length-prefixed strings one after another.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::optional<std::span<const std::uint8_t>> next() {
    if (bytes_.size() < 4) return std::nullopt;
    // Big-endian length: the bytes 00 00 00 0b give 11, the length of "ssh-ed25519".
    const std::size_t size = (std::size_t{bytes_[0]} << 24) | (std::size_t{bytes_[1]} << 16) |
                             (std::size_t{bytes_[2]} << 8) | std::size_t{bytes_[3]};
    // Subtracting from the 4 or more bytes present cannot wrap; a length past the end yields
    // nothing and leaves the reader where it was.
    if (bytes_.size() - 4 < size) return std::nullopt;
    auto piece = bytes_.subspan(4, size);
    bytes_ = bytes_.subspan(4 + size);
    return piece;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// The bits of an unsigned multi-precision integer (leading zero bytes ignored).
int mpintBits(std::span<const std::uint8_t> value) {
  std::size_t i = 0;
  while (i < value.size() && value[i] == 0) ++i;
  if (i == value.size()) return 0;
  // Whole bytes below the top one count 8 each, then the loop adds the top byte's used bits: 00 80
  // 00 gives 8 + 8 = 16.
  int bits = static_cast<int>((value.size() - i - 1) * 8);
  for (std::uint8_t top = value[i]; top != 0; top >>= 1) ++bits;
  return bits;
}

// Bits and label by algorithm, where the key's wire form does not tell them.
struct Kind {
  std::string_view type;
  int bits;  // 0: read from the key (the RSA modulus, the DSA prime)
  std::string_view label;
};
constexpr Kind kKinds[] = {
    {"ssh-ed25519", 256, "ED25519"},
    {"sk-ssh-ed25519@openssh.com", 256, "ED25519-SK"},
    {"ecdsa-sha2-nistp256", 256, "ECDSA"},
    {"ecdsa-sha2-nistp384", 384, "ECDSA"},
    {"ecdsa-sha2-nistp521", 521, "ECDSA"},
    {"sk-ecdsa-sha2-nistp256@openssh.com", 256, "ECDSA-SK"},
    {"ssh-rsa", 0, "RSA"},
    {"ssh-dss", 0, "DSA"},
};

}  // namespace

std::optional<KeyFingerprint> fingerprintOf(std::string_view keyText) {
  const auto space = keyText.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view type = keyText.substr(0, space);
  std::string_view encoded = keyText.substr(space + 1);
  encoded = encoded.substr(0, encoded.find(' '));
  const auto blob = platform::base64DecodeStrict(encoded);
  if (!blob || blob->empty()) return std::nullopt;

  WireReader reader(*blob);
  const auto name = reader.next();
  if (!name || std::string_view(reinterpret_cast<const char*>(name->data()), name->size()) != type) {
    return std::nullopt;
  }
  KeyFingerprint out;
  out.type = std::string(type);
  // Stays, with bits at 0, for an algorithm that kKinds does not list; the fingerprint is still
  // computed.
  out.label = "UNKNOWN";
  for (const auto& kind : kKinds) {
    if (kind.type != type) continue;
    out.label = std::string(kind.label);
    out.bits = kind.bits;
    if (kind.bits == 0) {
      // RSA: exponent, then modulus; DSA: the prime p first.
      auto first = reader.next();
      auto second = type == "ssh-rsa" ? reader.next() : first;
      if (!second) return std::nullopt;
      out.bits = mpintBits(*second);
    }
  }
  const auto digest = platform::sha256(*blob);
  // 32 bytes encode to 44 characters ending in one '=', so 43 remain.
  std::string text = platform::base64Encode(std::span<const std::uint8_t>(digest));
  while (!text.empty() && text.back() == '=') text.pop_back();
  out.fingerprint = "SHA256:" + text;
  return out;
}

}  // namespace velnor::plugins
