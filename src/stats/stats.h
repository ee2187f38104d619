// The statistics collector: how the check endpoint is used, counted in
// memory on the path of every check, and the two pictures it gives out
// (Snapshot for the statistics endpoint, State for the statistics file).
//
// Threading: every Collector operation may run at any time from any number
// of threads. RecordCheck and RecordReload never take a lock and never wait
// for anything; Snapshot and Dump never block them either. Reset and
// Restore serialise among themselves through a mutex that no recording
// thread ever takes.
//
// How it stays lock-free:
//  - The four counters are std::atomic<int64_t>, changed by atomic adds and
//    stores (sequentially consistent).
//  - The per-word counters live in an insert-only lock-free hash trie
//    (word_trie.h). A word already seen costs one lookup (a few dependent
//    loads, no allocation) and one atomic add on its own counter. A new word
//    is inserted with compare-and-swap; concurrent first hits of one word
//    all end on the single entry that won, so no hit is lost.
//  - Reset and Restore never delete entries from a trie that recorders may
//    be using. They build the replacement trie off to the side and swap the
//    root pointer in one atomic exchange. A recorder that loaded the old
//    root just before the swap may still add to it (that hit is lost with
//    the old counters, as for any check that races with a reset).
//  - The old trie is freed only when no thread still reads it. Readers
//    announce the trie they use in a per-thread hazard record (hazard.h)
//    for the duration of one RecordCheck, Snapshot or Dump walk; the
//    replacer scans the records and frees the trie when none names it, or
//    keeps it on a retired list that the next Reset, Restore, Snapshot or
//    Dump (and the destructor) tries again. Memory therefore stays bounded
//    by the live trie plus the few tries still being read, however often
//    the statistics are reset.
//
// Snapshot and Dump are not one atomic picture: each word's counter is read
// when the walk reaches it and the four counters after the walk.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_write.h"
#include "stats/word_trie.h"

namespace valdorn::stats {

// One row of the top list.
struct WordCount {
  std::string Word;
  int64_t Count = 0;

  bool operator==(const WordCount&) const = default;
};

// What the statistics endpoint serves. TopWords is absent (JSON null) when
// no word has been counted, never an empty list.
struct Snapshot {
  int64_t CheckRequests = 0;
  int64_t HitRequests = 0;
  int64_t TotalMatches = 0;
  int64_t ReloadCount = 0;
  int64_t DistinctWords = 0;
  std::optional<std::vector<WordCount>> TopWords;

  bool operator==(const Snapshot&) const = default;
};

// The whole collector as a plain record: what the statistics file holds.
// WordHits is ordered by the words' bytes, which is the file's order.
struct State {
  int64_t CheckRequests = 0;
  int64_t HitRequests = 0;
  int64_t TotalMatches = 0;
  int64_t ReloadCount = 0;
  std::map<std::string, int64_t> WordHits;

  bool operator==(const State&) const = default;
};

class Collector {
 public:
  Collector();
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // One answered check request with the word of every match, in match
  // order, one element per match (a word matched k times appears k times).
  void RecordCheck(std::span<const std::string_view> words);
  void RecordCheck(std::span<const std::string> words);
  void RecordCheck(std::initializer_list<std::string_view> words) {
    RecordCheck(std::span<const std::string_view>(words.begin(), words.size()));
  }

  // One successful reload through the reload endpoint.
  void RecordReload();

  // The counters and the words sorted by count (descending), then by bytes
  // (ascending); cut to the first `top` when 0 < top < number of words.
  ::valdorn::stats::Snapshot Snapshot(int64_t top) const;

  // Zeroes the four counters (in declared order) and drops every word.
  void Reset();

  // The full contents.
  State Dump() const;

  // Replaces the contents with s: counters set, not added; words taken with
  // their counts as they are (zero and negative included).
  void Restore(const State& s);

 private:
  template <typename Words>
  void record(const Words& words);
  static void incWord(internal::WordTrie& trie, std::string_view word);
  void replaceWords(internal::WordTrie* fresh);
  void reclaimLocked() const;  // retireMu_ held
  void tryReclaim() const;

  std::atomic<int64_t> checkRequests_{0};
  std::atomic<int64_t> totalMatches_{0};
  std::atomic<int64_t> hitRequests_{0};
  std::atomic<int64_t> reloadCount_{0};
  std::atomic<internal::WordTrie*> wordHits_;

  // Serialises Reset and Restore, and guards retired_. Never taken on the
  // recording path.
  mutable std::mutex retireMu_;
  mutable std::vector<internal::WordTrie*> retired_;  // replaced, maybe still read
};

// The process's collector (the entry point calls this once).
std::shared_ptr<Collector> New();

// Writes s as the statistics endpoint's JSON object: "check_requests",
// "hit_requests", "total_matches", "reload_count", "distinct_words",
// "top_words" (null when absent, else [{"word", "count"}, ...]).
void WriteSnapshotJson(base::JsonWriter& w, const Snapshot& s);

}  // namespace valdorn::stats
