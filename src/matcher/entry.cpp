/*
 * Splits a word entry's text into its variants and rebuilds its canonical form: the ASCII comma
 * and the full-width comma both cut, each piece is trimmed and blank pieces vanish. NormalizeWord
 * joins what is left with a bare ','; NormalizeEntry does that to Word and cleans Levels and
 * Remarks.
 */
#include "matcher/entry.h"

namespace valdorn::matcher {
namespace {

constexpr std::string_view kFullWidthComma = "\xEF\xBC\x8C";  // U+FF0C

bool HasComma(std::string_view text) {
  return text.find(',') != std::string_view::npos ||
         text.find(kFullWidthComma) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> cleanStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) {
    std::string_view t = base::TrimSpace(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> splitByComma(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  auto piece = [&](size_t end) {
    std::string_view t = base::TrimSpace(text.substr(start, end - start));
    if (!t.empty()) out.emplace_back(t);
  };
  // U+FF0C's bytes (EF BC 8C) cannot occur inside another character's
  // encoding, and ',' is ASCII, so a byte search cuts only at real commas.
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ',') {
      piece(i);
      start = ++i;
    } else if (text.compare(i, kFullWidthComma.size(), kFullWidthComma) == 0) {
      piece(i);
      start = i += kFullWidthComma.size();
    } else {
      ++i;
    }
  }
  // The piece after the last cut: for " a, ,b，c " the cuts give "a", then nothing (blank), then
  // "b", and this call gives "c".
  piece(text.size());
  return out;
}

std::vector<std::string> SplitWords(std::string_view text) {
  if (HasComma(text)) return splitByComma(text);
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return {};
  return {std::string(t)};
}

std::string NormalizeWord(std::string_view text) {
  std::string out;
  for (const auto& part : SplitWords(text)) {
    // Separators go only between variants, so " a, ,b，c " becomes "a,b,c", which splits back into
    // the same three variants.
    if (!out.empty()) out.push_back(',');
    out.append(part);
  }
  return out;
}

Entry NormalizeEntry(const Entry& e) {
  return Entry{NormalizeWord(e.Word), cleanStrings(e.Levels), cleanStrings(e.Remarks)};
}

}  // namespace valdorn::matcher
