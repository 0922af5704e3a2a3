#include "plugins/keys/key_methods.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "plugins/keys/ssh_keys.h"
#include "tests/unit/plugins/keys/test_support.h"

namespace velnor::plugins {
namespace {

using keys_test::readText;
using keys_test::RecordedCall;
using keys_test::TempDir;
using keys_test::writeText;

bridge::Object parse(std::string_view json) { return bridge::json::parse(json).as_object(); }

unsigned modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ForgetHostKey, ForgetsPort22ByDefaultAndRejectsAMissingHost) {
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA";
  const std::string file = "h " + key + "\n[h]:2222 " + key + "\nother " + key + "\n";
  struct Case {
    const char* name;
    std::string args;
    std::optional<std::string> rejection;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"no port forgets 22", R"({"host":"h"})", std::nullopt, "[h]:2222 " + key + "\nother " + key + "\n"},
      {"port 2222 forgets both", R"({"host":"h","port":2222})", std::nullopt, "other " + key + "\n"},
      {"port as text counts as 22", R"({"host":"h","port":"2222"})", std::nullopt,
       "[h]:2222 " + key + "\nother " + key + "\n"},
      {"fractional port counts as 22", R"({"host":"h","port":2222.5})", std::nullopt,
       "[h]:2222 " + key + "\nother " + key + "\n"},
      {"missing host", R"({"port":22})", "Host fehlt.", file},
      {"empty host", R"({"host":""})", "Host fehlt.", file},
      {"host of the wrong type", R"({"host":42})", "Host fehlt.", file},
      {"control characters match nothing", R"({"host":"h\n[h]:2222\u0000"})", std::nullopt, file},
      {"huge host", R"({"host":")" + std::string(1 << 20, 'h') + R"(","port":2222})", std::nullopt, file},
  };
  for (const auto& c : cases) {
    TempDir dir;
    HostKeyStore store(dir / "known_hosts");
    writeText(store.url(), file);
    RecordedCall call(parse(c.args));
    forgetHostKey(call.call, &store);
    ASSERT_TRUE(*call.answered) << c.name;
    EXPECT_EQ(call.answer->resolved, !c.rejection.has_value()) << c.name;
    if (c.rejection) {
      EXPECT_EQ(call.answer->message, *c.rejection) << c.name;
    }
    EXPECT_TRUE(call.answer->data.empty()) << c.name;
    EXPECT_EQ(readText(store.url()), c.after) << c.name;
  }
}

TEST(GenerateKeyArgs, RejectsOtherTypesAndPassphrasesBeforeAnyWork) {
  constexpr const char* kType = "Auf dem iPhone können nur Ed25519-Schlüssel erzeugt werden.";
  constexpr const char* kPassphrase = "Eine Passphrase für neue Schlüssel wird auf dem iPhone noch nicht unterstützt.";
  struct Case {
    const char* args;
    std::optional<std::string> rejection;
    std::string comment;
    std::string savePath;
  };
  const std::vector<Case> cases = {
      {R"({})", std::nullopt, "", ""},
      {R"({"type":"ed25519","passphrase":"","comment":"me@host","savePath":"a/b"})", std::nullopt, "me@host", "a/b"},
      {R"({"type":"ssh-rsa"})", kType, "", ""},
      {R"({"type":"ED25519"})", kType, "", ""},
      {R"({"type":""})", kType, "", ""},
      {R"({"type":"ssh-rsa","passphrase":"x"})", kType, "", ""},
      {R"({"passphrase":"x"})", kPassphrase, "", ""},
      {R"({"type":7,"passphrase":7,"comment":7,"savePath":7})", std::nullopt, "", ""},
      {R"({"comment":"Jörg (laptop): a\nb\u0000c"})", std::nullopt, "Jrglaptopabc", ""},
  };
  for (const auto& c : cases) {
    RecordedCall call(parse(c.args));
    const auto request = checkGenerateKeyArgs(call.call);
    EXPECT_EQ(*call.answered, c.rejection.has_value()) << c.args;
    EXPECT_EQ(request.has_value(), !c.rejection.has_value()) << c.args;
    if (c.rejection) {
      EXPECT_FALSE(call.answer->resolved);
      EXPECT_EQ(call.answer->message, *c.rejection) << c.args;
    } else if (request) {
      EXPECT_EQ(request->comment, c.comment) << c.args;
      EXPECT_EQ(request->savePath, c.savePath) << c.args;
    }
  }
}

TEST(GenerateKeyArgs, CleansTheComment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"Alice Smith [work]: x", "AliceSmithworkx"},  {"a@b.c_d+e-f 09", "a@b.c_d+e-f09"},
      {"Grüße", "Gre"}, {std::string(100, 'k'), std::string(64, 'k')}, {std::string(100, ' ') + "tail", "tail"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanComment(in), out) << in;
}

