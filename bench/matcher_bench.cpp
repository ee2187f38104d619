// Micro-benchmarks of the matcher: building automata of 1k to 100k words and
// FindAll over request-sized and large texts, Chinese and English, both case
// modes, with invalid bytes, and the worst case for overlapping output.
//
// The data is synthetic and fixed-seed, so the program needs nothing but the
// repository. Set VALDORN_BENCH_DATA to the peer harness's data directory
// (e.g. /tmp/valdorn-bench-data) to add the same runs on its real word lists
// and texts.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "matcher/automaton.h"

namespace valdorn::matcher {
namespace {

// Chinese-like data: characters from a pool of 3000 ideographs, drawn for
// texts with a Zipf-like skew (a few characters are very common, as in real
// text) and uniformly for words (so most words are rare, as in a real list).
class Synthetic {
 public:
  explicit Synthetic(uint32_t seed) : rng_(seed) {}

  std::string Word() {
    std::uniform_int_distribution<int> length(2, 4), ch(0, kPool - 1);
    std::string w;
    for (int n = length(rng_); n > 0; --n) base::AppendRune(w, Ideograph(ch(rng_)));
    return w;
  }

  std::vector<std::string> Words(size_t n) {
    std::vector<std::string> words;
    for (size_t i = 0; i < n; ++i) words.push_back(Word());
    return words;
  }

  // About `bytes` of text: skewed ideographs, some ASCII punctuation and
  // spaces, and every 200 characters or so one of the words.
  std::string Text(size_t bytes, const std::vector<std::string>& words) {
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<size_t> pick(0, words.size() - 1);
    std::string t;
    while (t.size() < bytes) {
      const double r = u(rng_);
      if (r < 0.005) {
        t += words[pick(rng_)];
      } else if (r < 0.08) {
        t += r < 0.04 ? ' ' : ',';
      } else {
        // Zipf-like: index = pool^u - 1 favours small indexes.
        base::AppendRune(t, Ideograph(int(std::pow(double(kPool), u(rng_))) - 1));
      }
    }
    return t;
  }

 private:
  static constexpr int kPool = 3000;
  static char32_t Ideograph(int i) { return char32_t(0x4E00 + i); }
  std::mt19937 rng_;
};

std::shared_ptr<const Automaton> Build(const std::vector<std::string>& words, bool ci) {
  static const std::vector<std::string> levels[] = {{"High"}, {"Medium"}, {"Low"}};
  Builder b = NewBuilder(ci);
  for (size_t i = 0; i < words.size(); ++i) b.Add(words[i], levels[i % 3], {});
  return b.Build();
}

void Search(benchmark::State& state, const Automaton& a, const std::string& text) {
  size_t matches = 0;
  for (auto _ : state) {
    MatchList found = a.FindAll(text);
    matches = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["matches"] = double(matches);
}

void BM_Build(benchmark::State& state) {
  const std::vector<std::string> words = Synthetic(1).Words(size_t(state.range(0)));
  size_t memory = 0;
  for (auto _ : state) {
    auto a = Build(words, false);
    memory = a->MemoryBytes();
    benchmark::DoNotOptimize(a);
  }
  state.counters["bytes_per_word"] = double(memory) / double(words.size());
}
BENCHMARK(BM_Build)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Chinese text of the given size with a 10k-word list.
void BM_FindAllChinese(benchmark::State& state) {
  static const std::vector<std::string> words = Synthetic(2).Words(10000);
  static const auto a = Build(words, false);
  const std::string text = Synthetic(3).Text(size_t(state.range(0)), words);
  Search(state, *a, text);
}
BENCHMARK(BM_FindAllChinese)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

void BM_FindAllChinese100k(benchmark::State& state) {
  static const std::vector<std::string> words = Synthetic(4).Words(100000);
  static const auto a = Build(words, false);
  const std::string text = Synthetic(5).Text(size_t(state.range(0)), words);
  Search(state, *a, text);
}
BENCHMARK(BM_FindAllChinese100k)->Arg(4 << 10)->Arg(1 << 20);

// The same 4 KiB request case-insensitively (converted in chunks) and with
// invalid bytes (converted too).
void BM_FindAllChineseConverted(benchmark::State& state) {
  static const std::vector<std::string> words = Synthetic(2).Words(10000);
  const bool ci = state.range(0) != 0;
  const auto a = Build(words, ci);
  std::string text = Synthetic(3).Text(4 << 10, words);
  if (!ci) text[text.size() / 2] = '\xFF';
  Search(state, *a, text);
}
BENCHMARK(BM_FindAllChineseConverted)->ArgName("ci")->Arg(0)->Arg(1);

// English: letters only, so the automaton's byte classes are few and matches
// are dense; both case modes.
void BM_FindAllEnglish(benchmark::State& state) {
  std::mt19937 rng(6);
  std::uniform_int_distribution<int> letter(0, 25), length(3, 9);
  std::vector<std::string> words;
  for (int i = 0; i < 10000; ++i) {
    std::string w;
    for (int n = length(rng); n > 0; --n) w += char('a' + letter(rng));
    words.push_back(w);
  }
  const bool ci = state.range(0) != 0;
  const auto a = Build(words, ci);
  std::string text;
  std::uniform_int_distribution<int> wordLen(1, 8);
  while (text.size() < (4 << 10)) {
    for (int n = wordLen(rng); n > 0; --n) text += char((ci ? 'A' : 'a') + letter(rng));
    text += ' ';
  }
  Search(state, *a, text);
}
BENCHMARK(BM_FindAllEnglish)->ArgName("ci")->Arg(0)->Arg(1);

// The worst case for output: 哈 repeated, words 哈 × 1..64; 64 matches end
// at nearly every position.
void BM_FindAllAdversarial(benchmark::State& state) {
  std::vector<std::string> words;
  for (std::string w = "哈"; words.size() < 64; w += "哈") words.push_back(w);
  const auto a = Build(words, false);
  std::string text;
  for (int i = 0; i < state.range(0); ++i) text += "哈";
  Search(state, *a, text);
}
BENCHMARK(BM_FindAllAdversarial)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The peer harness's data, when VALDORN_BENCH_DATA names its directory.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void RegisterDataBenchmarks() {
  const char* dir = std::getenv("VALDORN_BENCH_DATA");
  if (dir == nullptr) return;
  struct Run {
    const char* words;
    const char* text;
    bool ci;
  };
  static const Run runs[] = {
      {"zh-10k", "zh-8m", false}, {"zh-100k", "zh-8m", false}, {"zh-10k", "zh-4k", false},
      {"en-10k", "en-8m", false}, {"en-10k-mixed", "en-8m", true}, {"adv-64", "adv-text", false},
  };
  for (const Run& r : runs) {
    const std::string base = std::string(dir) + "/";
    std::vector<std::string> words;
    std::istringstream lines(ReadFile(base + r.words + ".txt"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) words.push_back(line);
    }
    const std::string text = ReadFile(base + r.text + ".txt");
    if (words.empty() || text.empty()) continue;
    const std::string name = std::string("BM_Data/") + r.words + "/" + r.text + (r.ci ? "/ci" : "");
    benchmark::RegisterBenchmark(name.c_str(), [words, text, ci = r.ci](benchmark::State& s) {
      const auto a = Build(words, ci);
      Search(s, *a, text);
    });
  }
}

}  // namespace
}  // namespace valdorn::matcher

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  valdorn::matcher::RegisterDataBenchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
