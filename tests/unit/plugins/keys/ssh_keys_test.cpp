#include "plugins/keys/ssh_keys.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/base64.h"
#include "platform/ssh/private_key.h"
#include "plugins/keys/key_error.h"
#include "plugins/keys/key_text.h"
#include "tests/unit/plugins/keys/test_support.h"

namespace velnor::plugins {
namespace {

using keys_test::quote;
using keys_test::readText;
using keys_test::run;
using keys_test::TempDir;

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";

std::uint32_t readUint32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b.at(at)} << 24) | (std::uint32_t{b.at(at + 1)} << 16) | (std::uint32_t{b.at(at + 2)} << 8) |
         b.at(at + 3);
}

// Walks the fields of an unencrypted openssh-key-v1 content.
struct Reader {
  const std::vector<std::uint8_t>& b;
  std::size_t at = 0;
  std::vector<std::uint8_t> string() {
    const std::uint32_t n = readUint32(b, at);
    EXPECT_LE(at + 4 + n, b.size());
    std::vector<std::uint8_t> out(b.begin() + static_cast<long>(at + 4), b.begin() + static_cast<long>(at + 4 + n));
    at += 4 + n;
    return out;
  }
  std::string text() {
    const auto s = string();
    return {s.begin(), s.end()};
  }
};

std::vector<std::uint8_t> armourBody(const std::string& text) {
  std::string body = text.substr(kBegin.size() + 1, text.size() - kBegin.size() - kEnd.size() - 2);
  std::erase(body, '\n');
  auto decoded = platform::base64DecodeStrict(body);
  EXPECT_TRUE(decoded.has_value());
  return decoded.value_or(std::vector<std::uint8_t>{});
}

std::string privateText(const SshKeys::GeneratedKeyPair& pair) { return std::string(pair.privateKey.view()); }

// Keys made by ssh-keygen once for the whole suite.
class KeyFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::vector<std::pair<std::string, std::string>> specs = {
        {"ed25519", "-t ed25519 -N ''"},
        {"ed25519-enc", "-t ed25519 -N secret"},
        {"rsa", "-t rsa -b 2048 -N ''"},
        {"rsa-enc", "-t rsa -b 2048 -N secret"},
        {"ecdsa", "-t ecdsa -N ''"},
        {"rsa-pem", "-t rsa -b 2048 -m PEM -N ''"},
        {"rsa-pem-enc", "-t rsa -b 2048 -m PEM -N secret"},
    };
    for (const auto& [name, args] : specs) {
      const auto path = (*dir_ / name).string();
      ASSERT_EQ(run("ssh-keygen -q " + args + " -C test -f " + quote(path) + " </dev/null").status, 0) << name;
      keys_[name] = readText(path);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static const std::string& key(const std::string& name) { return keys_.at(name); }

  static TempDir* dir_;
  static std::map<std::string, std::string> keys_;
};
TempDir* KeyFiles::dir_ = nullptr;
std::map<std::string, std::string> KeyFiles::keys_;

std::string withLineEnds(const std::string& text, const std::string& eol) {
  std::string out;
  for (char c : text) out += c == '\n' ? eol : std::string(1, c);
  return out;
}

