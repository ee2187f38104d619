// Internal to the matcher: the search form, the bytes that both words and
// texts are brought into before the automaton sees them, and the small byte
// helpers that read it. The scanner counts code points (scanner.cpp).
//
// Why bytes and not code points
// -----------------------------
// Words and texts are both brought into one "search form": valid UTF-8 in
// which every invalid input byte has become U+FFFD (EF BF BD) and, when
// matching is case-insensitive, every code point has been replaced by its
// fold. In that form a word occurs at code points [Start, End) of a text
// exactly when its bytes occur at the corresponding bytes: a word starts
// with a lead byte and ends with a whole character, and UTF-8 never lets a
// lead byte appear inside a character. So the automaton runs over bytes and
// the hot path never decodes. Every code point of the input (and every
// invalid byte) becomes exactly one code point of the search form, so the
// position of a match is the number of bytes that start a character (all but
// 10xxxxxx) before it; that count is made only when a match is reported.
//
// A case-sensitive search of valid UTF-8 (the usual request) searches the
// text itself after a SIMD validity check. Anything else (invalid bytes,
// case-insensitive matching) is converted into the search form in chunks of
// a buffer on the stack, and the chunks are searched as one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/text.h"

namespace valdorn::matcher::internal {

inline const uint8_t* Bytes(std::string_view s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline int EncodeRune(char32_t c, uint8_t* out) {
  if (c < 0x80) {
    out[0] = uint8_t(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = uint8_t(0xC0 | (c >> 6));
    out[1] = uint8_t(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = uint8_t(0xE0 | (c >> 12));
    out[1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
    out[2] = uint8_t(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = uint8_t(0xF0 | (c >> 18));
  out[1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
  out[2] = uint8_t(0x80 | ((c >> 6) & 0x3F));
  out[3] = uint8_t(0x80 | (c & 0x3F));
  return 4;
}

// Valid UTF-8 is already the case-sensitive search form.
inline bool ValidUtf8(const uint8_t* p, size_t n) {
  return base::IsValidUtf8(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Converts text into the search form (see the file comment), whole
// characters only, into buf[0, cap); advances p. cap must be at least 16.
// Defined in search_form.cpp for both values of Fold.
template <bool Fold>
size_t ToSearchForm(const uint8_t*& p, const uint8_t* end, uint8_t* buf, size_t cap);

}  // namespace valdorn::matcher::internal
