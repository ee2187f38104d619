// Statistics collector benchmarks: RecordCheck on hot words and on first
// hits from two threads, Snapshot and Dump of 100k words, the file encoding,
// and for comparison a reader-writer-locked hash map doing the hot path.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "stats/persist.h"
#include "stats/stats.h"

namespace {

using valdorn::stats::Collector;

std::vector<std::string> MakeWords(int n, const std::string& prefix) {
  std::vector<std::string> words;
  words.reserve(size_t(n));
  for (int i = 0; i < n; ++i) words.push_back(prefix + std::to_string(i));
  return words;
}

// One collector shared by the benchmark's threads, filled with `distinct`
// words before thread 0 starts timing.
Collector* g_collector = nullptr;

void SetUpCollector(const benchmark::State& state, int distinct) {
  if (state.thread_index() != 0) return;
  delete g_collector;
  g_collector = new Collector;
  for (const auto& w : MakeWords(distinct, "word")) g_collector->RecordCheck({w});
}

// A check with three matches of words already counted (state.range(0)
// distinct words in the table).
void BM_RecordCheckHot(benchmark::State& state) {
  const int distinct = int(state.range(0));
  SetUpCollector(state, distinct);
  const auto all = MakeWords(distinct, "word");
  std::vector<std::string_view> hot;
  for (int i = 0; i < 64; ++i)
    hot.push_back(all[size_t((i * 7919 + state.thread_index()) % distinct)]);
  size_t i = 0;
  for (auto _ : state) {
    const std::string_view check[3] = {hot[i % 64], hot[(i + 1) % 64], hot[(i + 2) % 64]};
    g_collector->RecordCheck(check);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordCheckHot)->Arg(64)->Arg(100000)->Threads(1)->Threads(2)->UseRealTime();

// A check without matches: one atomic add.
void BM_RecordCheckNoMatch(benchmark::State& state) {
  SetUpCollector(state, 0);
  for (auto _ : state) g_collector->RecordCheck({});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordCheckNoMatch)->Threads(1)->Threads(2)->UseRealTime();

// The first-hit path: every check matches a word never seen before (one
// insertion with its allocation), words precomputed per thread.
constexpr int kFirstHits = 200000;
void BM_RecordCheckFirstHit(benchmark::State& state) {
  SetUpCollector(state, 0);
  const auto words = MakeWords(kFirstHits, "t" + std::to_string(state.thread_index()) + "-");
  size_t i = 0;
  for (auto _ : state) {
    const std::string_view check[1] = {words[i++]};
    g_collector->RecordCheck(check);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordCheckFirstHit)->Threads(1)->Threads(2)->Iterations(kFirstHits)->UseRealTime();

// The same hot path through a reader-writer-locked std::unordered_map of
// atomic counters: the obvious alternative design, for comparison.
struct LockedMap {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::unique_ptr<std::atomic<int64_t>>> hits;
  std::atomic<int64_t> checks{0};

  void Record(std::span<const std::string_view> words) {
    checks.fetch_add(1);
    std::shared_lock lock(mu);
    for (std::string_view w : words) hits.find(std::string(w))->second->fetch_add(1);
  }
};
LockedMap* g_locked = nullptr;

void BM_LockedMapHot(benchmark::State& state) {
  const int distinct = int(state.range(0));
  const auto all = MakeWords(distinct, "word");
  if (state.thread_index() == 0) {
    delete g_locked;
    g_locked = new LockedMap;
    for (const auto& w : all) g_locked->hits.emplace(w, std::make_unique<std::atomic<int64_t>>(1));
  }
  std::vector<std::string_view> hot;
  for (int i = 0; i < 64; ++i)
    hot.push_back(all[size_t((i * 7919 + state.thread_index()) % distinct)]);
  size_t i = 0;
  for (auto _ : state) {
    const std::string_view check[3] = {hot[i % 64], hot[(i + 1) % 64], hot[(i + 2) % 64]};
    g_locked->Record(check);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockedMapHot)->Arg(64)->Arg(100000)->Threads(1)->Threads(2)->UseRealTime();

// The statistics endpoint on a table of 100k words (sort of all of them).
void BM_Snapshot100k(benchmark::State& state) {
  Collector c;
  const auto words = MakeWords(100000, "word");
  for (size_t i = 0; i < words.size(); ++i) {
    for (size_t k = 0; k <= i % 5; ++k) c.RecordCheck({words[i]});
  }
  for (auto _ : state) benchmark::DoNotOptimize(c.Snapshot(20));
}
BENCHMARK(BM_Snapshot100k)->Unit(benchmark::kMillisecond);

// A flush's in-memory part on 100k words: Dump, then the file's bytes.
void BM_DumpAndEncode100k(benchmark::State& state) {
  Collector c;
  for (const auto& w : MakeWords(100000, "word")) c.RecordCheck({w});
  for (auto _ : state) benchmark::DoNotOptimize(valdorn::stats::EncodeState(c.Dump()));
}
BENCHMARK(BM_DumpAndEncode100k)->Unit(benchmark::kMillisecond);

void BM_Dump100k(benchmark::State& state) {
  Collector c;
  for (const auto& w : MakeWords(100000, "word")) c.RecordCheck({w});
  for (auto _ : state) benchmark::DoNotOptimize(c.Dump());
}
BENCHMARK(BM_Dump100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
