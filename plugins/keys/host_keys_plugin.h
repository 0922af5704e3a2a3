#pragma once
// The known hosts for the page: fingerprints of stored and offered host keys, forgetting one
// entry, and taking a changed key the user has seen. The SSH plugin's forgetHostKey stays.

#include <string>
#include <string_view>

#include "bridge/plugin.h"
#include "plugins/keys/host_key_store.h"

namespace velnor::plugins {

// Thread safety: stateless; every method works through the store's lock, on the call thread.
class HostKeysPlugin : public bridge::Plugin {
 public:
  static constexpr std::string_view kNoHost = "Host fehlt.";
  static constexpr std::string_view kNoName = "Name fehlt.";
  static constexpr std::string_view kNoFingerprint = "Fingerabdruck fehlt.";
  static constexpr std::string_view kNoOffer = "Dieser Server hat keinen abweichenden Schlüssel angeboten.";
  static constexpr std::string_view kOtherOffer =
      "Der Server bietet inzwischen einen anderen Schlüssel an als den bestätigten.";
  static constexpr std::string_view kNotStored = "Der Schlüssel konnte nicht gespeichert werden.";

  // `store` defaults to HostKeyStore::shared().
  explicit HostKeysPlugin(bridge::PluginContext context, HostKeyStore* store = nullptr);

  std::string identifier() const override { return "HostKeysPlugin"; }
  std::string jsName() const override { return "HostKeys"; }

 private:
  void list(const bridge::Call& call);
  void lookup(const bridge::Call& call);
  void forget(const bridge::Call& call);
  void trustOffered(const bridge::Call& call);
  HostKeyStore& store() const;

  HostKeyStore* store_;
};

}  // namespace velnor::plugins
