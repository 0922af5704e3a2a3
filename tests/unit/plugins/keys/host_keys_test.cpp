// Fingerprints as ssh-keygen prints them, and the HostKeys plugin over a known-hosts file.
#include <gtest/gtest.h>

#include "plugins/keys/fingerprint.h"
#include "plugins/keys/host_key_store.h"
#include "plugins/keys/host_keys_plugin.h"
#include "tests/unit/plugins/keys/test_support.h"
#include "tests/unit/plugins/plugin_harness.h"

namespace velnor::plugins {
namespace {

using keys_test::readText;
using keys_test::run;
using keys_test::TempDir;
using keys_test::writeText;

std::string text(const bridge::json::value& value) {
  return value.is_string() ? std::string(value.as_string()) : "(not a string)";
}

// A fresh key of `type` made by ssh-keygen, as its public-key text without comment.
std::string keygenKey(const TempDir& dir, const std::string& name, const std::string& args) {
  const auto file = dir / name;
  const auto made = run("ssh-keygen -q -N '' -C '' " + args + " -f '" + file.string() + "' </dev/null >/dev/null 2>&1");
  if (made.status != 0) return "";
  std::string text = readText(file.string() + ".pub");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST(Fingerprint, EqualsWhatSshKeygenPrints) {
  TempDir dir;
  const struct Case {
    const char* name;
    const char* args;
  } cases[] = {
      {"ed25519", "-t ed25519"},       {"rsa2048", "-t rsa -b 2048"},   {"rsa3072", "-t rsa -b 3072"},
      {"ecdsa256", "-t ecdsa -b 256"}, {"ecdsa384", "-t ecdsa -b 384"}, {"ecdsa521", "-t ecdsa -b 521"},
  };
  for (const auto& c : cases) {
    const std::string key = keygenKey(dir, c.name, c.args);
    ASSERT_FALSE(key.empty()) << c.name << ": ssh-keygen failed";
    // "BITS SHA256:... COMMENT (LABEL)"
    std::string printed = run("ssh-keygen -lf '" + (dir / c.name).string() + ".pub'").output;
    const auto print = fingerprintOf(key);
    ASSERT_TRUE(print) << c.name;
    EXPECT_TRUE(printed.starts_with(std::to_string(print->bits) + " " + print->fingerprint + " "))
        << c.name << ": " << printed;
    EXPECT_TRUE(printed.ends_with(" (" + print->label + ")\n")) << c.name << ": " << printed;
    EXPECT_EQ(print->type, key.substr(0, key.find(' '))) << c.name;
  }
}

TEST(Fingerprint, TextsThatAreNoKeyGiveNone) {
  const struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"empty", ""},
      {"type only", "ssh-ed25519"},
      {"not base64", "ssh-ed25519 !!!!"},
      {"other type inside", "ssh-rsa AAAAC3NzaC1lZDI1NTE5AAAAIA1111111111111111111111111111111111111111111"},
      {"short wire form", "ssh-ed25519 AAAA"},
  };
  for (const auto& c : cases) EXPECT_FALSE(fingerprintOf(c.text)) << c.name;
}

class HostKeysTest : public ::testing::Test {
 protected:
  HostKeysTest()
      : store_(dir_ / "known_hosts"), plugin_(std::make_shared<HostKeysPlugin>(harness_.context(), &store_)) {}

  bridge::CallAnswer call(const std::string& method, bridge::Object options = {}) {
    return testing::PluginHarness::call(*plugin_, method, std::move(options));
  }
  std::string fingerprint(const std::string& key) { return fingerprintOf(key).value().fingerprint; }

