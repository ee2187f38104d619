// Text primitives: UTF-8 decoding, Unicode white space, the simple
// lower-case mapping, and Go-style %q quoting.
//
// UTF-8 rule used everywhere in the service: a byte that is not part of a
// valid encoding (stray continuation bytes, truncated sequences, overlong
// forms, surrogates, anything above U+10FFFF) decodes as one U+FFFD and
// counts as one position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace valdorn::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at p (p < end) and advances p past it. An invalid
// byte yields U+FFFD and advances p by exactly one byte.
inline char32_t DecodeRune(const unsigned char*& p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    ++p;
    return b0;
  }
  const size_t avail = size_t(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (avail >= 2 && cont(p[1])) {
      char32_t c = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
      p += 2;
      return c;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail >= 3) {
      const unsigned char b1 = p[1];
      const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
      const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
      if (b1 >= lo && b1 <= hi && cont(p[2])) {
        char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (p[2] & 0x3F);
        p += 3;
        return c;
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail >= 4) {
      const unsigned char b1 = p[1];
      const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
      if (b1 >= lo && b1 <= hi && cont(p[2]) && cont(p[3])) {
        char32_t c = (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) |
                     (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        p += 4;
        return c;
      }
    }
  }
  ++p;
  return kReplacementChar;
}

// All code points of s, invalid bytes as U+FFFD.
std::u32string DecodeUtf8(std::string_view s);

// Number of code points of s under the rule above.
size_t CountRunes(std::string_view s);

// Whether the CPU has AVX2, for the vectorised paths (asked once).
inline bool HasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

// True when s is entirely valid UTF-8 (vectorised where the CPU allows).
bool IsValidUtf8(std::string_view s);
// The same by the one-code-point-at-a-time rules (tests compare the two).
bool IsValidUtf8Scalar(std::string_view s);

// s with every invalid byte replaced by U+FFFD (returned unchanged when valid).
std::string ToValidUtf8(std::string_view s);

// Appends the UTF-8 encoding of c (c must be a valid scalar value).
void AppendRune(std::string& out, char32_t c);

// The Unicode White_Space property.
constexpr bool IsWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// s without white space at either end (inner white space stays). Invalid
// bytes are not white space.
std::string_view TrimSpace(std::string_view s);

// The simple lower-case mapping of the Unicode character database: one code
// point in, one out (A→a, Σ→σ, İ→i, K (Kelvin)→k); unchanged when there is
// none. No allocation; ASCII is a range test.
char32_t SimpleLower(char32_t c);

// Case-insensitive equality under simple case folding (ſ and s, K and k
// match), for JSON member names.
bool EqualFold(std::string_view a, std::string_view b);

// Go's %q: s in double quotes; quotes and backslashes escaped; \a \b \f \n
// \r \t \v; other non-printable code points as \xNN, \uNNNN or \UNNNNNNNN;
// invalid bytes as \xNN; printable characters, Chinese included, unchanged.
std::string Quote(std::string_view s);

}  // namespace valdorn::base
