// Collector under many threads: first hits of one word racing, recorders
// racing walkers, and recorders racing resets and restores (the memory of a
// replaced word table must never be touched after it is freed — run these
// under AddressSanitizer and ThreadSanitizer — and must really be freed).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "stats/stats.h"

namespace valdorn::stats {
namespace {

bool Sorted(const Snapshot& s) {
  if (!s.TopWords) return s.DistinctWords == 0;
  return std::is_sorted(s.TopWords->begin(), s.TopWords->end(),
                        [](const WordCount& a, const WordCount& b) {
                          return a.Count != b.Count ? a.Count > b.Count : a.Word < b.Word;
                        });
}

TEST(CollectorConcurrency, FirstHitsOfOneNewWordAreAllCounted) {
  constexpr int kThreads = 8, kRounds = 200, kPerThread = 3;
  Collector c;
  std::barrier sync(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string word = "new-" + std::to_string(r);
        const std::vector<std::string> words(kPerThread, word);
        sync.arrive_and_wait();  // everyone meets the new word at once
        c.RecordCheck(words);
      }
    });
  }
  threads.clear();
  const State s = c.Dump();
  EXPECT_EQ(s.CheckRequests, kThreads * kRounds);
  EXPECT_EQ(s.TotalMatches, kThreads * kRounds * kPerThread);
  ASSERT_EQ(s.WordHits.size(), size_t(kRounds));
  for (const auto& [word, n] : s.WordHits) EXPECT_EQ(n, kThreads * kPerThread) << word;
}

TEST(CollectorConcurrency, RecordersAndWalkersAgreeExactly) {
  constexpr int kRecorders = 6, kChecks = 20000, kHot = 16, kShared = 2000;
  Collector c;
  std::atomic<int> running{kRecorders};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kRecorders; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChecks; ++i) {
        // A hot word every time; a word shared by all threads (first hits
        // race) every 10th check; a word of this thread's own every 20th.
        std::vector<std::string> words{"hot" + std::to_string(i % kHot)};
        if (i % 10 == 0) words.push_back("shared" + std::to_string((i / 10) % kShared));
        if (i % 20 == 0) words.push_back("own" + std::to_string(t) + "-" + std::to_string(i));
        c.RecordCheck(words);
        if (i % 7 == 0) c.RecordCheck({});
      }
      running.fetch_sub(1);
    });
  }
  // Walkers: without resets, words never disappear and counts never drop.
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      int64_t lastDistinct = 0;
      State last;
      for (int i = 0; i < 100000 && running.load() > 0; ++i) {
        if (w == 0) {
          const Snapshot s = c.Snapshot(10);
          ASSERT_GE(s.DistinctWords, lastDistinct);
          ASSERT_TRUE(Sorted(s));
          lastDistinct = s.DistinctWords;
        } else {
          State d = c.Dump();
          for (const auto& [word, n] : last.WordHits) {
            auto it = d.WordHits.find(word);
            ASSERT_TRUE(it != d.WordHits.end()) << word;
            ASSERT_GE(it->second, n) << word;
          }
          last = std::move(d);
        }
      }
    });
  }
  threads.clear();

  const State s = c.Dump();
  const int64_t own = kChecks / 20;
  EXPECT_EQ(s.WordHits.size(), size_t(kHot + kShared + kRecorders * own));
  for (int h = 0; h < kHot; ++h) {
    EXPECT_EQ(s.WordHits.at("hot" + std::to_string(h)), kRecorders * kChecks / kHot);
  }
  for (int i = 0; i < kShared; ++i)
    EXPECT_EQ(s.WordHits.at("shared" + std::to_string(i)), kRecorders);
  int64_t sum = 0;
  for (const auto& [word, n] : s.WordHits) sum += n;
  EXPECT_EQ(s.TotalMatches, sum);
  const int64_t empties = (kChecks + 6) / 7;
  EXPECT_EQ(s.CheckRequests, kRecorders * (kChecks + empties));
  EXPECT_EQ(s.HitRequests, kRecorders * kChecks);
}

TEST(CollectorConcurrency, ResetsAndRestoresRaceRecordersAndFreeOldTables) {
  constexpr int kRecorders = 4, kChecks = 30000, kCycles = 300;
  const int64_t baseline = internal::WordTrie::LiveForTest();
  Collector c;
  State restored;
  for (int i = 0; i < 500; ++i) restored.WordHits["restored" + std::to_string(i)] = i;

  std::atomic<int> running{kRecorders};
  std::atomic<int64_t> maxLive{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kRecorders; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChecks; ++i) {
        c.RecordCheck({"hot", "restored" + std::to_string(i % 500),
                       "new" + std::to_string(t) + "-" + std::to_string(i % 3000)});
      }
      running.fetch_sub(1);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kCycles && running.load() > 0; ++i) {
      if (i % 2 == 0) {
        c.Reset();
      } else {
        c.Restore(restored);
      }
      maxLive.store(std::max(maxLive.load(), internal::WordTrie::LiveForTest() - baseline));
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 100000 && running.load() > 0; ++i) {
      const Snapshot s = c.Snapshot(5);
      ASSERT_TRUE(Sorted(s));
      ASSERT_LE(s.TopWords ? int64_t(s.TopWords->size()) : 0, s.DistinctWords);
      (void)c.Dump();
    }
  });
  threads.clear();

  // Replaced tables are freed: at most the live one plus one per thread
  // that could still have been reading a replaced one.
  EXPECT_LE(maxLive.load(), 1 + kRecorders + 2);
  c.Reset();  // nothing reads now, so every retired table goes
  EXPECT_EQ(internal::WordTrie::LiveForTest(), baseline + 1);

  // And the collector still counts exactly afterwards.
  c.RecordCheck({"hot", "x", "hot"});
  EXPECT_EQ(c.Dump(), (State{1, 1, 3, 0, {{"hot", 2}, {"x", 1}}}));
}

TEST(CollectorConcurrency, SoakWithPeriodicResetsStaysBounded) {
  // Every cycle fills the table with fresh words, then resets it; the
  // number of live tables (and with them their words) must not grow.
  const int64_t baseline = internal::WordTrie::LiveForTest();
  Collector c;
  std::atomic<bool> stop{false};
  std::jthread recorder([&] {
    for (int i = 0; i < 2000000 && !stop.load(); ++i) c.RecordCheck({"soak" + std::to_string(i)});
  });
  int64_t maxLive = 0;
  for (int cycle = 0; cycle < 200; ++cycle) {
    for (int i = 0; i < 200; ++i) c.RecordCheck({"main" + std::to_string(cycle * 200 + i)});
    c.Reset();
    maxLive = std::max(maxLive, internal::WordTrie::LiveForTest() - baseline);
  }
  stop.store(true);
  recorder.join();
  EXPECT_LE(maxLive, 2);  // the live table, plus the one the recorder may be in
  c.Reset();
  EXPECT_EQ(internal::WordTrie::LiveForTest(), baseline + 1);
}

}  // namespace
}  // namespace valdorn::stats
