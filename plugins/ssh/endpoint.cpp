/*
 * Reads one endpoint's loosely typed options into fixed fields once, in the constructor, with a
 * default in place of each unusable value. The plain fields are const and need no lock. The three
 * secrets can be dropped later, so their getters and clearSecrets() share mutex_, and callers
 * receive copies.
 */
#include "plugins/ssh/endpoint.h"

#include "plugins/ssh/option_values.h"

namespace velnor::plugins {

namespace {

constexpr int kDefaultPort = 22;

// Missing, non-numeric or out-of-range values all give 22: 0 and 70000 do, while 2222.9 is cut to
// 2222 and kept.
int portOf(const bridge::Object& options) {
  const auto port = truncatedNumber(options, "port");
  if (!port || *port < 1 || *port > 65535) return kDefaultPort;
  return static_cast<int>(*port);
}

std::optional<platform::SecureBytes> secretOf(const bridge::Object& options, std::string_view key) {
  const auto* value = options.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_string();
  return platform::SecureBytes(std::string_view(text.data(), text.size()));
}

// Builds a separate buffer, so a caller's copy outlives clearSecrets(). The getters call it with
// mutex_ held.
std::optional<platform::SecureBytes> copyOf(const std::optional<platform::SecureBytes>& secret) {
  if (!secret) return std::nullopt;
  return platform::SecureBytes(secret->span());
}

}  // namespace

// Only the host is trimmed; user name and authType are stored as given, and an unknown authType
// passes through unchecked.
Endpoint::Endpoint(bool hop, int index, std::optional<std::string> name, const bridge::Object& options)
    : hop_(hop),
      index_(index),
      name_(std::move(name)),
      host_(trimSpaces(stringValue(options, "host").value_or(""))),
      port_(portOf(options)),
      user_(stringValue(options, "username").value_or("")),
      authType_(stringValue(options, "authType").value_or("password")),
      legacyAlgorithms_([&] {
        const auto* value = options.if_contains("legacyAlgorithms");
        // Only a JSON true turns this on; 1 or "true" counts as false.
        return value != nullptr && value->is_bool() && value->get_bool();
      }()),
      password_(secretOf(options, "password")),
      privateKey_(secretOf(options, "privateKey")),
      passphrase_(secretOf(options, "passphrase")) {}

std::optional<platform::SecureBytes> Endpoint::password() const {
  std::lock_guard lock(mutex_);
  return copyOf(password_);
}

std::optional<platform::SecureBytes> Endpoint::privateKey() const {
  std::lock_guard lock(mutex_);
  return copyOf(privateKey_);
}

std::optional<platform::SecureBytes> Endpoint::passphrase() const {
  std::lock_guard lock(mutex_);
  return copyOf(passphrase_);
}

void Endpoint::clearSecrets() {
  std::lock_guard lock(mutex_);
  // reset() destroys each buffer, which wipes it.
  password_.reset();
  privateKey_.reset();
  passphrase_.reset();
}

bridge::Object Endpoint::describe() const {
  bridge::Object out;
  // A name that is set but empty still wins over the host.
  out["name"] = name_ ? *name_ : host_;
  out["host"] = host_;
  out["port"] = port_;
  return out;
}

std::string Endpoint::knownHostsName() const {
  if (port_ == kDefaultPort) return host_;
  return "[" + host_ + "]:" + std::to_string(port_);
}

}  // namespace velnor::plugins