TEST(GenerateEd25519, WritesTheOpenSshContainerFieldByField) {
  auto pair = SshKeys::generateEd25519("");
  ASSERT_TRUE(pair.ok());
  const std::string text = privateText(*pair);
  ASSERT_TRUE(text.starts_with(std::string(kBegin) + "\n"));
  ASSERT_TRUE(text.ends_with("\n" + std::string(kEnd) + "\n"));
  // 70-character base64 lines, only the last may be shorter.
  const std::string body = text.substr(kBegin.size() + 1, text.size() - kBegin.size() - kEnd.size() - 2);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t nl = body.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(body.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_GT(lines.size(), 1u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 70u) << i;
  EXPECT_LE(lines.back().size(), 70u);

  const auto bytes = armourBody(text);
  ASSERT_GE(bytes.size(), 15u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 15), std::string("openssh-key-v1\0", 15));
  Reader r{bytes, 15};
  EXPECT_EQ(r.text(), "none");
  EXPECT_EQ(r.text(), "none");
  EXPECT_EQ(r.text(), "");
  EXPECT_EQ(readUint32(bytes, r.at), 1u);
  r.at += 4;
  const auto blob = r.string();
  ASSERT_EQ(blob.size(), 51u);
  const auto section = r.string();
  EXPECT_EQ(r.at, bytes.size());
  ASSERT_EQ(section.size(), 136u);
  EXPECT_TRUE(std::equal(section.begin(), section.begin() + 4, section.begin() + 4)) << "check integers";
  Reader s{section, 8};
  EXPECT_EQ(s.text(), "ssh-ed25519");
  const auto pub = s.string();
  const auto secret = s.string();
  ASSERT_EQ(pub.size(), 32u);
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_TRUE(std::equal(pub.begin(), pub.end(), secret.begin() + 32));
  EXPECT_TRUE(std::equal(pub.begin(), pub.end(), blob.begin() + 19));
  EXPECT_EQ(s.text(), "");
  EXPECT_EQ(std::vector<std::uint8_t>(section.begin() + 131, section.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));

  EXPECT_EQ(pair->publicKey, "ssh-ed25519 " + platform::base64Encode(std::span<const std::uint8_t>(blob)));
  EXPECT_EQ(pair->publicKey.size(), 12u + 68u);
  EXPECT_FALSE(SshKeys::isEncrypted(text));
}

TEST(GenerateEd25519, CommentGoesIntoBothFormsAndSetsThePadding) {
  auto pair = SshKeys::generateEd25519("me@host");
  ASSERT_TRUE(pair.ok());
  EXPECT_TRUE(pair->publicKey.ends_with("== me@host") || pair->publicKey.ends_with(" me@host"));
  const auto bytes = armourBody(privateText(*pair));
  Reader r{bytes, 15 + 8 + 8 + 4 + 4};
  r.string();
  const auto section = r.string();
  EXPECT_EQ(section.size(), 144u);  // 131 + 7 bytes, then 6 padding bytes
  EXPECT_EQ(std::vector<std::uint8_t>(section.end() - 6, section.end()), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));

  auto other = SshKeys::generateEd25519("me@host");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->publicKey, pair->publicKey);
}

TEST(GenerateEd25519, SshKeygenDerivesTheSamePublicLine) {
  TempDir dir;
  for (const std::string comment : {"", "laptop@velnor"}) {
    auto pair = SshKeys::generateEd25519(comment);
    ASSERT_TRUE(pair.ok());
    const auto path = dir / "id";
    keys_test::writeText(path, privateText(*pair));
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto derived = run("ssh-keygen -y -f " + quote(path.string()) + " </dev/null");
    ASSERT_EQ(derived.status, 0) << comment;
    EXPECT_EQ(derived.output, pair->publicKey + "\n") << comment;
    // Our own parser reads it back as the same key type.
    EXPECT_TRUE(SshKeys::authMethod("u", privateText(*pair), std::nullopt).ok()) << comment;
  }
}

