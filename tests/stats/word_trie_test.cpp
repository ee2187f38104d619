// WordTrie paths that real hashes almost never reach: words whose 64-bit
// hashes are equal (the chain), and hashes that agree on all but their top
// bits (a split at every level down to the last one).
#include "stats/word_trie.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace valdorn::stats::internal {
namespace {

std::map<std::string, int64_t> Contents(const WordTrie& t) {
  std::map<std::string, int64_t> out;
  t.ForEach([&](std::string_view w, int64_t n) { EXPECT_TRUE(out.emplace(w, n).second) << w; });
  return out;
}

TEST(WordTrie, CraftedHashes) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, uint64_t>> words;
  } cases[] = {
      {"equal hashes chain in one slot", {{"a", 7}, {"b", 7}, {"c", 7}}},
      {"hashes differing only in the top bit split to the bottom",
       {{"lo", 0x0123456789abcdefULL}, {"hi", 0x8123456789abcdefULL}}},
      {"mixed: chain pushed down by a split, then grown",
       {{"x", 0x10}, {"y", 0x10}, {"z", 0x1010}, {"w", 0x10}, {"v", 0xf000000000000010ULL}}},
      {"same root slot, different second level", {{"p", 0x1000}, {"q", 0x2000}, {"r", 0x3000}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WordTrie t;
    std::map<std::string, int64_t> want;
    for (const auto& [w, h] : tc.words) {
      EXPECT_EQ(t.Find(w, h), nullptr) << w;
      WordTrie::Entry* e = t.FindOrInsert(w, h);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->word(), w);
      e->count.fetch_add(int64_t(w[0]));
      want[w] = w[0];
    }
    // Every word is still found at its first address, and only once.
    for (const auto& [w, h] : tc.words) {
      WordTrie::Entry* e = t.Find(w, h);
      ASSERT_NE(e, nullptr) << w;
      EXPECT_EQ(e, t.FindOrInsert(w, h)) << w;
      EXPECT_EQ(e->count.load(), int64_t(w[0]));
    }
    EXPECT_EQ(Contents(t), want);
    EXPECT_EQ(t.Size(), want.size());
  }
}

TEST(WordTrie, LookupNeedsWordAndHash) {
  WordTrie t;
  t.FindOrInsert("abc", WordTrie::Hash("abc"))->count.store(1);
  EXPECT_EQ(t.Find("abd", WordTrie::Hash("abc")), nullptr);  // same slot, other word
  EXPECT_EQ(t.Find("ab", WordTrie::Hash("abc")), nullptr);   // a prefix is another word
  EXPECT_NE(t.Find("abc", WordTrie::Hash("abc")), nullptr);
}

TEST(WordTrie, LiveCountFollowsConstructionAndDestruction) {
  const int64_t before = WordTrie::LiveForTest();
  {
    WordTrie a, b;
    a.FindOrInsert("x", 1);
    EXPECT_EQ(WordTrie::LiveForTest(), before + 2);
  }
  EXPECT_EQ(WordTrie::LiveForTest(), before);
}

}  // namespace
}  // namespace valdorn::stats::internal
