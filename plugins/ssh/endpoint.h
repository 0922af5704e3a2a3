#pragma once
// One hop of a session's endpoint chain: a jump host or the target.

#include <mutex>
#include <optional>
#include <string>

#include "bridge/json.h"
#include "platform/crypto.h"

namespace velnor::plugins {

// Thread safety: the constants from any thread; the secrets from any thread (their own lock,
// never held together with another).
class Endpoint {
 public:
  // Applies the endpoint option rules to `options` (the call's top level for the target, a
  // `jump` element for a jump host). Never fails: bad values get their defaults.
  Endpoint(bool hop, int index, std::optional<std::string> name, const bridge::Object& options);
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  bool hop() const { return hop_; }
  int index() const { return index_; }
  const std::optional<std::string>& name() const { return name_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& authType() const { return authType_; }
  bool legacyAlgorithms() const { return legacyAlgorithms_; }

  // Copies of the secrets (wiping buffers); none when not set or already cleared.
  std::optional<platform::SecureBytes> password() const;
  std::optional<platform::SecureBytes> privateKey() const;
  std::optional<platform::SecureBytes> passphrase() const;
  // Wipes and drops password, private key and passphrase.
  void clearSecrets();

  // {name: the name if set, else host; host; port}: the `hop` value of status events.
  bridge::Object describe() const;
  // The known-hosts name: the host for port 22, else "[host]:port".
  std::string knownHostsName() const;

 private:
  const bool hop_;
  const int index_;
  const std::optional<std::string> name_;
  const std::string host_;
  const int port_;
  const std::string user_;
  const std::string authType_;
  const bool legacyAlgorithms_;

  mutable std::mutex mutex_;  // guards the three secrets
  std::optional<platform::SecureBytes> password_;
  std::optional<platform::SecureBytes> privateKey_;
  std::optional<platform::SecureBytes> passphrase_;
};

}  // namespace velnor::plugins
