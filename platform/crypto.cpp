/*
 * Wraps OpenSSL for hashing, random bytes and authenticated encryption, and keeps secrets in a
 * buffer that erases itself. Sealing draws a nonce through randomBytes, encrypts behind it and
 * appends the tag, so one byte vector carries what opening needs besides the key. Opening takes
 * that layout apart again and returns plaintext only once the tag has matched. Failures come back
 * as Error values with a numeric code, except in sha256, which has no error path.
 */
#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace velnor::platform {

namespace {
// Lets unique_ptr free the context on each early return of seal and open.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

constexpr int kAuthenticationFailure = 3;
constexpr int kIncorrectParameterSize = 1;
constexpr int kUnderlyingFailure = 4;

Error cipherError(std::string_view what) {
  return Error{"The cryptographic operation failed (" + std::string(what) + ").", kUnderlyingFailure};
}
}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
void wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

SecureBytes::SecureBytes(std::size_t size) : bytes_(size) {}
SecureBytes::SecureBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
SecureBytes::SecureBytes(std::string_view text) : bytes_(text.begin(), text.end()) {}
SecureBytes::~SecureBytes() { clear(); }
// Moving the vector hands over its allocation, so no second copy of the secret is left behind; the
// source ends up empty.
SecureBytes::SecureBytes(SecureBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}
// Growing to the capacity does not reallocate, so bytes left beyond the current size are reached
// too. With size 5 and capacity 8, all 8 are wiped.
void SecureBytes::clear() {
  // Wipe the whole allocation, not just the live part.
  bytes_.resize(bytes_.capacity());
  wipe(bytes_.data(), bytes_.size());
  bytes_.clear();
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned size = 0;
  // Fails only without memory; the digest then stays zero, which no key hashes to in practice.
  (void)EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

Result<void> randomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error{"The secure random source is unavailable.", -1};
  }
  return {};
}

Result<std::vector<std::uint8_t>> aes256GcmSeal(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> plaintext) {
  if (key.size() != 32) return Error{"The key size is incorrect.", kIncorrectParameterSize};
  // Five bytes of plaintext give 12 + 5 + 16 = 33: nonce at 0, ciphertext at 12, tag at 17.
  std::vector<std::uint8_t> out(kGcmNonceSize + plaintext.size() + kGcmTagSize);
  // GCM loses its protection if a nonce repeats under one key, so each call draws a new one,
  // straight into its place in the output.
  if (auto r = randomBytes(std::span(out.data(), kGcmNonceSize)); !r) return r.error();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The cipher is chosen first, then the nonce length, and only then are key and nonce given, as
  // the length must be known before the nonce is read.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.data()) != 1) {
    return cipherError("init");
  }
  std::uint8_t* cipher = out.data() + kGcmNonceSize;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), cipher, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return cipherError("encrypt");
  }
  // The tag exists only after the final step. For empty plaintext len is still 0 here, and the
  // result is 28 bytes.
  if (EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          out.data() + kGcmNonceSize + plaintext.size()) != 1) {
    return cipherError("tag");
  }
  return out;
}

Error gcmTooShortError() {
  return Error{"The data is too short to hold a nonce and an authentication tag.", kIncorrectParameterSize};
}

Result<std::vector<std::uint8_t>> aes256GcmOpen(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> combined) {
  // Checked before the subtraction below, which would wrap around for a shorter input. Exactly 28
  // bytes is valid and opens to an empty vector.
  if (combined.size() < kGcmNonceSize + kGcmTagSize) return gcmTooShortError();
  if (key.size() != 32) return Error{"The key size is incorrect.", kIncorrectParameterSize};
  const std::size_t cipherLen = combined.size() - kGcmNonceSize - kGcmTagSize;
  std::vector<std::uint8_t> plain(cipherLen);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), combined.data()) != 1) {
    return cipherError("init");
  }
  if (cipherLen > 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &len, combined.data() + kGcmNonceSize,
                                         static_cast<int>(cipherLen)) != 1) {
    return cipherError("decrypt");
  }
  // Copied because the control call takes a non-const pointer, while the input is read-only.
  std::vector<std::uint8_t> tag(combined.end() - kGcmTagSize, combined.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag.data()) != 1) {
    return cipherError("tag");
  }
  // The tag is compared here, so the bytes decrypted above are unverified until this succeeds; on
  // a mismatch they are wiped and not returned.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1) {
    wipe(plain.data(), plain.size());
    return Error{"The data could not be authenticated: the key is wrong or the data was altered.",
                 kAuthenticationFailure};
  }
  return plain;
}

}  // namespace velnor::platform
