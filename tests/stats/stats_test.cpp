// Collector: what RecordCheck counts, how Snapshot sorts and cuts, what
// Reset, Dump and Restore leave behind, and the statistics endpoint's JSON.
#include "stats/stats.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace valdorn::stats {
namespace {

using Words = std::vector<std::string>;

// Gives each word the stated count through RecordCheck.
void Count(Collector& c, const std::vector<std::pair<std::string, int>>& counts) {
  // Each word gets n separate one-word checks, so each call adds one check request, one hit and
  // one match.
  for (const auto& [word, n] : counts) {
    for (int i = 0; i < n; ++i) c.RecordCheck(Words{word});
  }
}

TEST(Collector, RecordCheckCounts) {
  const struct {
    const char* name;
    std::vector<Words> checks;
    // The State fields in order are check requests, hit requests, total matches, reload count and
    // per-word counts. For example, {"a","a","b","a"} is one check that hits, with 4 matches: a 3,
    // b 1.
    State want;
  } cases[] = {
      {"no match touches checkRequests only", {{}}, {1, 0, 0, 0, {}}},
      {"repeated word counts every occurrence",
       {{"a", "a", "b", "a"}},
       {1, 1, 4, 0, {{"a", 3}, {"b", 1}}}},
      {"overlapping matches of two words", {{"ab", "b"}}, {1, 1, 2, 0, {{"ab", 1}, {"b", 1}}}},
      {"several checks add up", {{"x"}, {}, {"x", "y"}, {}}, {4, 2, 3, 0, {{"x", 2}, {"y", 1}}}},
      {"empty, Chinese and odd bytes are words like any other",
       {{"", "大雷", "\xff"}, {"大雷"}},
       {2, 2, 4, 0, {{"", 1}, {"大雷", 2}, {"\xff", 1}}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Collector c;
    // Each element is one RecordCheck call. An empty Words counts as a check but not a hit.
    for (const Words& w : tc.checks) c.RecordCheck(w);
    EXPECT_EQ(c.Dump(), tc.want);
  }
}

TEST(Collector, RecordCheckOverloadsAgree) {
  Collector c;
  // "p" and "q" get 2 each across the two overloads. The empty call adds a check but no hit,
  // giving 3 checks, 2 hits and 4 matches.
  const std::vector<std::string_view> views = {"p", "q", "p"};
  c.RecordCheck(views);
  c.RecordCheck({"q"});
  c.RecordCheck({});
  c.RecordReload();
  c.RecordReload();
  EXPECT_EQ(c.Dump(), (State{3, 2, 4, 2, {{"p", 2}, {"q", 2}}}));
}

TEST(Collector, SnapshotSortsAndCuts) {
  // Sorted by count descending, with ties by word ascending, so "a" (5) comes before "c" (5).
  const std::vector<WordCount> all = {{"b", 7}, {"a", 5}, {"c", 5}, {"d", 1}};
  const struct {
    int64_t top;
    size_t keep;
  } cases[] = {{0, 4}, {-1, 4}, {-100, 4}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {10, 4}};
  Collector c;
  // Recorded in a different order from `all`. The 5+1+5+7 = 18 one-word checks give 18 checks,
  // hits and matches.
  Count(c, {{"a", 5}, {"d", 1}, {"c", 5}, {"b", 7}});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.top);
    const Snapshot s = c.Snapshot(tc.top);
    // DistinctWords counts every word even when TopWords is cut.
    EXPECT_EQ(s.DistinctWords, 4);
    ASSERT_TRUE(s.TopWords.has_value());
    EXPECT_EQ(*s.TopWords, std::vector<WordCount>(all.begin(), all.begin() + tc.keep));
    EXPECT_EQ(s.CheckRequests, 18);
    EXPECT_EQ(s.HitRequests, 18);
    EXPECT_EQ(s.TotalMatches, 18);
  }
}

TEST(Collector, EqualCountsOrderByUnsignedBytes) {
  Collector c;
  // 'z' (0x7a) sorts before "é" (0xc3 0xa9) and "大" (0xe5 ...) only if
  // bytes compare unsigned; "Abc" before "abc" by case.
  Count(c, {{"大雷", 1}, {"abc", 1}, {"z", 1}, {"é", 1}, {"Abc", 1}});
  const Snapshot s = c.Snapshot(0);
  ASSERT_TRUE(s.TopWords.has_value());
  EXPECT_EQ(*s.TopWords,
            (std::vector<WordCount>{{"Abc", 1}, {"abc", 1}, {"z", 1}, {"é", 1}, {"大雷", 1}}));
}

TEST(Collector, SnapshotWithoutWordsHasNoTopList) {
  for (int64_t top : {0, 5, -1}) {
    Collector c;
    c.RecordCheck({});
    const Snapshot s = c.Snapshot(top);
    EXPECT_EQ(s.DistinctWords, 0);
    // With no words, TopWords is empty (nullopt), not an empty list, for any top. This is what the
    // JSON writes as null.
    EXPECT_FALSE(s.TopWords.has_value());
    EXPECT_EQ(s.CheckRequests, 1);
  }
}

TEST(Collector, ResetClearsCountersAndWords) {
  Collector c;
  Count(c, {{"a", 2}, {"b", 1}});
  c.RecordReload();
  c.Reset();
  // Reset also clears the reload count.
  EXPECT_EQ(c.Dump(), State{});
  EXPECT_EQ(c.Snapshot(0), Snapshot{});
  // Words counted after a reset start again from zero.
  c.RecordCheck({"a"});
  EXPECT_EQ(c.Dump(), (State{1, 1, 1, 0, {{"a", 1}}}));
}

TEST(Collector, RestoreReplacesAndTakesCountsAsTheyAre) {
  Collector c;
  Count(c, {{"old", 3}});
  c.RecordReload();
  // Negative and zero counts are kept as given, and the counters need not agree with the word
  // sums: 3 matches against words summing to 7.
  const State restored{10, 4, 3, 0, {{"neg", -2}, {"zero", 0}, {"w", 9}}};
  c.Restore(restored);
  EXPECT_EQ(c.Dump(), restored);

  const Snapshot s = c.Snapshot(0);
  EXPECT_EQ(s.DistinctWords, 3);
  ASSERT_TRUE(s.TopWords.has_value());
  EXPECT_EQ(*s.TopWords, (std::vector<WordCount>{{"w", 9}, {"zero", 0}, {"neg", -2}}));

  // Recording goes on from the restored counts.
  c.RecordCheck({"neg", "new"});
  // "neg" goes from -2 to -1 and "new" to 1. Checks go 10 to 11, hits 4 to 5 and matches 3 to 5.
  // The earlier reload is gone, replaced by the restored 0.
  EXPECT_EQ(c.Dump(), (State{11, 5, 5, 0, {{"neg", -1}, {"new", 1}, {"w", 9}, {"zero", 0}}}));

  // An empty state empties the collector.
  c.Restore(State{});
  EXPECT_EQ(c.Dump(), State{});
}

TEST(Collector, ManyWordsAllCounted) {
  // Enough words to fill the trie's root and push entries several levels down.
  Collector c;
  constexpr int kWords = 20000;
  // Round r records only words with i divisible by r. So w6 gets 3 counts, w4 gets 2 and w1 gets
  // 1.
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < kWords; ++i) {
      if (i % round == 0) c.RecordCheck(Words{"w" + std::to_string(i)});
    }
  }
  const State s = c.Dump();
  ASSERT_EQ(s.WordHits.size(), size_t(kWords));
  for (int i = 0; i < kWords; ++i) {
    const int64_t want = 1 + (i % 2 == 0) + (i % 3 == 0);
    ASSERT_EQ(s.WordHits.at("w" + std::to_string(i)), want) << i;
  }
  // Snapshot(5) cuts the list, but DistinctWords still reports all 20000.
  EXPECT_EQ(c.Snapshot(5).DistinctWords, kWords);
}

TEST(SnapshotJson, MembersInOrderAndNullTopList) {
  const struct {
    Snapshot s;
    const char* want;
  } cases[] = {
      {{3, 0, 0, 1, 0, std::nullopt},
       R"({"check_requests":3,"hit_requests":0,"total_matches":0,"reload_count":1,)"
       R"("distinct_words":0,"top_words":null})"},
      {{5, 4, 9, 0, 7, std::vector<WordCount>{{"大雷", 6}, {"<a&b>", -1}}},
       R"({"check_requests":5,"hit_requests":4,"total_matches":9,"reload_count":0,)"
       R"("distinct_words":7,"top_words":[{"word":"大雷","count":6},)"
       R"({"word":"\u003ca\u0026b\u003e","count":-1}]})"},
  };
  for (const auto& tc : cases) {
    base::JsonWriter w;
    WriteSnapshotJson(w, tc.s);
    EXPECT_EQ(w.str(), tc.want);
  }
}

}  // namespace
}  // namespace valdorn::stats
