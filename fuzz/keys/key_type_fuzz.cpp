// Private-key texts from outside: isEncrypted and the container's key-type reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base64.h"
#include "platform/ssh/private_key.h"
#include "plugins/keys/key_text.h"
#include "plugins/keys/ssh_keys.h"

namespace {
constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr std::string_view kEnd = "\n-----END OPENSSH PRIVATE KEY-----\n";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velnor;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  plugins::SshKeys::isEncrypted(raw);
  ssh::openSshKeyType(raw);
  const auto trimmed = plugins::normalizedKeyText(raw);
  if (trimmed.size() > size) __builtin_trap();

  // Wrapped in the armour, the bytes reach the binary container readers.
  const std::string armoured = std::string(kBegin) + platform::base64Encode(raw) + std::string(kEnd);
  const bool encrypted = plugins::SshKeys::isEncrypted(armoured);
  const auto type = ssh::openSshKeyType(armoured);
  // A container whose cipher name is "none" can never read as encrypted.
  if (encrypted && raw.size() >= 23 && raw.substr(15, 8) == std::string_view("\0\0\0\x04none", 8)) __builtin_trap();
  if (type && type->empty()) __builtin_trap();
  return 0;
}
