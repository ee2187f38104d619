// Checks reading the published automaton while edits and reloads publish
// new ones: readers never block, never see a partial list, and never touch
// freed memory (run under the thread and address sanitizers in CI).
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/store.h"
#include "testing/temp_dir.h"

namespace valdorn::store {
namespace {

TEST(StoreConcurrency, ChecksWhileEditsPublish) {
  testing::TempDir dir;
  // The base word is always listed; every published list holds it plus
  // zero or one of the "w<n>" words, so a reader can check each snapshot.
  auto store = Store::New(dir.File("words.json"), {{"base", {"High"}, {}}}, Options{});
  std::atomic<bool> done{false};
  std::atomic<long> checks{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto a = store->Current();
        ASSERT_NE(a, nullptr);
        auto matches = a->FindAll("base w1 w2 w3 w4 w5 w6 w7 w8 w9");
        ASSERT_GE(matches.size(), 1u);
        ASSERT_LE(matches.size(), 2u);
        EXPECT_EQ(matches[0].Word(), "base");
        EXPECT_EQ(matches[0].Levels().front(), "High");
        checks.fetch_add(1);
      }
    });
  }
  for (int i = 1; i <= 60; ++i) {
    const std::string w = "w" + std::to_string(i % 10);
    ASSERT_TRUE(store->AddEntry({w, {}, {}}).has_value());
    if (i % 7 == 0) {
      ASSERT_TRUE(store->Reload().has_value());
    }
    ASSERT_TRUE(store->DeleteEntry(w).has_value());
    EXPECT_EQ(store->ListEntries().size(), 1u);
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_GT(checks.load(), 0);
}

TEST(StoreConcurrency, ConcurrentWritersAreSerialised) {
  testing::TempDir dir;
  auto store = Store::New(dir.File("words.json"), {}, Options{});
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        ASSERT_TRUE(store->AddEntry({"t" + std::to_string(t) + "_" + std::to_string(i), {}, {}}));
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(store->ListEntries().size(), 60u);
  EXPECT_EQ(store->Current()->Size(), 60);
  ASSERT_TRUE(store->Reload().has_value());
  EXPECT_EQ(store->Current()->Size(), 60) << "every edit reached the file";
}

}  // namespace
}  // namespace valdorn::store
