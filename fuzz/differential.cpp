// Fuzz target: the matching engine against a naive matcher written here.
//
// Input layout (every byte sequence is a valid input):
//   byte 0        bit 0: case-insensitive; bits 1-3: how often the text is
//                 repeated (1 to 2049 times, to cross the engine's chunk
//                 and block borders)
//   byte 1        number of words, 0 to 15
//   per word      a length byte (0 to 63) and that many bytes
//   the rest      the text
// Words and text are arbitrary bytes, invalid UTF-8 included. Any
// difference in the matches, their order, their words or levels, the
// automaton's size or its level list aborts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "driver.h"
#include "matcher/automaton.h"

namespace valdorn::fuzz {
namespace {

constexpr size_t kRepeats[8] = {1, 1, 1, 2, 5, 33, 257, 2049};
// Enough for several 16 KiB chunks; longer texts only slow the naive side.
constexpr size_t kMaxText = 40000;

// UTF-8 by the letter of the standard (Table 3-7, well-formed byte
// sequences), written apart from the service's decoder: a byte that does
// not begin a well-formed sequence is one U+FFFD.
std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  auto in = [&](size_t k, unsigned lo, unsigned hi) {
    if (i + k >= s.size()) return false;
    const unsigned b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  while (i < s.size()) {
    const unsigned b0 = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    if (b0 <= 0x7F) {
      len = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = in(1, 0x80, 0xBF) ? 2 : 0;
    } else if (b0 == 0xE0) {
      len = in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
      len = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    } else if (b0 == 0xED) {
      len = in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    } else if (b0 == 0xF0) {
      len = in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
      len = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    } else if (b0 == 0xF4) {
      len = in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    }
    if (len == 0) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t c = len == 1 ? b0 : b0 & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

std::u32string SearchForm(std::string_view s, bool ci) {
  std::u32string cps = DecodeUtf8(s);
  if (ci) {
    for (char32_t& c : cps) c = base::SimpleLower(c);
  }
  return cps;
}

struct Input {
  bool ci = false;
  std::vector<std::string> words;
  std::string text;
};

Input Split(std::string_view in) {
  Input r;
  if (in.empty()) return r;
  const unsigned flags = static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);
  r.ci = flags & 1;
  const size_t repeats = kRepeats[(flags >> 1) & 7];
  size_t count = 0;
  if (!in.empty()) {
    count = static_cast<unsigned char>(in[0]) & 15;
    in.remove_prefix(1);
  }
  for (size_t i = 0; i < count && !in.empty(); ++i) {
    const size_t len = std::min<size_t>(static_cast<unsigned char>(in[0]) & 63, in.size() - 1);
    r.words.emplace_back(in.substr(1, len));
    in.remove_prefix(1 + len);
  }
  r.text.assign(in);
  for (size_t i = 1; i < repeats && r.text.size() + in.size() <= kMaxText; ++i) r.text.append(in);
  return r;
}

// One occurrence: the index of the input word that decides it, start, end.
// Indices rather than texts keep texts with many thousands of matches cheap.
using Found = std::tuple<size_t, int64_t, int64_t>;

struct Dictionary {
  // Search form → index of the word that decides it (the last one added).
  std::map<std::u32string, size_t> last;
  std::vector<std::string> levels;  // word i has the level "L<i>"
};

std::vector<Found> Naive(const Input& in, const Dictionary& dict) {
  const std::u32string text = SearchForm(in.text, in.ci);
  std::vector<Found> out;
  for (const auto& [form, index] : dict.last) {
    for (size_t start = 0; start + form.size() <= text.size(); ++start) {
      if (text.compare(start, form.size(), form) != 0) continue;
      out.emplace_back(index, int64_t(start), int64_t(start + form.size()));
    }
  }
  // By end; among equal ends the longest first.
  std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) {
    return std::tie(std::get<2>(a), std::get<1>(a)) < std::tie(std::get<2>(b), std::get<1>(b));
  });
  return out;
}

void PrintAt(const char* who, const Input& in, const std::vector<Found>& list, size_t i) {
  if (i >= list.size()) {
    std::fprintf(stderr, "  %-6s (none)\n", who);
    return;
  }
  const auto& [index, start, end] = list[i];
  std::fprintf(stderr, "  %-6s word %zu %s [%lld, %lld)\n", who, index,
               base::Quote(in.words[index]).c_str(), static_cast<long long>(start),
               static_cast<long long>(end));
}

// The input word a match names: its level is "L<index>", and its text must
// be that word's.
size_t IndexOf(const matcher::Match& m, const Input& in) {
  Require(m.Levels().size() == 1 && m.Levels()[0].starts_with("L"), "a match with foreign levels");
  const size_t index = std::stoul(m.Levels()[0].substr(1));
  Require(index < in.words.size() && m.Word() == in.words[index],
          "a match whose word is not the word of its level");
  return index;
}

}  // namespace

void FuzzOne(std::string_view input) {
  const Input in = Split(input);
  Dictionary dict;
  matcher::Builder builder(in.ci);
  for (size_t i = 0; i < in.words.size(); ++i) {
    dict.levels.push_back("L" + std::to_string(i));
    builder.Add(in.words[i], {dict.levels[i]}, {});
    if (!in.words[i].empty()) dict.last[SearchForm(in.words[i], in.ci)] = i;
  }
  const auto automaton = builder.Build();

  Require(automaton->Size() == int64_t(dict.last.size()), "Size differs from the distinct words");
  std::vector<std::string> levels;
  for (const auto& [form, index] : dict.last) levels.push_back(dict.levels[index]);
  std::sort(levels.begin(), levels.end());
  Require(automaton->Levels() == levels, "Levels differs from the levels of the distinct words");

  std::vector<Found> got;
  for (const matcher::Match& m : automaton->FindAll(in.text)) {
    got.emplace_back(IndexOf(m, in), m.Start, m.End);
  }
  const std::vector<Found> want = Naive(in, dict);
  if (got == want) return;
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  std::fprintf(stderr, "engine: %zu matches, naive: %zu; first difference at %zu\n", got.size(),
               want.size(), i);
  PrintAt("engine", in, got, i);
  PrintAt("naive", in, want, i);
  Require(false, "the engine's matches differ from the naive matcher's");
}

}  // namespace valdorn::fuzz
