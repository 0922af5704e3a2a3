#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "plugins/keys/host_key_store.h"
#include "plugins/keys/known_hosts_text.h"
#include "plugins/keys/tofu_host_key_validator.h"
#include "tests/unit/plugins/keys/test_support.h"

namespace velnor::plugins {
namespace {

using keys_test::readText;
using keys_test::TempDir;
using keys_test::writeText;

constexpr std::string_view kKeyA = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA1111111111111111111111111111111111111111111";
constexpr std::string_view kKeyB = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB2222222222222222222222222222222222222222222";
constexpr std::string_view kRsaKey = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC3";

TEST(KnownHostsText, NameIsPlainForPort22AndBracketedOtherwise) {
  EXPECT_EQ(knownHostsName("example.org", 22), "example.org");
  EXPECT_EQ(knownHostsName("example.org", 2222), "[example.org]:2222");
  EXPECT_EQ(knownHostsName("::1", 2222), "[::1]:2222");
  EXPECT_EQ(knownHostsName("Example.ORG", 22), "Example.ORG");  // no normalising
}

TEST(KnownHostsText, SplitsAtEveryNewlineKindAndDropsEmptyPieces) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string_view> lines;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"lf", "a\nb\n", {"a", "b"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"cr", "a\rb", {"a", "b"}},
      {"vt ff", "a\vb\fc", {"a", "b", "c"}},
      {"nel",
       "a\xc2\x85"
       "b",
       {"a", "b"}},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       {"a", "b", "c"}},
      {"blank lines", "\n\n a \n\r\n\n", {" a "}},
      {"no final newline", "a b c", {"a b c"}},
      {"tabs are not line ends", "a\tb", {"a\tb"}},
      {"invalid utf-8 kept", "\xff\xfe x\n\xc2", {"\xff\xfe x", "\xc2"}},
      {"other U+20xx is not a break",
       "a\xe2\x80\xaf"
       "b",
       {"a\xe2\x80\xaf"
        "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitLines(c.text), c.lines) << c.name;
}

TEST(KnownHostsText, SplitsAnEntryOnceAtTheFirstSpaceAfterTheName) {
  struct Case {
    const char* line;
    std::optional<std::string_view> name;
    std::optional<std::string_view> key;
  };
  const std::vector<Case> cases = {
      {"host ssh-ed25519 AAAA", "host", "ssh-ed25519 AAAA"},
      {"   host ssh-ed25519 AAAA", "host", "ssh-ed25519 AAAA"},
      {"host  two spaces", "host", " two spaces"},
      {"host", "host", std::nullopt},
      {"host ", "host", std::nullopt},
      {"host   ", "host", "  "},
      {"   ", std::nullopt, std::nullopt},
      {"host\tkey", "host\tkey", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto entry = splitEntry(c.line);
    ASSERT_EQ(entry.has_value(), c.name.has_value()) << c.line;
    if (!entry) continue;
    EXPECT_EQ(entry->name, *c.name) << c.line;
    EXPECT_EQ(entry->key, c.key) << c.line;
  }
}

TEST(KnownHostsText, JoinEndsEveryLineWithOneLineFeed) {
  EXPECT_EQ(joinLines({}), "");
  EXPECT_EQ(joinLines({"a", "b c"}), "a\nb c\n");
}

class HostKeyStoreTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::filesystem::path file_ = dir_ / "known_hosts";
  HostKeyStore store_{file_};
};

TEST_F(HostKeyStoreTest, FirstKeyIsAddedAsOneLineThenTrustedWithoutRewriting) {
  EXPECT_EQ(store_.check("example.org", kKeyA), Verdict::added);
  const std::string stored = readText(file_);
  EXPECT_EQ(stored, "example.org " + std::string(kKeyA) + "\n");
  struct stat before {};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);

  EXPECT_EQ(store_.check("example.org", kKeyA), Verdict::trusted);
  struct stat after {};
  ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  EXPECT_EQ(readText(file_), stored);
  EXPECT_EQ(before.st_ino, after.st_ino) << "a trusted check must not rewrite the file";
}

TEST_F(HostKeyStoreTest, DifferentKeyOrAlgorithmIsAMismatchAndLeavesTheFileAlone) {
  ASSERT_EQ(store_.check("example.org", kKeyA), Verdict::added);
  const std::string stored = readText(file_);
  EXPECT_EQ(store_.check("example.org", kKeyB), Verdict::mismatch);
  EXPECT_EQ(store_.check("example.org", kRsaKey), Verdict::mismatch);
  EXPECT_EQ(readText(file_), stored);
}

TEST_F(HostKeyStoreTest, PortsAreSeparateEntries) {
  EXPECT_EQ(store_.check(knownHostsName("h", 22), kKeyA), Verdict::added);
  EXPECT_EQ(store_.check(knownHostsName("h", 2222), kKeyB), Verdict::added);
  EXPECT_EQ(readText(file_), "h " + std::string(kKeyA) + "\n[h]:2222 " + std::string(kKeyB) + "\n");
}

TEST_F(HostKeyStoreTest, AnyOfSeveralStoredKeysIsTrusted) {
  writeText(file_, "h " + std::string(kKeyA) + "\nh " + std::string(kRsaKey) + "\n");
  EXPECT_EQ(store_.check("h", kRsaKey), Verdict::trusted);
  EXPECT_EQ(store_.check("h", kKeyA), Verdict::trusted);
  EXPECT_EQ(store_.check("h", kKeyB), Verdict::mismatch);
  EXPECT_EQ(store_.keyTypes("h"), (std::vector<std::string>{"ssh-ed25519", "ssh-rsa"}));
  EXPECT_TRUE(store_.keyTypes("other").empty());
}

TEST_F(HostKeyStoreTest, NameWithoutKeyIsNoEntrySoTheKeyIsAdded) {
  writeText(file_, "h\r\nh \r\n\r\nother " + std::string(kKeyB));
  EXPECT_EQ(store_.check("h", kKeyA), Verdict::added);
  // Blank lines go and every line end becomes a line feed when the file is written.
  EXPECT_EQ(readText(file_), "h\nh \nother " + std::string(kKeyB) + "\nh " + std::string(kKeyA) + "\n");
}

TEST_F(HostKeyStoreTest, ForgetRemovesPortAndPlainEntriesAndKeepsOrder) {
  const std::string a(kKeyA);
  writeText(file_, "h " + a + "\n[h]:2222 " + a + "\nkeep " + a + "\n\n[h]:2200 " + a + "\nh\n   \n[h]:2222\n");
  store_.forget("h", 2222);
  EXPECT_EQ(readText(file_), "keep " + a + "\n[h]:2200 " + a + "\n   \n");
  store_.forget("h", 22);
  EXPECT_EQ(readText(file_), "keep " + a + "\n[h]:2200 " + a + "\n   \n");
  store_.forget("[h]:2200", 22);
  EXPECT_EQ(readText(file_), "keep " + a + "\n   \n");
}

TEST_F(HostKeyStoreTest, ForgetWithPort22LeavesBracketedEntries) {
  const std::string a(kKeyA);
  writeText(file_, "h " + a + "\n[h]:2222 " + a + "\n");
  store_.forget("h", 22);
  EXPECT_EQ(readText(file_), "[h]:2222 " + a + "\n");
}

TEST_F(HostKeyStoreTest, ForgetOnAMissingFileCreatesAnEmptyOne) {
  store_.forget("h", 22);
  ASSERT_TRUE(std::filesystem::exists(file_));
  EXPECT_EQ(readText(file_), "");
  EXPECT_EQ(store_.check("h", kKeyA), Verdict::added);
}

TEST_F(HostKeyStoreTest, NamesOrKeysThatWouldBreakTheLineFormatAreNeverStored) {
  const std::string a(kKeyA);
  writeText(file_, "good " + a + "\n");
  const std::string before = readText(file_);
  struct Case {
    const char* what;
    std::string name;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"newline injects a second entry", "evil\ngood", a},
      {"carriage return", "evil\rgood", a},
      {"line separator", "evil\xe2\x80\xa8good", a},
      {"space splits the name", "evil good", a},
      {"empty name", "", a},
      {"empty key", "newhost", ""},
      {"key with a line break", "newhost", a + "\ngood " + std::string(kKeyB)},
      // An OpenSSH reader takes these as patterns, lists or markers, not as one literal host.
      {"wildcard, a key for every host", "*", a},
      {"wildcard inside", "*.example.org", a},
      {"single-character wildcard", "h?st", a},
      {"list of hosts", "a,b", a},
      {"negation", "!x", a},
      {"marker", "@cert-authority", a},
      {"revoked marker", "@revoked", a},
      {"hashed name", "|1|c2FsdA==|aGFzaA==", a},
      {"comment", "#host", a},
      {"tab", "evil\tgood", a},
      {"control byte", "evil\x01", a},
      {"DEL", "evil\x7f", a},
      {"wildcard in brackets", "[*]:2222", a},
      {"list in brackets", "[a,b]:2222", a},
      {"bracket without port", "[host]", a},
      {"empty port", "[host]:", a},
      {"port with a sign", "[host]:+22", a},
      {"port with letters", "[host]:22x", a},
      {"port with a leading zero", "[host]:022", a},
      {"port too large", "[host]:65536", a},
      {"empty host in brackets", "[]:2222", a},
      {"bracket inside a plain name", "ho]st", a},
      {"brackets twice", "[[h]]:2222", a},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_.check(c.name, c.key), Verdict::mismatch) << c.what;
    EXPECT_EQ(readText(file_), before) << c.what;
  }
  EXPECT_EQ(store_.check("good", a), Verdict::trusted);

  // Plain hosts and [host]:port, IPv6 addresses and names with dashes included, are stored.
  for (const std::string name :
       {"host.example.org", "my-host_1", "192.0.2.7", "::1", "[::1]:2222", "[host]:2222", "[h]:1", "[h]:65535"}) {
    EXPECT_EQ(store_.check(name, a), Verdict::added) << name;
  }
}