TEST(PrivateKeyTarget, UsesTheLastPathComponent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "id_velnor"},
      {"/", "id_velnor"},
      {"///", "id_velnor"},
      {".", "id_velnor"},
      {"..", "id_velnor"},
      {"a/..", "id_velnor"},
      {"/home/u/.ssh/id_work", "id_work"},
      {"C:\\Users\\u\\id_win", "id_win"},
      {"mixed\\dir/name", "name"},
      {"folder/sub/", "sub"},
      {"..\\..\\etc\\passwd", "passwd"},
      {"key with spaces", "key with spaces"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(keyFileName(in), out) << in;
}

TEST(PrivateKeyTarget, CountsUpPastTakenNamesAndClaimsTheFreeOne) {
  TempDir dir;
  const auto keys = dir / "Application Support" / "keys";
  auto first = privateKeyTarget("x/id", dir / "Application Support");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(*first, keys / "id");
  EXPECT_EQ(modeOf(*first), 0600u);

  writeText(keys / "id-2.pub", "taken");
  auto third = privateKeyTarget("id", dir / "Application Support");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, keys / "id-3");
  EXPECT_EQ(readText(keys / "id-2.pub"), "taken");

  // A dangling link is taken too: nothing is ever written through it.
  std::filesystem::create_symlink(dir / "nowhere", keys / "link");
  auto linked = privateKeyTarget("link", dir / "Application Support");
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(*linked, keys / "link-2");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(PrivateKeyTarget, BadNamesAndFoldersAreErrorsNotCrashes) {
  TempDir dir;
  auto nul = privateKeyTarget(std::string("a\0b", 3), dir.path());
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().message, "Invalid argument");

  auto longName = privateKeyTarget(std::string(300, 'n'), dir.path());
  ASSERT_FALSE(longName.ok());
  EXPECT_EQ(longName.error().message, "File name too long");

  auto huge = privateKeyTarget(std::string(1 << 20, '/') + std::string(1 << 20, 'n'), dir.path());
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message, "File name too long");

  writeText(dir / "plain", "x");
  auto notFolder = privateKeyTarget("id", dir / "plain");
  ASSERT_FALSE(notFolder.ok());
  EXPECT_EQ(notFolder.error().message, "Not a directory");
}

TEST(GenerateKey, WritesAnOwnerOnlyPrivateKeyAndItsPublicLine) {
  TempDir dir;
  const platform::Container container(dir.path());
  RecordedCall call(parse(R"({"comment":"me@velnor","savePath":"C:\\keys\\work"})"));
  const auto request = checkGenerateKeyArgs(call.call);
  ASSERT_TRUE(request.has_value());
  runGenerateKey(call.call, *request, container);
  ASSERT_TRUE(*call.answered);
  ASSERT_TRUE(call.answer->resolved) << call.answer->message;

  const auto path = container.applicationSupport() / "keys" / "work";
  const auto& data = call.answer->data;
  EXPECT_EQ(data.size(), 2u);
  EXPECT_EQ(data.at("privateKeyPath").as_string(), path.string());
  const std::string publicKey(data.at("publicKey").as_string());
  EXPECT_TRUE(publicKey.starts_with("ssh-ed25519 "));
  EXPECT_TRUE(publicKey.ends_with(" me@velnor"));

  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(readText(path.string() + ".pub"), publicKey + "\n");
  const std::string privateKey = readText(path);
  EXPECT_TRUE(privateKey.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  EXPECT_TRUE(SshKeys::authMethod("u", privateKey, std::nullopt).ok());
  // The keys folder holds the two files and nothing else (no temporary leftovers).
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"work", "work.pub"}));

  // A second key with the same name gets "-2" and leaves the first untouched.
  auto second = generateKey(*request, container);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->at("privateKeyPath").as_string(), path.string() + "-2");
  EXPECT_EQ(readText(path), privateKey);
}

TEST(GenerateKey, ConcurrentCallsNeverShareAName) {
  TempDir dir;
  const platform::Container container(dir.path());
  constexpr int kCalls = 8;
  std::vector<std::string> paths(kCalls);
  std::vector<std::thread> threads;
  threads.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      auto result = generateKey(GenerateKeyRequest{"", ""}, container);
      if (result) paths[i] = std::string(result->at("privateKeyPath").as_string());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kCalls));
  EXPECT_FALSE(distinct.contains(""));
  for (const auto& p : distinct) {
    EXPECT_TRUE(SshKeys::authMethod("u", readText(p), std::nullopt).ok()) << p;
    EXPECT_TRUE(std::filesystem::exists(p + ".pub")) << p;
  }
}

TEST(GenerateKey, FolderFailureRejectsWithTheSystemText) {
  TempDir dir;
  writeText(dir / "root", "a file, not a folder");
  RecordedCall call(parse("{}"));
  runGenerateKey(call.call, GenerateKeyRequest{}, platform::Container(dir / "root"));
  ASSERT_TRUE(*call.answered);
  EXPECT_FALSE(call.answer->resolved);
  EXPECT_EQ(call.answer->message, "Not a directory");
}

}  // namespace
}  // namespace velnor::plugins
