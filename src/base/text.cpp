/*
 * Implements the helpers declared in text.h on top of the header's DecodeRune, which every loop
 * here calls with a pointer pair, advancing one code point at a time. DecodeRune returns U+FFFD
 * and advances exactly one byte for an invalid byte, so a one-byte step that yields U+FFFD marks
 * bad input, while a real U+FFFD in the text takes three bytes. ToValidUtf8 and Quote rely on that
 * test. Printability and case use ICU, with an ASCII range test first. TrimSpace returns a view
 * into its argument.
 */
#include "base/text.h"

#include <unicode/uchar.h>

namespace valdorn::base {
namespace {

const unsigned char* Begin(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space; every other space, control, format or unassigned code
// point is escaped by Quote.
bool IsPrint(char32_t c) {
  // ASCII is decided by range alone, 0x20..0x7E, so tab, newline and DEL reach Quote's escapes
  // without an ICU call.
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  switch (u_charType(UChar32(c))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION: case U_START_PUNCTUATION: case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION: case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Most significant nibble first, in lower case: AppendHex(out, 0x1F, 2) appends '1' then 'f'.
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  // Each decode consumes at least one byte, so there are never more code points than bytes.
  out.reserve(s.size());
  const unsigned char* p = Begin(s);
  const unsigned char* end = p + s.size();
  while (p < end) out.push_back(DecodeRune(p, end));
  return out;
}

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  const unsigned char* p = Begin(s);
  const unsigned char* end = p + s.size();
  while (p < end) {
    DecodeRune(p, end);
    ++n;
  }
  return n;
}

std::string ToValidUtf8(std::string_view s) {
  if (IsValidUtf8(s)) return std::string(s);
  std::string out;
  // Each replaced byte grows from one to three bytes; larger growth reallocates.
  out.reserve(s.size() + 8);
  const unsigned char* p = Begin(s);
  const unsigned char* end = p + s.size();
  while (p < end) {
    const unsigned char* before = p;
    char32_t c = DecodeRune(p, end);
    // A one-byte step marks an invalid byte. For "\xC3(" the C3 lacks a continuation and becomes
    // EF BF BD, then '(' is copied.
    if (c == kReplacementChar && p - before == 1) {
      AppendRune(out, kReplacementChar);
    } else {
      out.append(reinterpret_cast<const char*>(before), size_t(p - before));
    }
  }
  return out;
}

// U+00E9: 0xC0|(0xE9>>6) = 0xC3, 0x80|(0xE9&0x3F) = 0xA9, giving C3 A9.
void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

std::string_view TrimSpace(std::string_view s) {
  const unsigned char* base = Begin(s);
  const unsigned char* p = base;
  const unsigned char* end = base + s.size();
  // Leading white space.
  while (p < end) {
    const unsigned char* before = p;
    if (!IsWhiteSpace(DecodeRune(p, end))) {
      // Rewind so the first non-space code point is kept.
      p = before;
      break;
    }
  }
  const unsigned char* start = p;
  // Walk the rest once, remembering where the last non-space code point ends.
  const unsigned char* last = start;
  while (p < end) {
    // For "  ab \n", start is 2 and last ends at 4, giving "ab". All-space input leaves start at
    // end and returns an empty view.
    if (!IsWhiteSpace(DecodeRune(p, end))) last = p;
  }
  return s.substr(size_t(start - base), size_t(last - start));
}

char32_t SimpleLower(char32_t c) {
  // 'A'..'Z' differ from their lower case by 32.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return char32_t(u_tolower(UChar32(c)));
}

bool EqualFold(std::string_view a, std::string_view b) {
  const unsigned char* pa = Begin(a);
  const unsigned char* ea = pa + a.size();
  const unsigned char* pb = Begin(b);
  const unsigned char* eb = pb + b.size();
  while (pa < ea && pb < eb) {
    char32_t ca = DecodeRune(pa, ea);
    char32_t cb = DecodeRune(pb, eb);
    // Equal code points match without folding, including two invalid bytes, which both decode as
    // U+FFFD.
    if (ca == cb) continue;
    // u_foldCase maps one code point to one, so "ß" does not equal "ss".
    if (u_foldCase(UChar32(ca), U_FOLD_CASE_DEFAULT) != u_foldCase(UChar32(cb), U_FOLD_CASE_DEFAULT))
      return false;
  }
  // Both inputs must be used up: "ab" against "abc" fails.
  return pa == ea && pb == eb;
}

std::string Quote(std::string_view s) {
  std::string out;
  // Room for the two quotes.
  out.reserve(s.size() + 2);
  out.push_back('"');
  const unsigned char* p = Begin(s);
  const unsigned char* end = p + s.size();
  while (p < end) {
    const unsigned char* before = p;
    char32_t c = DecodeRune(p, end);
    // An invalid byte is written as its own value, 0xFF as \xff.
    if (c == kReplacementChar && p - before == 1) {
      out.append("\\x");
      AppendHex(out, *before, 2);
      continue;
    }
    // Checked before IsPrint because both characters are printable but still need a backslash.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(char(c));
      continue;
    }
    if (IsPrint(c)) {
      out.append(reinterpret_cast<const char*>(before), size_t(p - before));
      continue;
    }
    switch (c) {
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\x");
          AppendHex(out, c, 2);
        } else if (c < 0x10000) {
          out.append("\\u");
          AppendHex(out, c, 4);
        } else {
          out.append("\\U");
          AppendHex(out, c, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace valdorn::base
