// Behaviour of the automaton on hand-picked cases: the classic overlaps,
// positions in code points, invalid bytes, case folding, levels, duplicate
// words and the lifetime of results.
#include "matcher/automaton.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace valdorn::matcher {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Found = std::tuple<std::string, int64_t, int64_t>;  // Word, Start, End

std::shared_ptr<const Automaton> Build(const std::vector<std::string>& words, bool ci) {
  Builder b = NewBuilder(ci);
  for (const std::string& w : words) b.Add(w, {"High"}, {});
  return b.Build();
}

std::vector<Found> Find(const Automaton& a, std::string_view text) {
  std::vector<Found> out;
  for (const Match& m : a.FindAll(text)) out.emplace_back(m.Word(), m.Start, m.End);
  return out;
}

struct SearchCase {
  const char* name;
  std::vector<std::string> words;
  bool ci;
  std::string text;
  std::vector<Found> want;
};

TEST(AutomatonTest, FindsEveryOccurrenceInOrder) {
  static const SearchCase cases[] = {
      {"ushers", {"he", "she", "his", "hers"}, false, "ushers",
       {{"she", 1, 4}, {"he", 2, 4}, {"hers", 2, 6}}},
      {"aaa", {"a"}, false, "aaa", {{"a", 0, 1}, {"a", 1, 2}, {"a", 2, 3}}},
      {"longer word first at the same end", {"b", "ab"}, false, "ab", {{"ab", 0, 2}, {"b", 1, 2}}},
      {"nested and overlapping", {"a", "aa", "aaa"}, false, "aaaa",
       {{"a", 0, 1}, {"aa", 0, 2}, {"a", 1, 2}, {"aaa", 0, 3}, {"aa", 1, 3}, {"a", 2, 3},
        {"aaa", 1, 4}, {"aa", 2, 4}, {"a", 3, 4}}},
      {"positions in code points", {"赌博"}, false, "我爱赌博", {{"赌博", 2, 4}}},
      {"same word at several places", {"博彩"}, false, "博彩,博彩博彩",
       {{"博彩", 0, 2}, {"博彩", 3, 5}, {"博彩", 5, 7}}},
      {"failure link into a shorter word", {"abcd", "bc"}, false, "abce", {{"bc", 1, 3}}},
      {"no match", {"赌博"}, false, "赌 博", {}},
      // A few short words beside long ones: the short ones inside a long
      // word's first bytes are reported too, in order.
      {"short word inside a long one", {"abcdefghij", "cd"}, false, "abcdefghij",
       {{"cd", 2, 4}, {"abcdefghij", 0, 10}}},
      {"one-character word inside a long one", {"中文分词系统", "文"}, false, "用中文分词系统",
       {{"文", 2, 3}, {"中文分词系统", 1, 7}}},
      {"empty text", {"a"}, false, "", {}},
      {"emoji, 4-byte code points", {"😀b", "😀"}, false, "a😀😀b",
       {{"😀", 1, 2}, {"😀", 2, 3}, {"😀b", 2, 4}}},
      {"case-insensitive", {"Abc"}, true, "xABCx", {{"Abc", 1, 4}}},
      {"case-sensitive", {"Abc"}, false, "xABCx", {}},
      {"case-insensitive Chinese and ASCII", {"QQ群"}, true, "加qq群和QQ群",
       {{"QQ群", 1, 4}, {"QQ群", 5, 8}}},
      // Σ and σ fold together; final ς has no lower-case mapping of its own.
      {"sigma", {"Σ"}, true, "σςΣ", {{"Σ", 0, 1}, {"Σ", 2, 3}}},
      // İ (U+0130) folds to i, ı (U+0131) does not; the Kelvin sign folds to k.
      {"dotted I", {"i"}, true, "İıIi", {{"i", 0, 1}, {"i", 2, 3}, {"i", 3, 4}}},
      {"Kelvin sign", {"K"}, true, "kK\u212A", {{"K", 0, 1}, {"K", 1, 2}, {"K", 2, 3}}},
      // Ⱥ (2 bytes) folds to ⱥ (3 bytes): positions refer to the text as given.
      {"fold changes the byte length", {"ⱥb", "ab"}, true, "ȺbȺBab",
       {{"ⱥb", 0, 2}, {"ⱥb", 2, 4}, {"ab", 4, 6}}},
      {"no full case folding", {"ss"}, true, "ß", {}},
      // Each invalid byte is one position (U+FFFD).
      {"invalid byte shifts positions", {"b"}, false, "a\xFF" "b", {{"b", 2, 3}}},
      {"truncated sequence is one position per byte", {"b"}, false, "a\xE4\xB8" "b",
       {{"b", 3, 4}}},
      {"U+FFFD matches invalid bytes and itself", {"\uFFFD"}, false, "a\xFF" "b\uFFFD\xC0",
       {{"\uFFFD", 1, 2}, {"\uFFFD", 3, 4}, {"\uFFFD", 4, 5}}},
      {"word with an invalid byte", {"x\xFEy"}, false, "x\xFFy x\uFFFDy",
       {{"x\xFEy", 0, 3}, {"x\xFEy", 4, 7}}},
      {"invalid bytes, case-insensitive", {"AB"}, true, "\x80" "ab\xF5" "AB",
       {{"AB", 1, 3}, {"AB", 4, 6}}},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Find(*Build(c.words, c.ci), c.text), c.want);
  }
}

