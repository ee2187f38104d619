// The engine's runner for the shared peer benchmark: builds the automaton
// from a word list and times FindAll over a text, following the runner
// contract of the peer harness, so that our matcher is measured beside the
// peers in one run on the same data.
//
//   peer_runner WORDS TEXT MODE      (MODE: cs, or ci for case-insensitive)
//
// stdout: one line "project WORDS TEXT_BYTES BUILD_S SEARCH_S MATCHES MB_S";
// stderr: the automaton's memory, for the report.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "matcher/automaton.h"

namespace {

bool ReadFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One untimed warm-up call taking t seconds, then 5 samples of `reps` calls,
// reps = 1 when t >= 0.1 s, else min(100000, floor(0.1 / t) + 1). Returns the
// best time per call, or a negative value when a call counted differently.
template <class Search>
double BestOfFive(Search search, long long& matches) {
  double t = Now();
  matches = search();
  t = Now() - t;
  const long reps =
      t >= 0.1 ? 1 : std::min(100000L, static_cast<long>(0.1 / std::max(t, 1e-9)) + 1);
  double best = 1e300;
  for (int s = 0; s < 5; ++s) {
    const double t0 = Now();
    for (long r = 0; r < reps; ++r) {
      if (search() != matches) return -1;
    }
    best = std::min(best, (Now() - t0) / double(reps));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace valdorn::matcher;
  if (argc != 4) {
    std::fprintf(stderr, "usage: peer_runner WORDS TEXT cs|ci\n");
    return 2;
  }
  const bool ci = std::string(argv[3]) == "ci";
  std::string list, text;
  if (!ReadFile(argv[1], list) || !ReadFile(argv[2], text)) {
    std::fprintf(stderr, "cannot read %s or %s\n", argv[1], argv[2]);
    return 2;
  }
  std::vector<std::string> words;
  std::istringstream lines(list);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) words.push_back(line);
  }
  // The levels cycle as in the .json beside the list.
  const std::vector<std::string> levels[] = {{"High"}, {"Medium"}, {"Low"}};

  const double t0 = Now();
  Builder builder = NewBuilder(ci);
  for (size_t i = 0; i < words.size(); ++i) builder.Add(words[i], levels[i % 3], {});
  std::shared_ptr<const Automaton> automaton = builder.Build();
  const double build = Now() - t0;

  long long matches = 0;
  const double search =
      BestOfFive([&] { return static_cast<long long>(automaton->FindAll(text).size()); }, matches);
  if (search < 0) {
    std::fprintf(stderr, "match count changed between calls\n");
    return 2;
  }
  std::fprintf(stderr, "project: %zu words, automaton %zu bytes (%.1f bytes per word)\n",
               words.size(), automaton->MemoryBytes(),
               words.empty() ? 0.0 : double(automaton->MemoryBytes()) / double(words.size()));
  std::printf("project %zu %zu %.9f %.9f %lld %.2f\n", words.size(), text.size(), build, search,
              matches, double(text.size()) / search / 1e6);
  return 0;
}
