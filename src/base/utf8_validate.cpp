// UTF-8 validation, the first thing done to every text that is checked.
//
// The AVX2 path follows Keiser and Lemire, "Validating UTF-8 in less than
// one instruction per byte"; machines without AVX2 take the scalar loop,
// which decodes one code point at a time by the same rules.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/text.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VALDORN_X86 1
#endif

namespace valdorn::base {
namespace {

// Three 16-entry tables, indexed by the nibbles of each byte and of the byte before it, flag every
// bad two-byte combination; a separate test checks that the third and fourth
// bytes of long sequences are continuation bytes.

#ifdef VALDORN_X86
__attribute__((target("avx2"))) __m256i Prev(__m256i input, __m256i prev, int n) {
  const __m256i joined = _mm256_permute2x128_si256(prev, input, 0x21);
  switch (n) {
    case 1: return _mm256_alignr_epi8(input, joined, 15);
    case 2: return _mm256_alignr_epi8(input, joined, 14);
    default: return _mm256_alignr_epi8(input, joined, 13);
  }
}

__attribute__((target("avx2"))) __m256i Table16(__m256i index, const uint8_t (&t)[16]) {
  const __m128i lane = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(lane), index);
}

__attribute__((target("avx2"))) __m256i Utf8Errors(__m256i input, __m256i prev) {
  constexpr uint8_t kTooShort = 1 << 0;   // lead byte not followed by a continuation
  constexpr uint8_t kTooLong = 1 << 1;    // continuation after an ASCII byte
  constexpr uint8_t kOverlong3 = 1 << 2;  // E0 80..9F
  constexpr uint8_t kTooLarge = 1 << 3;   // above U+10FFFF
  constexpr uint8_t kSurrogate = 1 << 4;  // ED A0..BF
  constexpr uint8_t kOverlong2 = 1 << 5;  // C0, C1
  constexpr uint8_t kTooLarge1000 = 1 << 6;
  constexpr uint8_t kOverlong4 = 1 << 6;  // F0 80..8F
  constexpr uint8_t kTwoConts = 1 << 7;   // two continuation bytes in a row
  constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;
  static constexpr uint8_t kByte1High[16] = {
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
      kTwoConts, kTwoConts, kTwoConts, kTwoConts,
      kTooShort | kOverlong2,
      kTooShort,
      kTooShort | kOverlong3 | kSurrogate,
      kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
  static constexpr uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
  static constexpr uint8_t kByte1Low[16] = {
      kCarry | kOverlong3 | kOverlong2 | kOverlong4,
      kCarry | kOverlong2,
      kCarry,
      kCarry,
      kCarry | kTooLarge,
      kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
      kLarge | kSurrogate,
      kLarge, kLarge};
  static constexpr uint8_t kCont = kTooLong | kOverlong2 | kTwoConts;
  static constexpr uint8_t kByte2High[16] = {
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
      kCont | kOverlong3 | kTooLarge1000 | kOverlong4,
      kCont | kOverlong3 | kTooLarge,
      kCont | kSurrogate | kTooLarge,
      kCont | kSurrogate | kTooLarge,
      kTooShort, kTooShort, kTooShort, kTooShort};

  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i prev1 = Prev(input, prev, 1);
  const __m256i b1High = Table16(_mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble), kByte1High);
  const __m256i b1Low = Table16(_mm256_and_si256(prev1, nibble), kByte1Low);
  const __m256i b2High = Table16(_mm256_and_si256(_mm256_srli_epi16(input, 4), nibble), kByte2High);
  const __m256i special = _mm256_and_si256(_mm256_and_si256(b1High, b1Low), b2High);
  // Bytes that must be the third or fourth of a sequence: bit 7 set.
  const __m256i third = _mm256_subs_epu8(Prev(input, prev, 2), _mm256_set1_epi8(char(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(Prev(input, prev, 3), _mm256_set1_epi8(char(0xF0 - 0x80)));
  const __m256i must23 =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(char(0x80)));
  return _mm256_xor_si256(must23, special);
}

// Non-zero where the block ends inside a sequence that the next block must finish.
__attribute__((target("avx2"))) __m256i Unfinished(__m256i input) {
  const __m256i max = _mm256_setr_epi8(
      char(255), char(255), char(255), char(255), char(255), char(255), char(255), char(255),
      char(255), char(255), char(255), char(255), char(255), char(255), char(255), char(255),
      char(255), char(255), char(255), char(255), char(255), char(255), char(255), char(255),
      char(255), char(255), char(255), char(255), char(255), char(0xF0 - 1), char(0xE0 - 1),
      char(0xC0 - 1));
  return _mm256_subs_epu8(input, max);
}

__attribute__((target("avx2"))) bool ValidUtf8Avx2(const uint8_t* p, size_t n) {
  __m256i prev = _mm256_setzero_si256();
  __m256i error = _mm256_setzero_si256();
  __m256i unfinished = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    if (_mm256_movemask_epi8(in) == 0) {
      error = _mm256_or_si256(error, unfinished);  // ASCII cannot finish a sequence
      unfinished = _mm256_setzero_si256();
    } else {
      error = _mm256_or_si256(error, Utf8Errors(in, prev));
      unfinished = Unfinished(in);
    }
    prev = in;
  }
  // The tail, padded with NUL bytes: a sequence cut off by the end meets an
  // ASCII byte and is reported as too short.
  alignas(32) uint8_t tail[32] = {};
  std::memcpy(tail, p + i, n - i);
  const __m256i in = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
  error = _mm256_or_si256(error, Utf8Errors(in, prev));
  return _mm256_testz_si256(error, error);
}

#endif  // VALDORN_X86

}  // namespace

bool IsValidUtf8Scalar(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const unsigned char* before = p;
    if (DecodeRune(p, end) == kReplacementChar && p - before == 1) return false;
  }
  return true;
}

bool IsValidUtf8(std::string_view s) {
#ifdef VALDORN_X86
  if (HasAvx2()) return ValidUtf8Avx2(reinterpret_cast<const uint8_t*>(s.data()), s.size());
#endif
  return IsValidUtf8Scalar(s);
}

}  // namespace valdorn::base