// Invalid sequences of every kind, at every offset around the 32-byte blocks
// of the validity check, after ASCII and after Chinese text: U+FFFD must be
// reported once per invalid byte and never for a valid sequence.
TEST(AutomatonTest, InvalidBytesAtEveryOffset) {
  struct Seq {
    const char* bytes;
    int invalid;  // invalid bytes, each one U+FFFD; 0: one valid code point
  };
  static const Seq seqs[] = {
      {"\x80", 1},         {"\xBF\x80", 2},         {"\xC0\x80", 2},     {"\xC1\xBF", 2},
      {"\xE0\x80\x80", 3}, {"\xED\xA0\x80", 3},     {"\xF0\x80\x80\x80", 4},
      {"\xF4\x90\x80\x80", 4}, {"\xF5\x80", 2},     {"\xFF", 1},         {"\xE4\xB8", 2},
      {"\xF0\x9F\x98", 3}, {"\xC3", 1},             {"\xE0\xA0\x80", 0}, {"\xED\x9F\xBF", 0},
      {"\xF0\x90\x80\x80", 0}, {"\xF4\x8F\xBF\xBF", 0}, {"\xC2\x80", 0},
  };
  auto a = Build({"\uFFFD"}, false);
  for (const char* pad : {"a", "中"}) {
    for (const Seq& s : seqs) {
      for (int offset = 0; offset < 70; ++offset) {
        std::string text;
        for (int i = 0; i < offset; ++i) text += pad;
        text += s.bytes;
        for (const std::string& tail : {std::string(), std::string(40, 'z')}) {
          SCOPED_TRACE(::testing::Message() << "pad " << pad << " seq " << base::Quote(s.bytes)
                                            << " offset " << offset << " tail " << tail.size());
          std::vector<Found> want;
          for (int i = 0; i < s.invalid; ++i) want.emplace_back("\uFFFD", offset + i, offset + i + 1);
          EXPECT_EQ(Find(*a, text + tail), want);
        }
      }
    }
  }
}

TEST(AutomatonTest, SizeAndLevelsFromEntries) {
  const std::vector<Entry> entries = {{"a,b", {"High"}, {"r1"}}, {"c", {}, {}}};
  auto a = BuildFromEntries(entries, Options{});
  EXPECT_EQ(a->Size(), 3);
  EXPECT_THAT(a->Levels(), ElementsAre("High"));
  MatchList found = a->FindAll("cab");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].Word(), "c");
  EXPECT_THAT(found[0].Levels(), IsEmpty());
  EXPECT_THAT(found[1].Levels(), ElementsAre("High"));
  EXPECT_THAT(found[1].Remarks(), ElementsAre("r1"));
}

TEST(AutomatonTest, LevelsSortedBytewiseOnceEach) {
  Builder b = NewBuilder(false);
  b.Add("w1", {"Medium", "High"}, {});
  b.Add("w2", {"Low", "low", " 高 "}, {});
  b.Add("w3", {"High", "", "  "}, {});
  EXPECT_THAT(b.Build()->Levels(), ElementsAre("High", "Low", "Medium", "low", "高"));
}

TEST(AutomatonTest, WordAddedAgainCountsOnceAndLastAddWins) {
  for (bool ci : {false, true}) {
    SCOPED_TRACE(ci);
    Builder b = NewBuilder(ci);
    b.Add("Spam", {"Low"}, {"first"});
    b.Add("eggs", {"Medium"}, {});
    b.Add(ci ? "SPAM" : "Spam", {" High "}, {" second ", ""});
    auto a = b.Build();
    EXPECT_EQ(a->Size(), 2);
    EXPECT_THAT(a->Levels(), ElementsAre("High", "Medium"));
    MatchList found = a->FindAll("Spam");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Word(), ci ? "SPAM" : "Spam");
    EXPECT_THAT(found[0].Levels(), ElementsAre("High"));
    EXPECT_THAT(found[0].Remarks(), ElementsAre("second"));
  }
}