TEST_F(HostKeyStoreTest, UndecodableLinesAreKeptWhenAKeyIsAdded) {
  const std::string a(kKeyA);
  writeText(file_, "old\xff\xfe " + a + "\nhost2 " + a + "\n");
  EXPECT_EQ(store_.check("h", kKeyB), Verdict::added);
  EXPECT_EQ(readText(file_), "old\xff\xfe " + a + "\nhost2 " + a + "\nh " + std::string(kKeyB) + "\n");
}

TEST_F(HostKeyStoreTest, AnUnreadableFileIsNeverOverwritten) {
  // A folder where the file should be cannot be read as text; it must survive both operations.
  std::filesystem::create_directory(file_);
  writeText(file_ / "inside", "x");
  EXPECT_EQ(store_.check("h", kKeyA), Verdict::added);
  store_.forget("h", 22);
  EXPECT_TRUE(std::filesystem::is_directory(file_));
  EXPECT_EQ(readText(file_ / "inside"), "x");
}

TEST_F(HostKeyStoreTest, AWriteFailureStillReportsAdded) {
  HostKeyStore store(dir_ / "missing-folder" / "known_hosts");
  EXPECT_EQ(store.check("h", kKeyA), Verdict::added);
  EXPECT_EQ(store.check("h", kKeyA), Verdict::added);
}

