#include "plugins/secure_store/secure_store_plugin.h"

#include <mutex>

#include "bridge/json_text.h"
#include "platform/base64.h"
#include "platform/text.h"

namespace velnor::plugins {

namespace {
// Process-wide: two first calls on different scenes must still make only one key.
std::mutex& keyLock() {
  static std::mutex lock;
  return lock;
}

constexpr std::size_t kKeySize = 32;

platform::Error statusError(int status) {
  return platform::Error{platform::keychainStatusText(status) + " (status " + std::to_string(status) + ")", status};
}

const platform::Error kNotBase64{"The text is not valid base64 (SecureStore error 2).", 2};
}  // namespace

SecureStorePlugin::SecureStorePlugin(bridge::PluginContext context)
    : Plugin(std::move(context)), keychain_(this->context().container->keychains()) {
  addMethod("available", [this](const bridge::Call& call) { available(call); });
  addMethod("encrypt", [this](const bridge::Call& call) { encrypt(call); });
  addMethod("decrypt", [this](const bridge::Call& call) { decrypt(call); });
}

platform::Result<platform::SecureBytes> SecureStorePlugin::key(platform::Keychain& keychain) {
  std::lock_guard guard(keyLock());
  std::vector<std::uint8_t> found;
  const int status = keychain.copyMatching(kService, kAccount, found);
  if (status == platform::keychain_status::kSuccess && found.size() == kKeySize) {
    platform::SecureBytes key{std::span<const std::uint8_t>(found)};
    platform::wipe(found.data(), found.size());
    return key;
  }
  platform::wipe(found.data(), found.size());
  if (status != platform::keychain_status::kSuccess && status != platform::keychain_status::kItemNotFound) {
    return statusError(status);
  }
  // Not found, or an item of the wrong length: try to add a new key. For the wrong length the
  // add meets the existing item and fails, which is reported rather than silently replaced.
  platform::SecureBytes fresh(kKeySize);
  if (auto r = platform::randomBytes(std::span(fresh.data(), fresh.size())); !r) return r.error();
  std::vector<std::uint8_t> bytes(fresh.data(), fresh.data() + fresh.size());
  const int added = keychain.add(kService, kAccount, bytes);
  platform::wipe(bytes.data(), bytes.size());
  if (added != platform::keychain_status::kSuccess) return statusError(added);
  return fresh;
}

void SecureStorePlugin::available(const bridge::Call& call) { call->resolve(bridge::Object{{"available", true}}); }

void SecureStorePlugin::encrypt(const bridge::Call& call) {
  auto value = call->getString("value");
  if (!value) {
    call->reject("value required");
    return;
  }
  auto deviceKey = key(keychain_);
  if (!deviceKey) {
    call->reject("encrypt failed: " + deviceKey.error().message);
    return;
  }
  auto sealed = platform::aes256GcmSeal(
      deviceKey->span(),
      // NOLINTNEXTLINE(clang-analyzer-cplusplus.InnerPointer): nothing changes `value` before the wipe
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(value->data()), value->size()));
  platform::wipe(value->data(), value->size());
  if (!sealed) {
    call->reject("encrypt failed: " + sealed.error().message);
    return;
  }
  call->resolve(bridge::Object{{"value", platform::base64Encode(std::span<const std::uint8_t>(*sealed))}});
}

void SecureStorePlugin::decrypt(const bridge::Call& call) {
  auto value = call->getString("value");
  if (!value) {
    call->reject("value required");
    return;
  }
  auto combined = platform::base64DecodeStrict(*value);
  if (!combined) {
    call->reject("decrypt failed: " + kNotBase64.message);
    return;
  }
  // Too short to be a sealed box: refused before the key is even looked up.
  if (combined->size() < platform::kGcmNonceSize + platform::kGcmTagSize) {
    call->reject("decrypt failed: " + platform::gcmTooShortError().message);
    return;
  }
  auto deviceKey = key(keychain_);
  if (!deviceKey) {
    call->reject("decrypt failed: " + deviceKey.error().message);
    return;
  }
  auto plain = platform::aes256GcmOpen(deviceKey->span(), *combined);
  if (!plain) {
    call->reject("decrypt failed: " + plain.error().message);
    return;
  }
  std::string text =
      platform::utf8Sanitize(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  platform::wipe(plain->data(), plain->size());
  // The answer is the secret itself: it is made where it is wiped when freed, and sent as such.
  bridge::Object data(bridge::wipingStorage());
  data["value"] = bridge::json::string_view(text);
  platform::wipe(text.data(), text.size());
  call->resolveSecret(std::move(data));
}

}  // namespace velnor::plugins
