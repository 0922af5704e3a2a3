#pragma once
// OpenSSH private keys: the recorded key type, and parsing (with an optional passphrase).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

struct ssh_key_struct;

namespace velnor::ssh {

// Error codes of parseOpenSshPrivateKey (Error::code, of kKeyParseErrorDomain).
enum class KeyParseError : int {
  passphraseMissing = 3101,
  passphraseWrong = 3102,
  damaged = 3103,
  typeMismatch = 3104
};
inline constexpr platform::ErrorDomain kKeyParseErrorDomain{"ssh-key"};
inline constexpr int kFirstKeyParseErrorCode = 3100;
inline constexpr int kLastKeyParseErrorCode = 3199;

// True when `error` is the parser's `kind`.
inline bool hasCode(const platform::Error& error, KeyParseError kind) {
  return platform::hasCode(error, kKeyParseErrorDomain, static_cast<int>(kind));
}

// A parsed private key. Thread safety: immutable; any thread.
class PrivateKey {
 public:
  explicit PrivateKey(ssh_key_struct* key);  // takes ownership
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  // The libssh key, for the connection code in this folder only.
  ssh_key_struct* handle() const { return key_; }
  // "ssh-ed25519" or "ssh-rsa".
  std::string type() const;

 private:
  ssh_key_struct* key_;
};

// The key type an "openssh-key-v1" text records in its public part, read without decrypting
// ("ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", ...). nullopt when it cannot tell.
std::optional<std::string> openSshKeyType(std::string_view text);

// Parses an OpenSSH private key text of `expectedType` ("ssh-ed25519" or "ssh-rsa"). An empty
// or absent passphrase means none. Never prompts. Errors carry a KeyParseError code and a
// clear English text.
platform::Result<std::shared_ptr<const PrivateKey>> parseOpenSshPrivateKey(std::string_view text,
                                                                           std::optional<std::string_view> passphrase,
                                                                           std::string_view expectedType);

}  // namespace velnor::ssh
