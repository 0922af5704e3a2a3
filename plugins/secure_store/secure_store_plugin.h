#pragma once

#include "bridge/plugin.h"
#include "platform/crypto.h"
#include "platform/keychain.h"
#include "platform/result.h"

namespace velnor::plugins {

// Encrypts and decrypts texts for the page with a device key held in the keychain.
// Thread safety: methods run on the call thread; the key look-up-or-create is serialised by one
// process-wide lock, so any number of plugin instances share one key.
class SecureStorePlugin : public bridge::Plugin {
 public:
  static constexpr const char* kService = "za.zivuru.zed.securestore";
  static constexpr const char* kAccount = "jsxqz-siq-w6";

  explicit SecureStorePlugin(bridge::PluginContext context);

  std::string identifier() const override { return "SecureStorePlugin"; }
  std::string jsName() const override { return "SecureStore"; }

  // The device key: looked up, or made and added when missing. Errors carry the keychain's text.
  static platform::Result<platform::SecureBytes> key(platform::Keychain& keychain);

 private:
  void available(const bridge::Call& call);
  void encrypt(const bridge::Call& call);
  void decrypt(const bridge::Call& call);

  platform::Keychain keychain_;
};

}  // namespace velnor::plugins
