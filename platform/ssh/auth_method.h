#pragma once
// How a client authenticates: a password, or a parsed private key.

#include <memory>
#include <string>
#include <variant>

#include "platform/crypto.h"

namespace velnor::ssh {

class PrivateKey;  // private_key.h

struct PasswordAuth {
  std::string user;
  std::shared_ptr<const platform::SecureBytes> password;
};

struct PublicKeyAuth {
  std::string user;
  std::shared_ptr<const PrivateKey> key;
};

using AuthMethod = std::variant<PasswordAuth, PublicKeyAuth>;

}  // namespace velnor::ssh
