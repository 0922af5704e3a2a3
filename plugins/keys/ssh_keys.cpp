#include "plugins/keys/ssh_keys.h"

#include <cassert>
#include <cstring>
#include <span>

#include "platform/base64.h"
#include "platform/ed25519.h"
#include "platform/ssh/private_key.h"
#include "plugins/keys/key_error.h"
#include "plugins/keys/key_text.h"

namespace velnor::plugins::SshKeys {

namespace {

constexpr std::string_view kBeginMarker = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEndMarker = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr std::size_t kArmourLine = 70;

// Fills a pre-sized wiping buffer with RFC 4251 values.
class WireWriter {
 public:
  explicit WireWriter(std::size_t size) : out_(size) {}

  void raw(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    std::memcpy(out_.data() + pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
  }
  void raw(std::string_view text) { raw({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); }
  void uint32(std::uint32_t v) {
    const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
    raw(b);
  }
  void string(std::span<const std::uint8_t> bytes) {
    uint32(static_cast<std::uint32_t>(bytes.size()));
    raw(bytes);
  }
  void string(std::string_view text) { string({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); }
  platform::SecureBytes finish() {
    assert(pos_ == out_.size());
    return std::move(out_);
  }

 private:
  platform::SecureBytes out_;
  std::size_t pos_ = 0;
};

std::size_t stringSize(std::size_t n) { return 4 + n; }

// The OpenSSH armour around `content`: 70-character base64 lines, every line ended by LF.
platform::SecureBytes armour(const platform::SecureBytes& content) {
  std::string encoded = platform::base64Encode(content.span());
  const std::size_t lines = (encoded.size() + kArmourLine - 1) / kArmourLine;
  const std::size_t size = kBeginMarker.size() + 1 + encoded.size() + lines + kEndMarker.size() + 1;
  WireWriter text(size);
  text.raw(kBeginMarker);
  text.raw("\n");
  for (std::size_t at = 0; at < encoded.size(); at += kArmourLine) {
    text.raw(std::string_view(encoded).substr(at, kArmourLine));
    text.raw("\n");
  }
  text.raw(kEndMarker);
  text.raw("\n");
  platform::wipe(encoded.data(), encoded.size());
  return text.finish();
}

}  // namespace

platform::Result<GeneratedKeyPair> generateEd25519(std::string_view comment) {
  auto pair = platform::generateEd25519KeyPair();
  if (!pair) return pair.error();
  const std::span<const std::uint8_t> publicKey = pair->publicKey;
  std::uint8_t check[4];
  if (auto r = platform::randomBytes(check); !r) return r.error();

  WireWriter blob(stringSize(kKeyType.size()) + stringSize(publicKey.size()));
  blob.string(kKeyType);
  blob.string(publicKey);
  const platform::SecureBytes publicBlob = blob.finish();

  WireWriter secret(64);
  secret.raw(pair->seed.span());
  secret.raw(publicKey);
  const platform::SecureBytes secretKey = secret.finish();

  const std::size_t unpadded = 8 + stringSize(kKeyType.size()) + stringSize(publicKey.size()) +
                               stringSize(secretKey.size()) + stringSize(comment.size());
  const std::size_t padding = (8 - unpadded % 8) % 8;
  WireWriter section(unpadded + padding);
  section.raw(check);
  section.raw(check);
  section.string(kKeyType);
  section.string(publicKey);
  section.string(secretKey.span());
  section.string(comment);
  const std::uint8_t pad[7] = {1, 2, 3, 4, 5, 6, 7};
  section.raw(std::span<const std::uint8_t>(pad, padding));
  const platform::SecureBytes privateSection = section.finish();
  platform::wipe(check, sizeof check);

  WireWriter content(kMagic.size() + 2 * stringSize(4) + stringSize(0) + 4 + stringSize(publicBlob.size()) +
                     stringSize(privateSection.size()));
  content.raw(kMagic);
  content.string("none");
  content.string("none");
  content.string("");
  content.uint32(1);
  content.string(publicBlob.span());
  content.string(privateSection.span());

  GeneratedKeyPair out{armour(content.finish()),
                       std::string(kKeyType) + " " + platform::base64Encode(publicBlob.span())};
  if (!comment.empty()) {
    out.publicKey += ' ';
    out.publicKey += comment;
  }
  return out;
}

bool isEncrypted(std::string_view text) {
  const platform::SecureBytes trimmed = normalizedKeyText(text);
  const std::string_view t = trimmed.view();
  if (t.size() < kBeginMarker.size() + kEndMarker.size() || !t.starts_with(kBeginMarker) || !t.ends_with(kEndMarker)) {
    return false;
  }
  const platform::SecureBytes body =
      withoutWhitespace(t.substr(kBeginMarker.size(), t.size() - kBeginMarker.size() - kEndMarker.size()));
  auto decoded = platform::base64DecodeStrict(body.view());
  if (!decoded) return false;
  const platform::SecureBytes bytes(*decoded);
  platform::wipe(decoded->data(), decoded->size());

  const std::string_view b = bytes.view();
  if (b.size() <= 19 || !b.starts_with(kMagic)) return false;
  const auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[i])); };
  const std::uint32_t n = (u(15) << 24) | (u(16) << 16) | (u(17) << 8) | u(18);
  if (n == 0 || n > b.size() - 19) return false;
  // Invalid UTF-8 can never read as "none", so the raw bytes decide.
  return b.substr(19, n) != "none";
}

platform::Result<ssh::AuthMethod> authMethod(std::string_view username, std::string_view text,
                                             std::optional<std::string_view> passphrase) {
  const platform::SecureBytes trimmed = normalizedKeyText(text);
  if (trimmed.empty()) return KeyError::empty().toError();
  if (!trimmed.view().starts_with(kBeginMarker)) return KeyError::unsupported().toError();
  const auto type = ssh::openSshKeyType(trimmed.view());
  if (!type || (*type != "ssh-ed25519" && *type != "ssh-rsa")) return KeyError::unsupported().toError();

  if (passphrase && passphrase->empty()) passphrase.reset();
  auto key = ssh::parseOpenSshPrivateKey(trimmed.view(), passphrase, *type);
  if (!key) return key.error();
  return ssh::AuthMethod{ssh::PublicKeyAuth{std::string(username), std::move(key).value()}};
}

}  // namespace velnor::plugins::SshKeys
