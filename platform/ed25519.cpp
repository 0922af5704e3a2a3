/*
 * Makes an Ed25519 key pair through OpenSSL's EVP interface and copies both halves out as raw
 * 32-byte values, so callers hold no OpenSSL objects.
 */
#include "platform/ed25519.h"

#include <openssl/evp.h>

#include <memory>

namespace velnor::platform {

namespace {
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
}  // namespace

Result<Ed25519KeyPair> generateEd25519KeyPair() {
  const Error failed{"The Ed25519 key could not be generated.", -1};
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) return failed;
  // Owned from here on, so the EVP key is freed on each return below.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);

  Ed25519KeyPair pair{SecureBytes(32), {}};
  std::size_t seedSize = pair.seed.size();
  std::size_t publicSize = pair.publicKey.size();
  // The size variables go in as buffer capacity and come back as bytes written, hence the check
  // for 32 afterwards.
  if (EVP_PKEY_get_raw_private_key(key.get(), pair.seed.data(), &seedSize) != 1 || seedSize != 32 ||
      EVP_PKEY_get_raw_public_key(key.get(), pair.publicKey.data(), &publicSize) != 1 || publicSize != 32) {
    return failed;
  }
  return pair;
}

}  // namespace velnor::platform