  TempDir dir_;
  testing::PluginHarness harness_;
  HostKeyStore store_;
  std::shared_ptr<HostKeysPlugin> plugin_;
};

TEST_F(HostKeysTest, ListsTheKnownHostsWithTheirFingerprints) {
  const std::string a = keygenKey(dir_, "a", "-t ed25519");
  const std::string b = keygenKey(dir_, "b", "-t ecdsa -b 256");
  ASSERT_EQ(store_.check("example.org", a), Verdict::added);
  ASSERT_EQ(store_.check("[10.0.0.1]:2222", b), Verdict::added);
  const auto answer = call("list");
  ASSERT_TRUE(answer.resolved) << answer.message;
  const auto& hosts = answer.data.at("hosts").as_array();
  ASSERT_EQ(hosts.size(), 2u);
  const auto& first = hosts[0].as_object();
  EXPECT_EQ(first.at("name"), "example.org");
  EXPECT_EQ(first.at("host"), "example.org");
  EXPECT_EQ(first.at("port"), 22);
  EXPECT_EQ(first.at("type"), "ssh-ed25519");
  EXPECT_EQ(text(first.at("fingerprint")), fingerprint(a));
  EXPECT_EQ(first.at("label"), "ED25519");
  const auto& second = hosts[1].as_object();
  EXPECT_EQ(second.at("host"), "10.0.0.1");
  EXPECT_EQ(second.at("port"), 2222);
  EXPECT_EQ(second.at("bits"), 256);
  EXPECT_EQ(text(second.at("fingerprint")), fingerprint(b));
}

TEST_F(HostKeysTest, LookupTellsFirstTrustAndAChangeWithBothFingerprints) {
  const std::string old = keygenKey(dir_, "old", "-t ed25519");
  const std::string fresh = keygenKey(dir_, "new", "-t ed25519");
  EXPECT_FALSE(call("lookup", {{"host", "h"}}).data.contains("lastOffer"));
  ASSERT_EQ(store_.check("[h]:2222", old), Verdict::added);
  auto first = call("lookup", {{"host", "h"}, {"port", 2222}}).data;
  EXPECT_EQ(first.at("name"), "[h]:2222");
  EXPECT_EQ(first.at("lastOffer").as_object().at("verdict"), "added");
  EXPECT_EQ(text(first.at("lastOffer").as_object().at("fingerprint")), fingerprint(old));

  ASSERT_EQ(store_.check("[h]:2222", fresh), Verdict::mismatch);
  auto changed = call("lookup", {{"host", "h"}, {"port", 2222}}).data;
  EXPECT_EQ(changed.at("lastOffer").as_object().at("verdict"), "mismatch");
  EXPECT_EQ(text(changed.at("lastOffer").as_object().at("fingerprint")), fingerprint(fresh));
  ASSERT_EQ(changed.at("known").as_array().size(), 1u);
  EXPECT_EQ(text(changed.at("known").as_array()[0].as_object().at("fingerprint")), fingerprint(old));
  EXPECT_EQ(call("lookup").message, HostKeysPlugin::kNoHost);
}

TEST_F(HostKeysTest, TrustOfferedTakesOnlyTheKeyTheUserSaw) {
  const std::string old = keygenKey(dir_, "old", "-t ed25519");
  const std::string fresh = keygenKey(dir_, "new", "-t ed25519");
  const std::string other = keygenKey(dir_, "other", "-t ed25519");
  ASSERT_EQ(store_.check("h", old), Verdict::added);
  EXPECT_EQ(call("trustOffered", {{"host", "h"}, {"fingerprint", fingerprint(old)}}).message, HostKeysPlugin::kNoOffer);
  ASSERT_EQ(store_.check("h", fresh), Verdict::mismatch);
  // Another key came since the user looked: refused, the file unchanged.
  ASSERT_EQ(store_.check("h", other), Verdict::mismatch);
  EXPECT_EQ(call("trustOffered", {{"host", "h"}, {"fingerprint", fingerprint(fresh)}}).message,
            HostKeysPlugin::kOtherOffer);
  EXPECT_EQ(store_.check("h", old), Verdict::trusted);
  ASSERT_EQ(store_.check("h", fresh), Verdict::mismatch);
  const auto taken = call("trustOffered", {{"host", "h"}, {"fingerprint", fingerprint(fresh)}});
  ASSERT_TRUE(taken.resolved) << taken.message;
  EXPECT_EQ(store_.check("h", fresh), Verdict::trusted);
  EXPECT_EQ(store_.check("h", old), Verdict::mismatch);
  EXPECT_EQ(call("trustOffered", {{"host", "h"}}).message, HostKeysPlugin::kNoFingerprint);
}

TEST_F(HostKeysTest, ForgetRemovesOneNameOrOneOfItsKeys) {
  const std::string a = keygenKey(dir_, "a", "-t ed25519");
  const std::string b = keygenKey(dir_, "b", "-t ecdsa -b 256");
  writeText(dir_ / "known_hosts", "h " + a + "\nh " + b + "\n[h]:2222 " + a + "\nother " + a + "\n");
  auto one = call("forget", {{"name", "h"}, {"fingerprint", fingerprint(b)}});
  ASSERT_TRUE(one.resolved) << one.message;
  EXPECT_EQ(one.data.at("removed"), 1);
  EXPECT_EQ(readText(dir_ / "known_hosts"), "h " + a + "\n[h]:2222 " + a + "\nother " + a + "\n");
  EXPECT_EQ(call("forget", {{"name", "h"}}).data.at("removed"), 1);
  EXPECT_EQ(readText(dir_ / "known_hosts"), "[h]:2222 " + a + "\nother " + a + "\n");
  EXPECT_EQ(call("forget", {{"name", "nobody"}}).data.at("removed"), 0);
  EXPECT_EQ(call("forget").message, HostKeysPlugin::kNoName);
}

}  // namespace
}  // namespace velnor::plugins
