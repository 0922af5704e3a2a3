#include "platform/ssh/private_key.h"

#include <libssh/libssh.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/crypto.h"

namespace velnor::ssh {

namespace {

constexpr std::string_view kBeginMarker = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEndMarker = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads RFC 4251 values from a byte buffer; every read is bounds-checked.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool skip(std::size_t n) {
    if (bytes_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  std::optional<std::uint32_t> uint32() {
    if (bytes_.size() - pos_ < 4) return std::nullopt;
    const std::uint8_t* p = bytes_.data() + pos_;
    pos_ += 4;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }
  std::optional<std::span<const std::uint8_t>> string() {
    const auto n = uint32();
    if (!n || bytes_.size() - pos_ < *n) return std::nullopt;
    const auto out = bytes_.subspan(pos_, *n);
    pos_ += *n;
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

std::string toText(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

bool isPlainName(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return false;
  for (std::uint8_t b : bytes) {
    if (b <= 0x20 || b >= 0x7f) return false;
  }
  return true;
}

struct ContainerHeader {
  std::string cipherName;
  std::string keyType;
};

// The unencrypted head of an openssh-key-v1 container: cipher name and the first key's type.
std::optional<ContainerHeader> readContainerHeader(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && isAsciiSpace(text[start])) ++start;
  text.remove_prefix(start);
  if (!text.starts_with(kBeginMarker)) return std::nullopt;
  const std::size_t end = text.find(kEndMarker, kBeginMarker.size());
  if (end == std::string_view::npos) return std::nullopt;

  // The body holds the whole key, so the working copies are wiped.
  platform::SecureBytes body(end - kBeginMarker.size());
  std::size_t used = 0;
  for (char c : text.substr(kBeginMarker.size(), end - kBeginMarker.size())) {
    if (!isAsciiSpace(c)) body.data()[used++] = static_cast<std::uint8_t>(c);
  }
  auto decoded = platform::base64DecodeStrict(std::string_view(body.view().data(), used));
  if (!decoded) return std::nullopt;
  platform::SecureBytes bytes(*decoded);
  platform::wipe(decoded->data(), decoded->size());

  WireReader reader(bytes.span());
  if (bytes.size() < kMagic.size() || std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) return std::nullopt;
  reader.skip(kMagic.size());
  const auto cipher = reader.string();
  const auto kdf = reader.string();
  const auto kdfOptions = reader.string();
  const auto count = reader.uint32();
  const auto publicBlob = reader.string();
  if (!cipher || !kdf || !kdfOptions || !count || *count == 0 || !publicBlob || !isPlainName(*cipher)) {
    return std::nullopt;
  }
  WireReader blob(*publicBlob);
  const auto type = blob.string();
  if (!type || !isPlainName(*type)) return std::nullopt;
  return ContainerHeader{toText(*cipher), toText(*type)};
}

platform::Error parseError(KeyParseError kind, std::string text) {
  return platform::Error{std::move(text), static_cast<int>(kind), &kKeyParseErrorDomain};
}

// libssh asks here only for encrypted keys given without a passphrase; refusing keeps it from
// ever prompting on a terminal.
int refusePassphrase(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return SSH_ERROR;
}

// A NUL-terminated copy for libssh's C interface.
platform::SecureBytes cString(std::string_view text) {
  platform::SecureBytes out(text.size() + 1);
  if (!text.empty()) std::memcpy(out.data(), text.data(), text.size());
  out.data()[text.size()] = 0;
  return out;
}

// libssh 0.10.6 decodes the key through copies of its text and frees them unwiped. The
// allocator hands the blocks this thread just freed back first for requests of their sizes:
// taking every size up to the text's, wiping and giving them back leaves nothing of it there.
void wipeFreedCopies(std::string_view text) {
  constexpr std::size_t kStep = 16;
  constexpr int kPerSize = 3;
  std::vector<void*> blocks;
  blocks.reserve((text.size() / kStep + 8) * kPerSize);
  for (std::size_t size = kStep; size <= text.size() + 4 * kStep; size += kStep) {
    for (int i = 0; i < kPerSize; ++i) {
      void* block = std::malloc(size);  // NOLINT(*-no-malloc): the blocks libssh freed with free()
      if (block == nullptr) continue;
      platform::wipe(block, size);
      blocks.push_back(block);
    }
  }
  for (void* block : blocks) std::free(block);  // NOLINT(*-no-malloc)
}

}  // namespace

PrivateKey::PrivateKey(ssh_key_struct* key) : key_(key) {}

PrivateKey::~PrivateKey() { ssh_key_free(key_); }

std::string PrivateKey::type() const {
  const char* name = ssh_key_type_to_char(ssh_key_type(key_));
  return name != nullptr ? name : "";
}

std::optional<std::string> openSshKeyType(std::string_view text) {
  auto header = readContainerHeader(text);
  if (!header) return std::nullopt;
  return std::move(header->keyType);
}

platform::Result<std::shared_ptr<const PrivateKey>> parseOpenSshPrivateKey(std::string_view text,
                                                                           std::optional<std::string_view> passphrase,
                                                                           std::string_view expectedType) {
  const auto header = readContainerHeader(text);
  if (!header) return parseError(KeyParseError::damaged, "The private key is damaged or not an OpenSSH private key.");
  if (header->keyType != expectedType) {
    return parseError(KeyParseError::typeMismatch, "The private key is not of type " + std::string(expectedType) + ".");
  }
  const bool encrypted = header->cipherName != "none";
  const bool withPassphrase = passphrase.has_value() && !passphrase->empty();

  const platform::SecureBytes keyText = cString(text);
  const platform::SecureBytes secret = cString(withPassphrase ? *passphrase : std::string_view{});
  bool asked = false;
  ssh_key key = nullptr;
  const int rc = ssh_pki_import_privkey_base64(reinterpret_cast<const char*>(keyText.data()),
                                               withPassphrase ? reinterpret_cast<const char*>(secret.data()) : nullptr,
                                               refusePassphrase, &asked, &key);
  wipeFreedCopies(text);
  if (rc != SSH_OK || key == nullptr) {
    ssh_key_free(key);
    if (!withPassphrase && (asked || encrypted)) {
      return parseError(KeyParseError::passphraseMissing, "The private key is encrypted and no passphrase was given.");
    }
    if (withPassphrase && encrypted) {
      return parseError(KeyParseError::passphraseWrong, "The passphrase for the private key is wrong.");
    }
    return parseError(KeyParseError::damaged, "The private key is damaged and cannot be read.");
  }
  auto parsed = std::make_shared<const PrivateKey>(key);
  if (parsed->type() != expectedType || ssh_key_is_private(key) != 1) {
    return parseError(KeyParseError::typeMismatch, "The private key is not of type " + std::string(expectedType) + ".");
  }
  return std::shared_ptr<const PrivateKey>(std::move(parsed));
}

}  // namespace velnor::ssh
