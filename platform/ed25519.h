#pragma once
// Ed25519 key generation over OpenSSL, for the system's own SSH keys.

#include <array>
#include <cstdint>

#include "platform/crypto.h"
#include "platform/result.h"

namespace velnor::platform {

struct Ed25519KeyPair {
  SecureBytes seed;  // the 32-byte private seed
  std::array<std::uint8_t, 32> publicKey{};
};

// A fresh random key pair. Errors only when OpenSSL cannot make a key. Thread safety: any thread.
Result<Ed25519KeyPair> generateEd25519KeyPair();

}  // namespace velnor::platform
