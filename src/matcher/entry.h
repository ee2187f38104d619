// Word entries and the text rules every way into the word list goes through.
//
// An Entry names one sensitive word, or several comma-separated variants,
// sharing one list of levels and one list of remarks. The word file reader,
// the automaton builder, the store and the HTTP endpoints all normalize
// through these functions, so a word typed in a request, a word in the file
// and a word in the automaton compare equal byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace valdorn::matcher {

struct Entry {
  std::string Word;                  // variants joined by "," once normalized
  std::vector<std::string> Levels;   // order and duplicates preserved
  std::vector<std::string> Remarks;  // order and duplicates preserved

  bool operator==(const Entry&) const = default;
};

// Matching options, fixed for the life of the process.
struct Options {
  bool CaseInsensitive = false;
  std::string DefaultLevel;  // for word-file entries without levels; empty means "Low"
};

// Every element trimmed, blank elements dropped, order and duplicates kept.
std::vector<std::string> cleanStrings(const std::vector<std::string>& list);

// Cuts at every "," and "，", trims each piece, drops empty pieces.
std::vector<std::string> splitByComma(std::string_view text);

// The variants of a word: splitByComma when it holds either comma, else the
// trimmed text alone (none when it is blank).
std::vector<std::string> SplitWords(std::string_view text);

// The variants joined with "," and no spaces; empty when nothing is left.
// Idempotent.
std::string NormalizeWord(std::string_view text);

// Word through NormalizeWord, Levels and Remarks through cleanStrings. Adds
// no default level, removes no duplicate, reorders nothing.
Entry NormalizeEntry(const Entry& e);

// The simple lower-case mapping of one code point; applied to words and
// texts only when matching is case-insensitive.
inline char32_t fold(char32_t c) { return base::SimpleLower(c); }

}  // namespace valdorn::matcher
