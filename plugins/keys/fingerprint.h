#pragma once
// Fingerprints of OpenSSH public keys, as `ssh-keygen -lf` prints them.

#include <optional>
#include <string>
#include <string_view>

namespace velnor::plugins {

// Thread safety: a plain value type.
struct KeyFingerprint {
  std::string type;         // the key's algorithm name, "ssh-ed25519"
  int bits = 0;             // its size as ssh-keygen gives it: 256 for Ed25519, the modulus for RSA
  std::string fingerprint;  // "SHA256:" and the unpadded base64 of the SHA-256 of its wire form
  std::string label;        // ssh-keygen's name of the kind in brackets: "ED25519", "RSA", "ECDSA"
};

// The fingerprint of a public-key text ("ssh-ed25519 AAAA...", a comment after it allowed);
// none when it is not one (no base64, or a wire form that does not name the same algorithm).
std::optional<KeyFingerprint> fingerprintOf(std::string_view keyText);

}  // namespace velnor::plugins
