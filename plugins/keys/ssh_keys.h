#pragma once
// SSH user keys: generating Ed25519 pairs, telling encrypted keys, building the key login.

#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto.h"
#include "platform/result.h"
#include "platform/ssh/auth_method.h"

// Stateless: every function may be called from any thread.
namespace velnor::plugins::SshKeys {

// Thread safety: a plain value type; the private key text wipes itself.
struct GeneratedKeyPair {
  platform::SecureBytes privateKey;  // the OpenSSH private-key file text
  std::string publicKey;             // "ssh-ed25519 BASE64[ comment]", no line end
};

// A fresh Ed25519 key pair in the OpenSSH formats; `comment` is used unchanged. Fails only
// when the system's random source or key generation fails.
platform::Result<GeneratedKeyPair> generateEd25519(std::string_view comment);

// True only for an OpenSSH private key whose cipher is not "none". Anything it cannot read
// counts as not encrypted.
bool isEncrypted(std::string_view text);

// The public-key login for `username` with an OpenSSH Ed25519 or RSA private key. Errors: a
// KeyError (KeyError::is) for an empty or unsupported key; otherwise the parser's error
// (ssh::KeyParseError code: missing or wrong passphrase, damaged key).
platform::Result<ssh::AuthMethod> authMethod(std::string_view username, std::string_view text,
                                             std::optional<std::string_view> passphrase);

}  // namespace velnor::plugins::SshKeys
