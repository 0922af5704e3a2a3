/*
 * Drives the secure store plugin by method name and checks both its answers and the key item it
 * leaves in the keychain folder. Encrypting turns a text into base64 that carries a nonce, the
 * sealed bytes and a tag; decrypting reverses this with the key stored on disk. That key is made
 * on first use, so several tests plant, delete or block the item around a call to see how the
 * plugin reacts. Plugins made within one test share a data folder, while separate tests do not.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "platform/base64.h"
#include "plugins/secure_store/secure_store_plugin.h"
#include "tests/unit/plugins/plugin_harness.h"

namespace velnor::plugins {
namespace {

using testing::PluginHarness;

// The test framework builds a new fixture for each test, so each begins with a new harness and no
// key item.
class SecureStore : public ::testing::Test {
 protected:
  // Instances get the same context, so what one can decrypt from another must have come through
  // the keychain folder.
  std::shared_ptr<SecureStorePlugin> make() { return std::make_shared<SecureStorePlugin>(harness_.context()); }
  // Works out the path from the plugin's own service and account names without creating anything,
  // so it can also show that no key exists.
  std::filesystem::path keyItem() const {
    return platform::Keychain(harness_.container().keychains())
        .itemPath(SecureStorePlugin::kService, SecureStorePlugin::kAccount);
  }
  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns a string.
  std::string encrypt(SecureStorePlugin& p, const std::string& text) {
    auto a = PluginHarness::call(p, "encrypt", {{"value", text}});
    EXPECT_TRUE(a.resolved) << a.message;
    return std::string(a.data["value"].as_string());
  }
  // Hands back the whole answer, since many callers want the failure message and not the text.
  bridge::CallAnswer decrypt(SecureStorePlugin& p, const std::string& text) {
    return PluginHarness::call(p, "decrypt", {{"value", text}});
  }
  PluginHarness harness_;
};

TEST_F(SecureStore, AvailableBeforeAnyKeyExists) {
  auto p = make();
  auto a = PluginHarness::call(*p, "available");
  EXPECT_TRUE(a.resolved);
  EXPECT_EQ(bridge::json::serialize(a.data), R"({"available":true})");
  // Asking for availability must not create a key as a side effect.
  EXPECT_FALSE(std::filesystem::exists(keyItem()));
}

TEST_F(SecureStore, RoundTripWithFreshNonceAndOneOwnerOnlyKey) {
  auto p = make();
  const std::string text = "Passwort: grüße \u203A";
  const std::string a = encrypt(*p, text);
  const std::string b = encrypt(*p, text);
  // Equal texts must seal differently, because a nonce repeated under one key would break the
  // encryption.
  EXPECT_NE(a, b);
  EXPECT_EQ(decrypt(*p, a).data["value"].as_string(), text);
  EXPECT_EQ(decrypt(*p, b).data["value"].as_string(), text);
  // A new plugin instance (another scene) reads the same key.
  auto other = make();
  EXPECT_EQ(decrypt(*other, a).data["value"].as_string(), text);
  struct stat st {};
  ASSERT_EQ(::stat(keyItem().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(SecureStore, EmptyValueIsNonceAndTagOnly) {
  auto p = make();
  const std::string sealed = encrypt(*p, "");
  // An empty text adds no sealed bytes, so the 28 bytes are the fixed cost of each value.
  EXPECT_EQ(platform::base64DecodeStrict(sealed)->size(), 28u);
  auto a = decrypt(*p, sealed);
  ASSERT_TRUE(a.resolved);
  EXPECT_EQ(a.data["value"].as_string(), "");
}

TEST_F(SecureStore, Rejections) {
  auto p = make();
  const std::string sealed = encrypt(*p, "hello");
  auto bytes = *platform::base64DecodeStrict(sealed);
  // Flips one bit. The text stays valid base64 of the same length, so nothing but authentication
  // can reject it.
  bytes[14] ^= 0x20;
  const std::string altered = platform::base64Encode(std::span<const std::uint8_t>(bytes));
  // Valid base64, but 24 bytes is less than the 28 that nonce and tag need, so this reaches the
  // length check.
  const std::string shortText = platform::base64Encode(std::string_view("0123456789abcdefghijklmn"));  // 24 bytes

  const struct {
    const char* name;
    const char* method;
    bridge::Object options;
    std::string message;
  } cases[] = {
      {"encrypt without value", "encrypt", {}, "value required"},
      {"encrypt with a number", "encrypt", {{"value", 5}}, "value required"},
      {"decrypt without value", "decrypt", {}, "value required"},
      {"decrypt null", "decrypt", {{"value", nullptr}}, "value required"},
      {"not base64",
       "decrypt",
       {{"value", "%%%not base64%%%"}},
       "decrypt failed: The text is not valid base64 (SecureStore error 2)."},
      {"base64 with line break",
       "decrypt",
       {{"value", sealed.substr(0, 8) + "\n" + sealed.substr(8)}},
       "decrypt failed: The text is not valid base64 (SecureStore error 2)."},
      {"too short",
       "decrypt",
       {{"value", shortText}},
       "decrypt failed: The data is too short to hold a nonce and an authentication tag."},
      {"altered",
       "decrypt",
       {{"value", altered}},
       "decrypt failed: The data could not be authenticated: the key is wrong or the data was altered."},
  };
  for (const auto& c : cases) {
    auto a = PluginHarness::call(*p, c.method, c.options);
    EXPECT_FALSE(a.resolved) << c.name;
    EXPECT_EQ(a.message, c.message) << c.name;
  }
}

TEST_F(SecureStore, KeyFromAnotherDeviceFailsAuthentication) {
  auto p = make();
  const std::string sealed = encrypt(*p, "x");
  // Deleting the item stands for moving to another device: decrypt then makes a new key, which
  // cannot open text sealed under the old one.
  std::filesystem::remove(keyItem());
  auto a = decrypt(*p, sealed);
  EXPECT_EQ(a.message,
            "decrypt failed: The data could not be authenticated: the key is wrong or the data was altered.");
  EXPECT_TRUE(std::filesystem::exists(keyItem())) << "a missing key is made on the next call";
}

TEST_F(SecureStore, ItemOfWrongLengthIsReportedNotReplaced) {
  platform::Keychain kc(harness_.container().keychains());
  // Planted before the plugin runs. Three bytes cannot serve as the key, yet overwriting them
  // could destroy something still needed, so the call has to fail and leave them in place.
  ASSERT_EQ(kc.add(SecureStorePlugin::kService, SecureStorePlugin::kAccount, {1, 2, 3}), 0);
  auto p = make();
  auto a = PluginHarness::call(*p, "encrypt", {{"value", "x"}});
  EXPECT_EQ(a.message, "encrypt failed: The specified item already exists in the keychain. (status -25299)");
  std::vector<std::uint8_t> still;
  ASSERT_EQ(kc.copyMatching(SecureStorePlugin::kService, SecureStorePlugin::kAccount, still), 0);
  EXPECT_EQ(still.size(), 3u);
}

TEST_F(SecureStore, UnreadableKeychainFailsBothWaysAndChangesNothing) {
  // An item that cannot be read (here: a folder in its place) is an error, not a missing key.
  std::filesystem::create_directories(keyItem());
  auto p = make();
  EXPECT_EQ(PluginHarness::call(*p, "encrypt", {{"value", "x"}}).message, "encrypt failed: I/O error. (status -36)");
  // Forty bytes is above the 28-byte minimum, so the input gives no cause for a length error and
  // the failure has to come from the keychain.
  const std::string sealed = platform::base64Encode(std::string(40, 'k'));
  EXPECT_EQ(decrypt(*p, sealed).message, "decrypt failed: I/O error. (status -36)");
  EXPECT_TRUE(std::filesystem::is_directory(keyItem()));
}

TEST_F(SecureStore, ConcurrentFirstUseMakesOneKey) {
  std::vector<std::shared_ptr<SecureStorePlugin>> plugins;
  plugins.reserve(8);
  for (int i = 0; i < 8; ++i) plugins.push_back(make());
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> sealed(plugins.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    threads.emplace_back([&, i] {
      auto a = PluginHarness::call(*plugins[i], "encrypt", {{"value", "t" + std::to_string(i)}});
      // A failed call stores its message instead, which then shows up in the output when the
      // decrypt below fails.
      sealed[i] = a.resolved ? std::string(a.data["value"].as_string()) : a.message;
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    // One plugin opens the texts of all eight. Had the thread for "t3" sealed with a key of its
    // own, that text would fail authentication here.
    auto a = decrypt(*plugins[0], sealed[i]);
    EXPECT_TRUE(a.resolved) << sealed[i] << " " << a.message;
    EXPECT_EQ(a.data["value"].as_string(), "t" + std::to_string(i));
  }
}

}  // namespace
}  // namespace velnor::plugins
