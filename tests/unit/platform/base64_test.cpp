/*
 * Checks the base64 encoder and its two decoders against published vectors, a simple reference
 * encoder and many damaged inputs. Strict decoding takes only exact, padded text; lenient decoding
 * first drops characters outside the alphabet and then asks for whole groups of four. The inputs
 * are chosen by length and position so that code working on blocks is tested at its edges and in
 * its remainders. A last test covers the form of new UUID strings.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

#include "platform/uuid.h"

namespace velnor::platform {
namespace {

std::string asText(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// RFC 4648 section 10 vectors.
struct Vector {
  const char* plain;
  const char* encoded;
};
// The lengths run through all three remainders: one byte left over gives two '=', two give one,
// none gives no padding.
constexpr Vector kRfcVectors[] = {{"", ""},
                                  {"f", "Zg=="},
                                  {"fo", "Zm8="},
                                  {"foo", "Zm9v"},
                                  {"foob", "Zm9vYg=="},
                                  {"fooba", "Zm9vYmE="},
                                  {"foobar", "Zm9vYmFy"}};

TEST(Base64, RfcVectorsRoundTrip) {
  for (const auto& v : kRfcVectors) {
    EXPECT_EQ(base64Encode(std::string_view(v.plain)), v.encoded) << v.plain;
    auto strict = base64DecodeStrict(v.encoded);
    ASSERT_TRUE(strict) << v.encoded;
    EXPECT_EQ(asText(*strict), v.plain);
    auto lenient = base64DecodeLenient(v.encoded);
    ASSERT_TRUE(lenient) << v.encoded;
    EXPECT_EQ(asText(*lenient), v.plain);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  // 256 leaves a remainder of one when divided by three, so the padded end is part of this round
  // trip too.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  auto decoded = base64DecodeStrict(base64Encode(all));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, all);
}

// The encoder and decoder take several bytes at a time where they can: every length and every
// position of a foreign character must still give what a character-at-a-time coder gives.
std::string referenceEncode(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Holds the bits not yet written in its low end. It is not cleared: the & 63 hides older bits,
  // and they drop off the top of the unsigned value in time.
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) out.push_back(kAlphabet[(acc >> (bits -= 6)) & 63]);
  }
  // Fills the last bits up with zeros on the right. For "f" (01100110) the loop writes 011001 =
  // 25, 'Z'; the remaining 10 becomes 100000 = 32, 'g', and two '=' complete the group.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

TEST(Base64, EveryLengthAndForeignPositionMatchesAReference) {
  std::vector<std::uint8_t> bytes;
  // bytes grows by one at the end of each pass, so it holds exactly length bytes here, starting
  // with none.
  for (std::size_t length = 0; length <= 130; ++length) {
    const std::string encoded = base64Encode(bytes);
    ASSERT_EQ(encoded, referenceEncode(bytes)) << length;
    auto strict = base64DecodeStrict(encoded);
    ASSERT_TRUE(strict) << length;
    EXPECT_EQ(*strict, bytes) << length;
    // Includes the position after the last character: strict decoding must refuse even a trailing
    // line break, while lenient decoding must give the same bytes.
    for (std::size_t at = 0; at <= encoded.size(); ++at) {
      std::string broken = encoded;
      broken.insert(at, 1, '\n');
      auto lenient = base64DecodeLenient(broken);
      ASSERT_TRUE(lenient) << length << " at " << at;
      EXPECT_EQ(*lenient, bytes) << length << " at " << at;
      EXPECT_FALSE(base64DecodeStrict(broken)) << length << " at " << at;
    }
    bytes.push_back(static_cast<std::uint8_t>(length * 151 + 7));
  }
}

// The vector path classifies 32 characters at once: every byte value, at every position of
// three blocks, must be taken exactly when it is in the alphabet (padding aside).
TEST(Base64, EveryByteValueAtEveryPositionOfAVectorBlock) {
  // 72 is a multiple of three, so the 96 characters contain no padding. Any alphabet character may
  // then stand at any position, and the text remains valid.
  std::vector<std::uint8_t> bytes(72);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 97 + 3);
  const std::string encoded = base64Encode(bytes);
  ASSERT_EQ(encoded.size(), 96u);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int value = 0; value < 256; ++value) {
    const char c = static_cast<char>(value);
    if (c == '=') continue;  // padding, with rules of its own
    const bool inAlphabet = alphabet.find(c) != std::string::npos;
    for (std::size_t at = 0; at < encoded.size(); ++at) {
      std::string changed = encoded;
      changed[at] = c;
      auto strict = base64DecodeStrict(changed);
      ASSERT_EQ(strict.has_value(), inAlphabet) << value << " at " << at;
      if (inAlphabet) {
        // Success alone would not show that the right value was decoded. Encoding the result
        // again, with the reference and not the encoder under test, must give back the changed
        // text.
        std::string expected = referenceEncode(*strict);
        EXPECT_EQ(expected, changed) << value << " at " << at;
      }
    }
  }
}

TEST(Base64, LongRandomTextsMatchTheReference) {
  std::uint32_t seed = 12345;
  // None of these lengths is a multiple of three, so each text also ends in padding.
  for (std::size_t length : {100u, 1000u, 4097u, 65536u, 65537u, 87382u}) {
    std::vector<std::uint8_t> bytes(length);
    for (auto& b : bytes) {
      // A fixed seed and wrapping unsigned arithmetic give the same bytes on every run. The byte
      // is taken from bit 16 up, as the lowest bits of such a generator repeat after short
      // periods.
      seed = seed * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(seed >> 16);
    }
    const std::string encoded = base64Encode(bytes);
    ASSERT_EQ(encoded, referenceEncode(bytes)) << length;
    auto strict = base64DecodeStrict(encoded);
    ASSERT_TRUE(strict) << length;
    EXPECT_EQ(*strict, bytes) << length;
    // A line break every 76 characters, as mail and some pickers write it.
    std::string wrapped;
    // substr() shortens the last line by itself, and that line gets a break as well.
    for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
    auto lenient = base64DecodeLenient(wrapped);
    ASSERT_TRUE(lenient) << length;
    EXPECT_EQ(*lenient, bytes) << length;
  }
}

TEST(Base64, StrictRefuses) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"missing padding", "Zg"},      {"line break", "Zm9v\nYmFy"}, {"space", "Zm9v YmFy"}, {"bad char", "Zm9v*mFy"},
      {"padding inside", "Zg==Zm8="}, {"three pads", "Z==="},       {"lone char", "Z"},     {"url alphabet", "-_-_"},
  };
  for (const auto& c : cases) EXPECT_FALSE(base64DecodeStrict(c.text)) << c.name;
}

TEST(Base64, LenientSkipsForeignCharacters) {
  // Foreign characters may stand anywhere, even between two '=' as in "Zg=\n=". Text with nothing
  // left after skipping decodes to no bytes and is still a success.
  const struct {
    const char* text;
    const char* plain;
  } cases[] = {
      {"Zm9v\r\nYmFy", "foobar"},
      {" Zm9v YmFy ", "foobar"},
      {"Zm*9v", "foo"},
      {"Zg=\n=", "f"},
      {"QQ==", "A"},
      {"QUJDRA==", "ABCD"},
      {"", ""},
      {"\r\n", ""},
  };
  for (const auto& c : cases) {
    auto decoded = base64DecodeLenient(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(asText(*decoded), c.plain) << c.text;
  }
  // What remains, counting its '=', must fill whole groups of four; padding only at the end.
  for (const char* text : {"Z", "QQ", "QUJDRA", "Zm9vYg", "QQ=", "Q Q", "Zg==Zg==", "Zg===", "QUJD\nRA"}) {
    // "QUJD\nRA" leaves six characters and fails, as "QQ" does with two. "Zg==Zg==" does fill two
    // groups, but has padding before its end.
    EXPECT_FALSE(base64DecodeLenient(text)) << text;
  }
}

TEST(Uuid, CanonicalUpperCaseAndUnique) {
  const std::string a = newUuidString();
  const std::string b = newUuidString();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens at these places: 32 digits
    // and 4 hyphens make 36.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      // The cast is needed because std::isdigit() is undefined for negative values, which a plain
      // char can have.
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(a[i])) || (a[i] >= 'A' && a[i] <= 'F')) << a;
    }
  }
  // The first digit of the third group is the UUID version; 4 means made from random bits.
  EXPECT_EQ(a[14], '4');
}

}  // namespace
}  // namespace velnor::platform