TEST_F(KeyFiles, IsEncryptedOnlyForOpenSshKeysWithACipher) {
  const std::string& plain = key("ed25519");
  const std::string& enc = key("ed25519-enc");
  struct Case {
    const char* name;
    std::string text;
    bool encrypted;
  };
  const std::vector<Case> cases = {
      {"ed25519", plain, false},
      {"ed25519 encrypted", enc, true},
      {"rsa", key("rsa"), false},
      {"rsa encrypted", key("rsa-enc"), true},
      {"ecdsa", key("ecdsa"), false},
      {"pem", key("rsa-pem"), false},
      {"encrypted pem", key("rsa-pem-enc"), false},
      {"crlf", withLineEnds(enc, "\r\n"), true},
      {"cr", withLineEnds(enc, "\r"), true},
      {"blank lines and spaces around", "\n\n \t" + enc + "\n\n\xc2\xa0\n", true},
      {"unicode line separators around", "\xe2\x80\xa8" + enc + "\xe2\x80\xa9", true},
      {"body with spaces inside", withLineEnds(enc, " \n "), true},
      {"only the begin line", std::string(kBegin) + "\n", false},
      {"markers only", std::string(kBegin) + "\n" + std::string(kEnd), false},
      {"overlapping markers", "-----BEGIN OPENSSH PRIVATE KEY-----END OPENSSH PRIVATE KEY-----", false},
      {"public key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA", false},
      {"empty", "", false},
      {"bad base64", std::string(kBegin) + "\n!!!!\n" + std::string(kEnd), false},
      {"wrong magic",
       std::string(kBegin) + "\n" + platform::base64Encode(std::string(40, 'x')) + "\n" + std::string(kEnd), false},
      {"cipher length beyond end",
       std::string(kBegin) + "\n" +
           platform::base64Encode(std::string("openssh-key-v1\0\xff\xff\xff\xff"
                                              "abcd",
                                              23)) +
           "\n" + std::string(kEnd),
       false},
      {"zero cipher length",
       std::string(kBegin) + "\n" + platform::base64Encode(std::string("openssh-key-v1\0\0\0\0\0abcd", 23)) + "\n" +
           std::string(kEnd),
       false},
      {"cipher aes256-ctr, rest missing",
       std::string(kBegin) + "\n" +
           platform::base64Encode(std::string("openssh-key-v1\0\0\0\0\x0a"
                                              "aes256-ctr",
                                              29)) +
           "\n" + std::string(kEnd),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(SshKeys::isEncrypted(c.text), c.encrypted) << c.name;
}

TEST_F(KeyFiles, AuthMethodAcceptsOpenSshEd25519AndRsa) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> passphrase;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"ed25519", key("ed25519"), std::nullopt, "ssh-ed25519"},
      {"ed25519 with an unneeded passphrase", key("ed25519"), "ignored", "ssh-ed25519"},
      {"ed25519 empty passphrase means none", key("ed25519"), "", "ssh-ed25519"},
      {"ed25519 encrypted", key("ed25519-enc"), "secret", "ssh-ed25519"},
      {"rsa", key("rsa"), std::nullopt, "ssh-rsa"},
      {"rsa encrypted", key("rsa-enc"), "secret", "ssh-rsa"},
      {"crlf", withLineEnds(key("ed25519-enc"), "\r\n"), "secret", "ssh-ed25519"},
      {"cr", withLineEnds(key("rsa"), "\r"), std::nullopt, "ssh-rsa"},
      {"blank lines around", "\r\n\r\n  " + key("ed25519") + "\n\n\t", std::nullopt, "ssh-ed25519"},
  };
  for (const auto& c : cases) {
    auto method = SshKeys::authMethod("alice", c.text, c.passphrase);
    ASSERT_TRUE(method.ok()) << c.name << ": " << method.error().message;
    const auto* auth = std::get_if<ssh::PublicKeyAuth>(&*method);
    ASSERT_NE(auth, nullptr) << c.name;
    EXPECT_EQ(auth->user, "alice") << c.name;
    ASSERT_NE(auth->key, nullptr) << c.name;
    EXPECT_EQ(auth->key->type(), c.type) << c.name;
  }
}