TEST_F(HostKeyStoreTest, ManyThreadsMeetingTheSameNewHostStoreOneLine) {
  constexpr int kThreads = 16;
  std::vector<Verdict> verdicts(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Half check the same new host, the others churn the file with other hosts and forgets.
      verdicts[i] = store_.check("shared.example", kKeyA);
      store_.check("own-" + std::to_string(i), kKeyB);
      if (i % 4 == 0) store_.forget("gone", 22);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), Verdict::added), 1);
  EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), Verdict::trusted), kThreads - 1);
  const std::string text = readText(file_);
  const auto lines = splitLines(text);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads + 1));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "shared.example " + std::string(kKeyA)), 1);
}

TEST_F(HostKeyStoreTest, ValidatorSetsChangedOnlyOnMismatch) {
  TofuHostKeyValidator first("h", 2222, &store_);
  EXPECT_EQ(first.name(), "[h]:2222");
  EXPECT_TRUE(first.validate(kKeyA).ok());
  EXPECT_TRUE(first.validate(kKeyA).ok());
  EXPECT_FALSE(first.changed());
  EXPECT_EQ(first.storedKeyTypes(), (std::vector<std::string>{"ssh-ed25519"}));

  TofuHostKeyValidator second("h", 2222, &store_);
  const auto result = second.validate(kRsaKey);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(HostKeyChangedError::is(result.error()));
  EXPECT_EQ(result.error().message, "Host key changed (possible man-in-the-middle)");
  EXPECT_TRUE(second.changed());
  EXPECT_TRUE(second.validate(kKeyA).ok());
  EXPECT_TRUE(second.changed()) << "changed never goes back";
  EXPECT_EQ(readText(file_), "[h]:2222 " + std::string(kKeyA) + "\n");
}

TEST(HostKeyStoreShared, DefaultUrlIsInApplicationSupportAndConfiguringIsOnceOnly) {
  TempDir dir;
  const platform::Container container(dir.path());
  ASSERT_TRUE(container.ensureFolders().ok());
  const auto url = HostKeyStore::defaultUrl(container);
  EXPECT_EQ(url, container.applicationSupport() / "known_hosts");

  // Application Support cannot be made under a plain file: still there, never in a shared
  // temporary folder another user could plant first (the host refuses to start instead).
  writeText(dir / "file", "x");
  const platform::Container blocked(dir / "file");
  EXPECT_EQ(HostKeyStore::defaultUrl(blocked), blocked.applicationSupport() / "known_hosts");

  ASSERT_TRUE(HostKeyStore::configureShared(url));
  EXPECT_EQ(HostKeyStore::shared().url(), url);
  EXPECT_FALSE(HostKeyStore::configureShared(dir / "other"));
  EXPECT_EQ(HostKeyStore::shared().url(), url);
  TofuHostKeyValidator validator("h", 22);
  EXPECT_TRUE(validator.validate(kKeyA).ok());
  EXPECT_EQ(readText(url), "h " + std::string(kKeyA) + "\n");
}

}  // namespace
}  // namespace velnor::plugins
