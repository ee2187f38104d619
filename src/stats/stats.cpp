// The statistics collector.
#include "stats/stats.h"

#include <algorithm>

#include "stats/hazard.h"

namespace valdorn::stats {

using internal::HazardGuard;
using internal::WordTrie;

Collector::Collector() : wordHits_(new WordTrie) {}

Collector::~Collector() {
  // Nobody may use a collector while it is destroyed, so every trie can go.
  delete wordHits_.load();
  for (WordTrie* t : retired_) delete t;
}

std::shared_ptr<Collector> New() { return std::make_shared<Collector>(); }

void Collector::incWord(WordTrie& trie, std::string_view word) {
  const uint64_t h = WordTrie::Hash(word);
  WordTrie::Entry* e = trie.Find(word, h);
  if (e == nullptr) e = trie.FindOrInsert(word, h);
  e->count.fetch_add(1);
}

template <typename Words>
void Collector::record(const Words& words) {
  checkRequests_.fetch_add(1);
  if (words.empty()) return;
  hitRequests_.fetch_add(1);
  totalMatches_.fetch_add(static_cast<int64_t>(words.size()));
  HazardGuard<WordTrie> trie(wordHits_);
  for (const auto& w : words) incWord(*trie.get(), std::string_view(w));
}

void Collector::RecordCheck(std::span<const std::string_view> words) { record(words); }
void Collector::RecordCheck(std::span<const std::string> words) { record(words); }

void Collector::RecordReload() { reloadCount_.fetch_add(1); }

namespace {

// A word as the walk found it: the bytes stay in the trie, which the
// caller keeps protected while it uses the view.
struct WordRef {
  std::string_view word;
  int64_t count;
};

bool ByCountThenBytes(const WordRef& a, const WordRef& b) {
  if (a.count != b.count) return a.count > b.count;
  return a.word < b.word;  // char_traits<char> compares bytes as unsigned
}

std::vector<WordRef> Collect(const WordTrie& trie) {
  std::vector<WordRef> refs;
  refs.reserve(trie.Size() + trie.Size() / 8);  // room for words added meanwhile
  trie.ForEach([&](std::string_view w, int64_t n) { refs.push_back({w, n}); });
  return refs;
}

}  // namespace

Snapshot Collector::Snapshot(int64_t top) const {
  ::valdorn::stats::Snapshot s;
  {
    HazardGuard<WordTrie> trie(wordHits_);
    std::vector<WordRef> refs = Collect(*trie.get());
    s.DistinctWords = static_cast<int64_t>(refs.size());
    // The order is total (words are unique), so sorting only the first
    // `keep` gives exactly the head of the fully sorted list.
    const size_t keep = top > 0 && top < s.DistinctWords ? static_cast<size_t>(top) : refs.size();
    std::partial_sort(refs.begin(), refs.begin() + keep, refs.end(), ByCountThenBytes);
    if (keep > 0) {
      s.TopWords.emplace();
      s.TopWords->reserve(keep);
      for (size_t i = 0; i < keep; ++i)
        s.TopWords->push_back({std::string(refs[i].word), refs[i].count});
    }
  }
  tryReclaim();
  s.CheckRequests = checkRequests_.load();
  s.HitRequests = hitRequests_.load();
  s.TotalMatches = totalMatches_.load();
  s.ReloadCount = reloadCount_.load();
  return s;
}

State Collector::Dump() const {
  State s;
  {
    HazardGuard<WordTrie> trie(wordHits_);
    std::vector<WordRef> refs = Collect(*trie.get());
    // Sorted first, the map is built by appending at its end (no searches).
    std::sort(refs.begin(), refs.end(),
              [](const WordRef& a, const WordRef& b) { return a.word < b.word; });
    for (const WordRef& r : refs) s.WordHits.emplace_hint(s.WordHits.end(), r.word, r.count);
  }
  tryReclaim();
  s.CheckRequests = checkRequests_.load();
  s.HitRequests = hitRequests_.load();
  s.TotalMatches = totalMatches_.load();
  s.ReloadCount = reloadCount_.load();
  return s;
}

void Collector::Reset() {
  auto* fresh = new WordTrie;
  std::lock_guard lock(retireMu_);
  checkRequests_.store(0);
  hitRequests_.store(0);
  totalMatches_.store(0);
  reloadCount_.store(0);
  replaceWords(fresh);
}

void Collector::Restore(const State& s) {
  // Built privately, then published whole: a concurrent reader sees the old
  // words or the restored ones, never a half-filled table.
  auto* fresh = new WordTrie;
  for (const auto& [word, count] : s.WordHits) {
    fresh->FindOrInsert(word, WordTrie::Hash(word))->count.store(count);
  }
  std::lock_guard lock(retireMu_);
  checkRequests_.store(s.CheckRequests);
  hitRequests_.store(s.HitRequests);
  totalMatches_.store(s.TotalMatches);
  reloadCount_.store(s.ReloadCount);
  replaceWords(fresh);
}

void Collector::replaceWords(WordTrie* fresh) {
  // seq_cst: ordered before the scan of the hazard records below.
  retired_.push_back(wordHits_.exchange(fresh));
  reclaimLocked();
}

void Collector::reclaimLocked() const {
  std::erase_if(retired_, [](WordTrie* t) {
    if (internal::IsHazard(t)) return false;
    delete t;
    return true;
  });
}

void Collector::tryReclaim() const {
  std::unique_lock lock(retireMu_, std::try_to_lock);
  if (lock.owns_lock() && !retired_.empty()) reclaimLocked();
}

void WriteSnapshotJson(base::JsonWriter& w, const Snapshot& s) {
  w.BeginObject();
  w.Key("check_requests");
  w.Int(s.CheckRequests);
  w.Key("hit_requests");
  w.Int(s.HitRequests);
  w.Key("total_matches");
  w.Int(s.TotalMatches);
  w.Key("reload_count");
  w.Int(s.ReloadCount);
  w.Key("distinct_words");
  w.Int(s.DistinctWords);
  w.Key("top_words");
  if (!s.TopWords) {
    w.Null();
  } else {
    w.BeginArray();
    for (const WordCount& wc : *s.TopWords) {
      w.BeginObject();
      w.Key("word");
      w.String(wc.Word);
      w.Key("count");
      w.Int(wc.Count);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace valdorn::stats
