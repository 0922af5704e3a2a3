#pragma once
// Crypto over OpenSSL: secure random bytes, AES-256-GCM (combined form), a wiping buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace velnor::platform {

// Bytes that are wiped (OPENSSL_cleanse) when cleared or destroyed. Move-only.
// Thread safety: a plain value type.
class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(std::size_t size);
  SecureBytes(std::span<const std::uint8_t> bytes);
  explicit SecureBytes(std::string_view text);
  ~SecureBytes();
  SecureBytes(SecureBytes&& other) noexcept;
  SecureBytes& operator=(SecureBytes&& other) noexcept;
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;

  void clear();
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const std::uint8_t> span() const { return bytes_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Wipes memory that held a secret.
void wipe(void* data, std::size_t size);

// Fills `out` from the system's secure random source. Fails only when it is unavailable.
Result<void> randomBytes(std::span<std::uint8_t> out);

// The SHA-256 digest of `bytes`.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

constexpr std::size_t kGcmNonceSize = 12;
constexpr std::size_t kGcmTagSize = 16;

// AES-256-GCM with a fresh random nonce; the result is nonce || ciphertext || tag.
Result<std::vector<std::uint8_t>> aes256GcmSeal(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> plaintext);

// The error aes256GcmOpen gives for input too short to hold a nonce and a tag.
Error gcmTooShortError();

// Opens nonce || ciphertext || tag. Errors: "authenticationFailure" when the data or key is
// wrong, "incorrectParameterSize" when the input cannot hold a nonce and a tag.
Result<std::vector<std::uint8_t>> aes256GcmOpen(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> combined);

}  // namespace velnor::platform
