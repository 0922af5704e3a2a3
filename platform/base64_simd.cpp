#include "platform/base64_simd.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELNOR_BASE64_AVX2 1
#endif

namespace velnor::platform::base64_simd {

#ifdef VELNOR_BASE64_AVX2

bool available() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// Twelve input bytes per 128-bit lane become sixteen 6-bit indices, one per byte.
__attribute__((target("avx2"))) static __m256i splitIndices(__m256i in) {
  // Each group of three bytes b0 b1 b2 is laid out as b1 b0 b2 b1, so that every index sits in
  // one 16-bit half and two multiplies move all four into place.
  const __m256i spread = _mm256_shuffle_epi8(in, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1,
                                                                  0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  const __m256i ac =
      _mm256_mulhi_epu16(_mm256_and_si256(spread, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
  const __m256i bd =
      _mm256_mullo_epi16(_mm256_and_si256(spread, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(ac, bd);
}

// Indices 0..63 to the alphabet: one offset per range, picked by a small table.
__attribute__((target("avx2"))) static __m256i toAlphabet(__m256i indices) {
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                                           -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  __m256i range = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
  range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(indices, _mm256_set1_epi8(25)));
  return _mm256_add_epi8(indices, _mm256_shuffle_epi8(offsets, range));
}

__attribute__((target("avx2"))) std::size_t encodeBlocks(const std::uint8_t* in, std::size_t size, char* out) {
  std::size_t done = 0;
  for (; size - done >= 28; done += 24) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
    const __m256i text = toAlphabet(splitIndices(_mm256_set_m128i(high, low)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
    out += 32;
  }
  return done;
}

__attribute__((target("avx2"))) std::size_t decodeBlocks(const char* in, std::size_t size, std::uint8_t* out) {
  // A character is valid when the classes of its low and its high nibble share no bit.
  const __m256i lowClasses =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a,
                       0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
  const __m256i highClasses =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // Character to index by its high nibble; '/' shares the nibble of '+' and takes slot 1.
  const __m256i shifts = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                          -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9,
                                        8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  std::size_t done = 0;
  for (; size - done >= 32; done += 32) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    const __m256i low = _mm256_and_si256(text, nibble);
    // Bytes of 0x80 and above have a high nibble of 8..15, whose class makes them invalid.
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lowClasses, low), _mm256_shuffle_epi8(highClasses, high))) break;
    const __m256i slot = _mm256_add_epi8(high, _mm256_cmpeq_epi8(text, slash));
    const __m256i indices = _mm256_add_epi8(text, _mm256_shuffle_epi8(shifts, slot));
    // Four 6-bit indices to 24 bits per 32-bit word, then the three bytes of each in order.
    const __m256i pairs = _mm256_maddubs_epi16(indices, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), gather);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
    out += 24;
  }
  return done;
}

#else

bool available() { return false; }
std::size_t encodeBlocks(const std::uint8_t*, std::size_t, char*) { return 0; }
std::size_t decodeBlocks(const char*, std::size_t, std::uint8_t*) { return 0; }

#endif

}  // namespace velnor::platform::base64_simd