TEST(AutomatonTest, CaseVariantsAreDistinctWordsWhenCaseSensitive) {
  auto a = Build({"Spam", "spam"}, false);
  EXPECT_EQ(a->Size(), 2);
  EXPECT_EQ(Find(*a, "spam Spam"), (std::vector<Found>{{"spam", 0, 4}, {"Spam", 5, 9}}));
}

TEST(AutomatonTest, EmptyAutomaton) {
  for (bool ci : {false, true}) {
    Builder b = NewBuilder(ci);
    b.Add("", {"High"}, {});  // an empty word is ignored
    auto a = b.Build();
    EXPECT_EQ(a->Size(), 0);
    EXPECT_THAT(a->Levels(), IsEmpty());
    EXPECT_TRUE(a->FindAll("anything 赌博 \xFF").empty());
    EXPECT_TRUE(a->FindAll("").empty());
  }
  auto fromEntries = BuildFromEntries({}, Options{true, "Low"});
  EXPECT_EQ(fromEntries->Size(), 0);
  EXPECT_THAT(fromEntries->Levels(), IsEmpty());
}

TEST(AutomatonTest, MatchesKeepTheirAutomatonAlive) {
  std::shared_ptr<const Automaton> a = Build({"赌博"}, false);
  std::weak_ptr<const Automaton> weak = a;
  MatchList found = a->FindAll("我爱赌博");
  MatchList none = a->FindAll("nothing");
  a.reset();  // as when the store publishes a newer automaton
  ASSERT_FALSE(weak.expired());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Word(), "赌博");
  found = MatchList();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(none.empty());
}

TEST(AutomatonTest, BuilderIsEmptyAfterBuild) {
  Builder b = NewBuilder(false);
  b.Add("x", {"High"}, {});
  auto first = b.Build();
  b.Add("y", {}, {});
  auto second = b.Build();
  EXPECT_EQ(first->Size(), 1);
  EXPECT_EQ(second->Size(), 1);
  EXPECT_EQ(Find(*second, "xy"), (std::vector<Found>{{"y", 1, 2}}));
  EXPECT_EQ(Find(*first, "xy"), (std::vector<Found>{{"x", 0, 1}}));
}

// Long texts go through the prefilter and, case-insensitively or with
// invalid bytes, through the chunked conversion: words that straddle a chunk
// border or sit at the very end must still be found once each.
TEST(AutomatonTest, LongTextsAcrossChunks) {
  const std::string filler = "天地玄黄宇宙洪荒";  // 8 code points, 24 bytes
  for (bool ci : {false, true}) {
    for (const char* bad : {"", "\xFF"}) {
      SCOPED_TRACE(::testing::Message() << "ci " << ci << " bad " << base::Quote(bad));
      auto a = Build({"赌博网站", "Bet365赌博"}, ci);
      std::string text;
      std::vector<Found> want;
      int64_t pos = 0;
      for (int i = 0; i < 3000; ++i) {
        text += filler;
        text += bad;
        pos += 8 + (*bad ? 1 : 0);
        if (i % 7 == 3) {
          text += ci ? "BET365赌博网站" : "Bet365赌博网站";
          want.emplace_back("Bet365赌博", pos, pos + 8);
          want.emplace_back("赌博网站", pos + 6, pos + 10);
          pos += 10;
        }
      }
      text += "赌博网站";
      want.emplace_back("赌博网站", pos, pos + 4);
      EXPECT_EQ(Find(*a, text), want);
    }
  }
}

// A long partial match that the search follows to its end (deeper than a
// prefilter run goes) and that ends in the last bytes of a chunk: a word
// starting right after it and reaching into the next chunk must be found
// (found by the differential fuzz target). Texts are searched in chunks of
// 16 KiB when matching ignores case or the text holds invalid bytes.
TEST(AutomatonTest, WordAfterALongPartialMatchAtAChunkEnd) {
  constexpr int64_t kChunk = 16 * 1024;
  auto csWithBadByte = Build({std::string(40, 'a'), "bcdefghi"}, false);
  auto ci = Build({std::string(40, 'a'), "bcdefghi"}, true);
  for (int64_t end = kChunk - 12; end <= kChunk + 2; ++end) {
    SCOPED_TRACE(::testing::Message() << "partial match ends at " << end);
    // The partial match (35 "a" and an "x") ends `end` bytes into the
    // search form, two bytes later with the invalid byte in front.
    std::string text = std::string(size_t(end - 36), '.') + std::string(35, 'a') + "x" +
                       "bcdefghi" + std::string(20, '.');
    EXPECT_EQ(Find(*ci, text), (std::vector<Found>{{"bcdefghi", end, end + 8}}));
    text[0] = '\xFF';
    EXPECT_EQ(Find(*csWithBadByte, text), (std::vector<Found>{{"bcdefghi", end, end + 8}}));
  }
}

}  // namespace
}  // namespace valdorn::matcher
