// forgetHostKey and generateKey reach the keys folder through the plugin's table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/files.h"
#include "plugins/keys/host_key_store.h"
#include "plugins/ssh/ssh_plugin.h"
#include "tests/unit/plugins/ssh/test_support.h"

namespace velnor::plugins {
namespace {

using namespace testing;
namespace fs = std::filesystem;

fs::path root_;

// Every test of this binary that reaches the shared known-hosts store (forgetHostKey among the
// bad-argument calls too) uses a throwaway file, never the user's data folder.
class ThrowawayStore : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("velnor-ssh-plugin-" + std::to_string(getpid()));
    fs::create_directories(root_);
    ASSERT_TRUE(HostKeyStore::configureShared(root_ / "known_hosts"));
  }
  void TearDown() override { fs::remove_all(root_); }
};
const auto* const kStore = ::testing::AddGlobalTestEnvironment(new ThrowawayStore);

class KeyMethodsWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge::PluginContext context;
    context.container = std::make_shared<platform::Container>(root_ / "data");
    plugin_ = std::make_shared<SshPlugin>(std::move(context));
  }
  std::shared_ptr<SshPlugin> plugin_;
};

TEST_F(KeyMethodsWiringTest, ForgetHostKeyRemovesTheHost) {
  const char* key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
  ASSERT_EQ(HostKeyStore::shared().check("[forget.example]:2222", key), Verdict::added);
  auto answer = invoke(*plugin_, "forgetHostKey", R"({"host":"forget.example","port":2222})");
  ASSERT_TRUE(answer->first().resolved) << answer->first().message;
  EXPECT_EQ(HostKeyStore::shared().check("[forget.example]:2222", key), Verdict::added);  // gone, so new again

  auto missing = invoke(*plugin_, "forgetHostKey", R"({"port":22})");
  EXPECT_EQ(missing->first().message, "Host fehlt.");
}

TEST_F(KeyMethodsWiringTest, GenerateKeyRunsInTheBackgroundAndWritesTheKey) {
  auto answer = invoke(*plugin_, "generateKey", R"({"comment":"me@host","savePath":"/x/id_test"})");
  ASSERT_TRUE(answer->wait());
  ASSERT_TRUE(answer->first().resolved) << answer->first().message;
  const auto& data = answer->first().data;
  const fs::path path = text(data, "privateKeyPath");
  EXPECT_EQ(path, root_ / "data" / "Library" / "Application Support" / "keys" / "id_test");
  EXPECT_EQ(text(data, "publicKey").rfind("ssh-ed25519 ", 0), 0u);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto refused = invoke(*plugin_, "generateKey", R"({"type":"rsa"})");
  EXPECT_EQ(refused->count(), 1u);  // answered at once, on the call thread
  EXPECT_FALSE(refused->first().resolved);

  // Without a data folder the call still gets a clear answer.
  auto bare = std::make_shared<SshPlugin>(bridge::PluginContext{});
  auto noFolder = invoke(*bare, "generateKey", R"({})");
  ASSERT_TRUE(noFolder->wait());
  EXPECT_FALSE(noFolder->first().resolved);
}

}  // namespace
}  // namespace velnor::plugins
