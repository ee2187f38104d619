// Word store under load: check latency while edits publish, and the cost of
// one edit on a large list.
//
//   build/store_bench [WORDS]     (default 100000 synthetic Chinese words)
//
// Prints, for Current() + FindAll on a 4 KiB text from 2 threads, the p50
// and p99 latency without edits and with a third thread editing the store
// continuously, then the latency of AddEntry / DeleteEntry (validate, save,
// rebuild, publish) on the full list.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "store/store.h"

namespace {

using namespace valdorn;
using Clock = std::chrono::steady_clock;

// Draws a length in [minLen, maxLen], then that many code points from an inclusive range of 3001
// values starting at U+4E00, each appended as three UTF-8 bytes.
std::string randomWord(std::mt19937& rng, int minLen, int maxLen) {
  std::uniform_int_distribution<int> len(minLen, maxLen);
  std::uniform_int_distribution<int> cp(0x4E00, 0x4E00 + 3000);  // common ideographs
  std::string w;
  for (int i = len(rng); i > 0; --i) base::AppendRune(w, char32_t(cp(rng)));
  return w;
}

struct Percentiles {
  double p50us, p99us;
  size_t samples;
};

// Both threads run until one shared deadline and time Current() together with FindAll, so fetching
// the snapshot counts as part of each check. Each thread writes only its own vector, and the
// vectors are merged after the joins. With 1000 samples, p50 is all[500] and p99 is all[990].
Percentiles measureChecks(store::Store& s, const std::string& text, std::chrono::seconds duration) {
  std::vector<std::vector<double>> perThread(2);
  std::vector<std::thread> threads;
  const auto until = Clock::now() + duration;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      auto& out = perThread[size_t(t)];
      size_t sink = 0;
      while (Clock::now() < until) {
        auto t0 = Clock::now();
        auto a = s.Current();
        sink += a->FindAll(text).size();
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      if (sink == size_t(-1)) std::puts("");  // keep the work observable
    });
  }
  for (auto& th : threads) th.join();
  std::vector<double> all;
  for (auto& v : perThread) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return {all[all.size() / 2], all[all.size() * 99 / 100], all.size()};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::stoul(argv[1]) : 100000;
  std::mt19937 rng(42);
  std::vector<matcher::Entry> entries;
  std::unordered_set<std::string> seen;
  // Repeated draws are dropped by the set, so the list ends with exactly n distinct words.
  while (entries.size() < n) {
    std::string w = randomWord(rng, 2, 4);
    if (seen.insert(w).second) entries.push_back({w, {"High"}, {}});
  }
  // Each single-ideograph word adds 3 bytes. 4080 is 1360 × 3, so the loop stops at exactly 4080
  // bytes.
  std::string text;
  while (text.size() < 4096 - 16) text += randomWord(rng, 1, 1);

  const auto dir = std::filesystem::temp_directory_path() / "valdorn-store-bench";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "words.json").string();
  auto s = store::Store::New(path, entries, matcher::Options{});
  if (!s->AddEntry({"预热", {}, {}})) return 1;  // writes the file once

  const Percentiles quiet = measureChecks(*s, text, std::chrono::seconds(3));

  std::atomic<bool> stop{false};
  std::atomic<int> edits{0};
  // Each round adds a fresh word and deletes it again, so the list returns to the same size
  // between rounds, and `edits` counts both calls. A failed edit aborts the run. `stop` is set
  // only after the busy measurement, so edits cover its whole window.
  std::thread editor([&] {
    for (int i = 0; !stop.load(); ++i) {
      const std::string w = "编辑词" + std::to_string(i);
      if (!s->AddEntry({w, {"Low"}, {}}) || !s->DeleteEntry(w)) std::abort();
      edits += 2;
    }
  });
  const Percentiles busy = measureChecks(*s, text, std::chrono::seconds(5));
  stop = true;
  editor.join();

  std::vector<double> editMs;
  // Only the add is timed. The untimed delete after it means every timed add starts from the same
  // list.
  for (int i = 0; i < 10; ++i) {
    const std::string w = "测量词" + std::to_string(i);
    auto t0 = Clock::now();
    if (!s->AddEntry({w, {"Low"}, {}})) return 1;
    editMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!s->DeleteEntry(w)) return 1;
  }
  // After sorting the ten times, the median reported is editMs[5], the upper of the two middle
  // values, and the maximum is the last element.
  std::sort(editMs.begin(), editMs.end());

  std::printf("words=%zu text_bytes=%zu automaton_size=%lld\n", n, text.size(),
              (long long)s->Current()->Size());
  std::printf("check, no edits:      p50 %.1f us  p99 %.1f us  (%zu checks)\n", quiet.p50us,
              quiet.p99us, quiet.samples);
  std::printf("check, edits running: p50 %.1f us  p99 %.1f us  (%zu checks, %d edits)\n",
              busy.p50us, busy.p99us, busy.samples, edits.load());
  // Values above 1 mean that publishing edits raised the tail latency of checks.
  std::printf("p99 ratio (edits / none): %.2f\n", busy.p99us / quiet.p99us);
  std::printf("AddEntry on %zu entries: median %.0f ms, max %.0f ms\n", n, editMs[editMs.size() / 2],
              editMs.back());
  std::filesystem::remove_all(dir);
  return 0;
}
