/*
 * Checks AES-256-GCM sealing and opening, and the buffer type that holds secrets. Published
 * vectors pin the layout of a sealed message, nonce then ciphertext then tag, independently of the
 * sealing code, so an error made alike in sealing and opening would still show. The other tests
 * seal a text themselves, then open it again, alter it, or try another key.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

namespace velnor::platform {
namespace {

// Turns two digits at a time into a byte: "cea7" gives 0xce, 0xa7. An odd last digit is dropped,
// and std::stoi throws where a pair does not start with a hex digit.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// NIST GCM test cases 13 and 14 (AES-256, zero key, zero 96-bit IV, no AAD).
TEST(AesGcm, OpensKnownAnswerVectors) {
  const std::vector<std::uint8_t> key(32, 0);
  // 12 bytes of nonce and 16 of tag with nothing between them: the shortest valid input, 28 bytes.
  // It opens to an empty vector, which is a success and not an error.
  auto empty = aes256GcmOpen(key, hex("000000000000000000000000"
                                      "530f8afbc74536b9a963b4f1c4cb738b"));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());

  // One block of ciphertext between nonce and tag: 12 + 16 + 16 = 44 bytes.
  auto block = aes256GcmOpen(key, hex("000000000000000000000000"
                                      "cea7403d4d606b6e074ec5d3baf39d18"
                                      "d0d1c8a799996bf0265b98b5d48ab919"));
  ASSERT_TRUE(block) << block.error().message;
  EXPECT_EQ(*block, std::vector<std::uint8_t>(16, 0));
}

TEST(AesGcm, SealUsesFreshNonceAndOpens) {
  std::vector<std::uint8_t> key(32);
  ASSERT_TRUE(randomBytes(key));
  const std::string text = "grüße";
  std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto a = aes256GcmSeal(key, plain);
  auto b = aes256GcmSeal(key, plain);
  ASSERT_TRUE(a && b);
  // The size counts bytes, not letters: the five letters take 7 bytes in UTF-8, so the result has
  // 12 + 7 + 16 = 35.
  EXPECT_EQ(a->size(), kGcmNonceSize + text.size() + kGcmTagSize);
  // Same key and same text must still differ, because GCM loses its protection when a nonce is
  // used twice with one key.
  EXPECT_NE(*a, *b);
  auto opened = aes256GcmOpen(key, *a);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
}

TEST(AesGcm, RefusesTamperWrongKeyAndShortInput) {
  std::vector<std::uint8_t> key(32, 7);
  auto sealed = aes256GcmSeal(key, std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_TRUE(sealed);
  // The sealed 3 bytes make 31, so the loop reaches the nonce (0 to 11), the ciphertext (12 to 14)
  // and the tag (15 to 30). Each round alters one bit of a new copy.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    auto altered = *sealed;
    altered[i] ^= 0x01;
    auto r = aes256GcmOpen(key, altered);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().message, "The data could not be authenticated: the key is wrong or the data was altered.");
  }
  std::vector<std::uint8_t> other(32, 8);
  EXPECT_FALSE(aes256GcmOpen(other, *sealed));
  // One byte less than nonce and tag together (28), so it is refused for its length, with a
  // different message than a failed authentication.
  auto shortInput = aes256GcmOpen(key, std::vector<std::uint8_t>(27, 0));
  ASSERT_FALSE(shortInput);
  EXPECT_EQ(shortInput.error().message, gcmTooShortError().message);
}

TEST(SecureBytes, ClearWipesAndMoveEmpties) {
  SecureBytes a(std::string_view("secret"));
  SecureBytes b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(b.view(), "secret");
  b.clear();
  EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace velnor::platform
