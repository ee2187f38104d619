// FindAll against a brute-force matcher written here: random word lists and
// texts over a small alphabet chosen to collide often (both letter cases,
// multi-byte and 4-byte characters, characters whose fold is special, U+FFFD
// and invalid bytes that sometimes combine into valid characters), both case
// modes, many seeds. Every match, in order, with its word and levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "matcher/automaton.h"

namespace valdorn::matcher {
namespace {

using Found = std::tuple<std::string, std::vector<std::string>, int64_t, int64_t>;

const char* const kTokens[] = {
    "a",  "b",  "A",      "B",          "ab", "σ",  "Σ",  "ς",    "İ",      "i",
    "I",  "k",  "K",      "\u212A",     "中", "文", "😀", "\U0001F601", "\uFFFD", "\xFF",
    "\x80", "\xE4\xB8", "Ⱥ", "ⱥ",      "ß",  " ",
};

std::u32string Decode(std::string_view s, bool ci) {
  std::u32string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    char32_t c = base::DecodeRune(p, end);
    out.push_back(ci ? base::SimpleLower(c) : c);
  }
  return out;
}

struct Word {
  std::string text;
  std::vector<std::string> levels;
};

// Every occurrence of every word: by end, then by start.
std::vector<Found> Naive(const std::vector<Word>& words, std::string_view text, bool ci) {
  std::map<std::u32string, Word> dict;  // the last word with the same code points wins
  size_t longest = 0;
  for (const Word& w : words) {
    if (w.text.empty()) continue;
    const std::u32string key = Decode(w.text, ci);
    longest = std::max(longest, key.size());
    dict[key] = w;
  }
  const std::u32string t = Decode(text, ci);
  std::vector<Found> out;
  for (size_t end = 1; end <= t.size(); ++end) {
    for (size_t start = end > longest ? end - longest : 0; start < end; ++start) {
      auto it = dict.find(t.substr(start, end - start));
      if (it != dict.end()) {
        out.emplace_back(it->second.text, it->second.levels, int64_t(start), int64_t(end));
      }
    }
  }
  return out;
}

std::string RandomPiece(std::mt19937& rng, int minTokens, int maxTokens) {
  std::uniform_int_distribution<int> count(minTokens, maxTokens);
  std::uniform_int_distribution<size_t> token(0, std::size(kTokens) - 1);
  std::string s;
  for (int n = count(rng); n > 0; --n) s += kTokens[token(rng)];
  return s;
}

// Word lengths vary by seed so that the automaton runs over whole texts
// (words of one or two bytes) as well as behind its prefilter (3 to 8+ bytes).
std::vector<Word> RandomWords(std::mt19937& rng, uint32_t seed) {
  static const int kShapes[][2] = {{1, 3}, {2, 5}, {3, 6}, {5, 9}};
  const auto& shape = kShapes[seed % std::size(kShapes)];
  std::uniform_int_distribution<int> count(1, 12);
  std::vector<Word> words;
  for (int n = count(rng), i = 0; i < n; ++i) {
    words.push_back(Word{RandomPiece(rng, shape[0], shape[1]), {"L" + std::to_string(i)}});
  }
  return words;
}

std::string RandomText(std::mt19937& rng, const std::vector<Word>& words, int pieces) {
  std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
  std::bernoulli_distribution useWord(0.3);
  std::string text;
  for (int i = 0; i < pieces; ++i) {
    text += useWord(rng) ? words[pick(rng)].text : RandomPiece(rng, 1, 2);
  }
  return text;
}

void Check(uint32_t seed, bool ci, int pieces, std::vector<Word> words = {}) {
  std::mt19937 rng(seed);
  if (words.empty()) words = RandomWords(rng, seed);
  const std::string text = RandomText(rng, words, pieces);
  Builder b = NewBuilder(ci);
  for (const Word& w : words) b.Add(w.text, w.levels, {});
  auto a = b.Build();

  std::vector<Found> got;
  for (const Match& m : a->FindAll(text)) got.emplace_back(m.Word(), m.Levels(), m.Start, m.End);
  const std::vector<Found> want = Naive(words, text, ci);

  std::map<std::u32string, int> distinct;
  for (const Word& w : words) distinct[Decode(w.text, ci)];
  ASSERT_EQ(a->Size(), int64_t(distinct.size()));
  if (got != want) {
    std::string list;
    for (const Word& w : words) list += base::Quote(w.text) + " ";
    FAIL() << "seed " << seed << " ci " << ci << "\nwords " << list << "\ntext "
           << (text.size() < 2000 ? base::Quote(text) : "(long)") << "\ngot " << got.size()
           << " matches, want " << want.size();
  }
}

TEST(AutomatonDifferentialTest, ShortTextsManySeeds) {
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    for (bool ci : {false, true}) {
      Check(seed, ci, int(seed % 97));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Long enough to cross the search's chunk borders (16 KiB) several times.
TEST(AutomatonDifferentialTest, LongTexts) {
  for (uint32_t seed = 5001; seed <= 5040; ++seed) {
    for (bool ci : {false, true}) {
      Check(seed, ci, 12000);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Lists too large for the full transition table: the automaton then follows
// failure links itself. Word lengths as above, from short (no prefilter) to
// long ones.
TEST(AutomatonDifferentialTest, LargeLists) {
  for (uint32_t seed = 7001; seed <= 7004; ++seed) {
    std::mt19937 rng(seed);
    std::vector<Word> words;
    for (int i = 0; i < 30000; ++i) {
      words.push_back(Word{RandomPiece(rng, 2 + int(seed % 4), 6 + int(seed % 4)), {"L" + std::to_string(i)}});
    }
    for (bool ci : {false, true}) {
      Check(seed, ci, 1500, words);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace valdorn::matcher
