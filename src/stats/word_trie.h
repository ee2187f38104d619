// WordTrie: the per-word hit counters of the statistics collector, as an
// insert-only, lock-free hash trie.
//
// Why a trie: it never resizes. A hash table that grows must move its
// entries, and doing that without a lock while other threads insert and
// increment is the hard part of every lock-free hash map. A trie only ever
// adds nodes below full slots, so an entry, once published, stays at the
// same address for the life of the trie, and a thread that found it can
// keep using it without any further coordination.
//
// Shape: a root of 4096 slots indexed by the low 12 bits of the word's
// 64-bit hash, then nodes of 16 slots indexed by the next 4 bits each. A
// slot is empty, points to an entry, or points to a child node (tag bit 0).
// Inserting into an empty slot is one compare-and-swap. When the slot holds
// an entry with another hash, a child node holding that entry is swapped in
// first (the entry keeps its address) and the insert goes one level down.
// Words whose 64-bit hashes are equal share one slot as a short chain; a
// new one is pushed at the head with a compare-and-swap.
//
// Nothing is ever removed or moved inside a trie. Clearing the statistics
// replaces the whole trie (see Collector), and the destructor frees every
// node and entry: the caller must make sure no thread still reads it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace valdorn::stats::internal {

class WordTrie {
 public:
  // One counted word: its counter and its bytes (stored right after the
  // struct, so an entry is one allocation).
  struct Entry {
    std::atomic<int64_t> count;
    uint64_t hash;
    Entry* next;  // another word with the same hash; set before publication
    size_t size;

    std::string_view word() const { return {reinterpret_cast<const char*>(this + 1), size}; }
  };

  WordTrie();
  ~WordTrie();
  WordTrie(const WordTrie&) = delete;
  WordTrie& operator=(const WordTrie&) = delete;

  static uint64_t Hash(std::string_view word);

  // The entry of word, or nullptr. Takes no lock, allocates nothing.
  Entry* Find(std::string_view word, uint64_t hash) const;

  // The entry of word, created with a count of 0 if the trie has none yet.
  // When several threads insert the same new word at once, all of them get
  // the one entry that made it into the trie; the others' are dropped.
  Entry* FindOrInsert(std::string_view word, uint64_t hash);

  // Calls f(word, count) for every entry present when the walk reaches its
  // slot. Safe while other threads insert; entries inserted meanwhile may or
  // may not be seen, and none is seen twice.
  template <typename F>
  void ForEach(F&& f) const {
    Walk(root_, kRootSlots, f);
  }

  // Entries in the trie (exact once inserting threads are done); used to
  // size the walkers' buffers.
  size_t Size() const { return size_.load(std::memory_order_relaxed); }

  // Tries alive in the process right now (all collectors); lets tests prove
  // that replaced tries are freed.
  static int64_t LiveForTest() { return live_.load(); }

 private:
  using Slot = std::atomic<uintptr_t>;
  static constexpr unsigned kRootBits = 12;
  static constexpr unsigned kNodeBits = 4;
  static constexpr size_t kRootSlots = size_t{1} << kRootBits;
  static constexpr size_t kNodeSlots = size_t{1} << kNodeBits;
  static constexpr uintptr_t kNodeTag = 1;

  static bool IsNode(uintptr_t v) { return (v & kNodeTag) != 0; }
  static Slot* AsNode(uintptr_t v) { return reinterpret_cast<Slot*>(v & ~kNodeTag); }
  static Entry* AsEntry(uintptr_t v) { return reinterpret_cast<Entry*>(v); }
  static Entry* FindInChain(Entry* head, std::string_view word, uint64_t hash);
  static Entry* NewEntry(std::string_view word, uint64_t hash);
  static void DeleteEntry(Entry* e);
  static void DeleteTree(Slot* node, size_t slots);

  template <typename F>
  static void Walk(const Slot* node, size_t slots, F& f) {
    for (size_t i = 0; i < slots; ++i) {
      const uintptr_t v = node[i].load(std::memory_order_acquire);
      if (v == 0) continue;
      if (IsNode(v)) {
        Walk(AsNode(v), kNodeSlots, f);
        continue;
      }
      for (const Entry* e = AsEntry(v); e != nullptr; e = e->next) {
        f(e->word(), e->count.load());
      }
    }
  }

  Slot* root_;
  std::atomic<size_t> size_{0};
  static std::atomic<int64_t> live_;
};

}  // namespace valdorn::stats::internal