TEST_F(KeyFiles, AuthMethodErrorsSayWhatIsWrong) {
  // The two check integers of the private section (at byte 98) no longer agree.
  auto bytes = armourBody(key("ed25519"));
  bytes.at(100) ^= 0x5a;
  const std::string damaged = std::string(kBegin) + "\n" +
                              platform::base64Encode(std::span<const std::uint8_t>(bytes)) + "\n" + std::string(kEnd) +
                              "\n";
  // The public part is whole, the private section cut short.
  auto rsa = armourBody(key("rsa"));
  rsa.resize(rsa.size() / 2);
  const std::string truncated = std::string(kBegin) + "\n" +
                                platform::base64Encode(std::span<const std::uint8_t>(rsa)) + "\n" + std::string(kEnd) +
                                "\n";

  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> passphrase;
    std::optional<std::string_view> keyError;  // else the parser's error
    ssh::KeyParseError parseError = ssh::KeyParseError::damaged;
  };
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt, KeyError::kEmptyText},
      {"whitespace", " \r\n\t\n\xe2\x80\x83", std::nullopt, KeyError::kEmptyText},
      {"pem rsa", key("rsa-pem"), std::nullopt, KeyError::kUnsupportedText},
      {"encrypted pem never prompts", key("rsa-pem-enc"), std::nullopt, KeyError::kUnsupportedText},
      {"ecdsa", key("ecdsa"), std::nullopt, KeyError::kUnsupportedText},
      {"public key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA", std::nullopt, KeyError::kUnsupportedText},
      {"only the begin line", std::string(kBegin), std::nullopt, KeyError::kUnsupportedText},
      {"garbage body", std::string(kBegin) + "\n@@@@\n" + std::string(kEnd), std::nullopt, KeyError::kUnsupportedText},
      {"base64 cut mid-way", key("rsa").substr(0, 301) + "\n" + std::string(kEnd), std::nullopt,
       KeyError::kUnsupportedText},
      {"encrypted without passphrase", key("ed25519-enc"), std::nullopt, std::nullopt,
       ssh::KeyParseError::passphraseMissing},
      {"encrypted with empty passphrase", key("rsa-enc"), "", std::nullopt, ssh::KeyParseError::passphraseMissing},
      {"wrong passphrase", key("ed25519-enc"), "wrong", std::nullopt, ssh::KeyParseError::passphraseWrong},
      {"rsa wrong passphrase", key("rsa-enc"), "wrong", std::nullopt, ssh::KeyParseError::passphraseWrong},
      {"damaged", damaged, std::nullopt, std::nullopt, ssh::KeyParseError::damaged},
      {"truncated", truncated, std::nullopt, std::nullopt, ssh::KeyParseError::damaged},
  };
  for (const auto& c : cases) {
    auto method = SshKeys::authMethod("alice", c.text, c.passphrase);
    ASSERT_FALSE(method.ok()) << c.name;
    const auto& error = method.error();
    EXPECT_FALSE(error.message.empty()) << c.name;
    if (c.keyError) {
      EXPECT_TRUE(KeyError::is(error)) << c.name;
      EXPECT_EQ(error.message, *c.keyError) << c.name;
    } else {
      EXPECT_FALSE(KeyError::is(error)) << c.name << ": " << error.message;
      EXPECT_EQ(error.code, static_cast<int>(c.parseError)) << c.name << ": " << error.message;
    }
  }
}

TEST_F(KeyFiles, KeyTypeIsReadWithoutDecrypting) {
  EXPECT_EQ(ssh::openSshKeyType(key("ed25519-enc")), "ssh-ed25519");
  EXPECT_EQ(ssh::openSshKeyType(key("rsa-enc")), "ssh-rsa");
  EXPECT_EQ(ssh::openSshKeyType(key("ecdsa")), "ecdsa-sha2-nistp256");
  EXPECT_EQ(ssh::openSshKeyType(key("rsa-pem")), std::nullopt);
  EXPECT_EQ(ssh::openSshKeyType(""), std::nullopt);
  // An RSA container offered as Ed25519 is refused, not misread.
  const auto wrong = ssh::parseOpenSshPrivateKey(key("rsa"), std::nullopt, "ssh-ed25519");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().code, static_cast<int>(ssh::KeyParseError::typeMismatch));
}

TEST(KeyText, NormalisesLineEndsAndTrimsUnicodeWhitespace) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a\r\nb\rc\n", "a\nb\nc"}, {"\xc2\xa0\xe3\x80\x80 a b \xe2\x80\x8a\xc2\x85", "a b"}, {"\r\r\n", ""},
      {"x\xe2\x80", "x\xe2\x80"},  // a cut-off sequence is not whitespace
      {"\xe2\x80\xa9", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizedKeyText(c.in).view(), c.out) << c.in;
  EXPECT_EQ(withoutWhitespace("a b\tc\n\xe2\x80\xa8"
                              "d")
                .view(),
            "abcd");
}

}  // namespace
}  // namespace velnor::plugins
