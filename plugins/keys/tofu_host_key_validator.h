#pragma once
// The per-endpoint host-key check run during the SSH handshake.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "plugins/keys/host_key_store.h"

namespace velnor::plugins {

// The server offered a key that differs from the stored ones. Thread safety: a value type.
struct HostKeyChangedError {
  static constexpr std::string_view kText = "Host key changed (possible man-in-the-middle)";
  static constexpr int kCode = 0x484b4348;  // Error::code of this error as a platform::Error
  static constexpr platform::ErrorDomain kDomain{"host-key"};

  std::string description() const { return std::string(kText); }
  platform::Error toError() const { return platform::Error{std::string(kText), kCode, &kDomain}; }
  static bool is(const platform::Error& error) { return platform::hasCode(error, kDomain, kCode); }
};

// One per endpoint and connection attempt. Thread safety: any thread; validate runs on the
// connection's thread while the session may read changed() from another.
class TofuHostKeyValidator {
 public:
  // `store` defaults to HostKeyStore::shared().
  TofuHostKeyValidator(std::string_view host, std::int64_t port, HostKeyStore* store = nullptr);
  TofuHostKeyValidator(const TofuHostKeyValidator&) = delete;
  TofuHostKeyValidator& operator=(const TofuHostKeyValidator&) = delete;

  // The endpoint's known-hosts name.
  const std::string& name() const { return name_; }
  // True once a check of this endpoint gave mismatch; never goes back to false.
  bool changed() const { return changed_.load(); }

  // The host-key hook: `keyText` is the offered key's OpenSSH public-key text ("ssh-ed25519
  // AAAA..."). Success lets the handshake go on; a mismatch sets changed() and fails with
  // HostKeyChangedError.
  platform::Result<void> validate(std::string_view keyText);

  // Key algorithms already stored for this name, to be offered first in the handshake.
  std::vector<std::string> storedKeyTypes() const;

 private:
  HostKeyStore& store_;
  const std::string name_;
  std::atomic<bool> changed_{false};
};

}  // namespace velnor::plugins
