// The lock-free hash trie behind the per-word counters.
#include "stats/word_trie.h"

#include <cstring>
#include <functional>
#include <new>

namespace valdorn::stats::internal {

std::atomic<int64_t> WordTrie::live_{0};

namespace {

// A fresh node with every slot empty.
std::atomic<uintptr_t>* NewSlots(size_t n) { return new std::atomic<uintptr_t>[n](); }

}  // namespace

WordTrie::WordTrie() : root_(NewSlots(kRootSlots)) { live_.fetch_add(1); }

WordTrie::~WordTrie() {
  DeleteTree(root_, kRootSlots);
  live_.fetch_sub(1);
}

uint64_t WordTrie::Hash(std::string_view word) {
  // libstdc++ hashes bytes with 64-bit MurmurHash2, whose low bits are as
  // well mixed as its high ones; the trie uses them from the bottom up.
  return std::hash<std::string_view>{}(word);
}

WordTrie::Entry* WordTrie::NewEntry(std::string_view word, uint64_t hash) {
  void* mem = ::operator new(sizeof(Entry) + word.size());
  auto* e = new (mem) Entry{{0}, hash, nullptr, word.size()};
  if (!word.empty())
    std::memcpy(reinterpret_cast<char*>(mem) + sizeof(Entry), word.data(), word.size());
  return e;
}

void WordTrie::DeleteEntry(Entry* e) {
  if (e == nullptr) return;
  e->~Entry();
  ::operator delete(e);
}

void WordTrie::DeleteTree(Slot* node, size_t slots) {
  for (size_t i = 0; i < slots; ++i) {
    const uintptr_t v = node[i].load(std::memory_order_relaxed);
    if (v == 0) continue;
    if (IsNode(v)) {
      DeleteTree(AsNode(v), kNodeSlots);
      continue;
    }
    for (Entry* e = AsEntry(v); e != nullptr;) {
      Entry* next = e->next;
      DeleteEntry(e);
      e = next;
    }
  }
  delete[] node;
}

WordTrie::Entry* WordTrie::FindInChain(Entry* head, std::string_view word, uint64_t hash) {
  for (Entry* e = head; e != nullptr; e = e->next) {
    if (e->hash == hash && e->word() == word) return e;
  }
  return nullptr;
}

WordTrie::Entry* WordTrie::Find(std::string_view word, uint64_t hash) const {
  const Slot* node = root_;
  unsigned shift = 0;
  size_t mask = kRootSlots - 1;
  for (;;) {
    const uintptr_t v = node[(hash >> shift) & mask].load(std::memory_order_acquire);
    if (v == 0) return nullptr;
    if (!IsNode(v)) return FindInChain(AsEntry(v), word, hash);
    // A child node exists only where two different hashes agree on every
    // bit used so far, so shift stays below 64.
    shift += shift == 0 ? kRootBits : kNodeBits;
    mask = kNodeSlots - 1;
    node = AsNode(v);
  }
}

WordTrie::Entry* WordTrie::FindOrInsert(std::string_view word, uint64_t hash) {
  Entry* fresh = nullptr;  // allocated once, on the first empty slot met
  Slot* node = root_;
  unsigned shift = 0;
  size_t mask = kRootSlots - 1;
  for (;;) {
    Slot& slot = node[(hash >> shift) & mask];
    uintptr_t v = slot.load(std::memory_order_acquire);
    if (v != 0 && IsNode(v)) {
      shift += shift == 0 ? kRootBits : kNodeBits;
      mask = kNodeSlots - 1;
      node = AsNode(v);
      continue;
    }
    Entry* head = AsEntry(v);
    if (Entry* found = FindInChain(head, word, hash)) {
      DeleteEntry(fresh);  // another thread won the race for this word
      return found;
    }
    if (head == nullptr || head->hash == hash) {
      // An empty slot, or a chain of words with our exact hash: publish the
      // new entry in front of it. The release half of the exchange makes
      // the entry's bytes visible to whoever loads the slot.
      if (fresh == nullptr) fresh = NewEntry(word, hash);
      fresh->next = head;
      if (slot.compare_exchange_strong(v, reinterpret_cast<uintptr_t>(fresh),
                                       std::memory_order_acq_rel, std::memory_order_acquire)) {
        size_.fetch_add(1, std::memory_order_relaxed);
        return fresh;
      }
      continue;  // the slot changed under us; look again
    }
    // The slot holds another word: push it one level down into a new node,
    // then retry there. The entry keeps its address, so readers that hold
    // it are unaffected.
    const unsigned childShift = shift + (shift == 0 ? kRootBits : kNodeBits);
    Slot* child = NewSlots(kNodeSlots);
    child[(head->hash >> childShift) & (kNodeSlots - 1)].store(v, std::memory_order_relaxed);
    if (!slot.compare_exchange_strong(v, reinterpret_cast<uintptr_t>(child) | kNodeTag,
                                      std::memory_order_acq_rel, std::memory_order_acquire)) {
      delete[] child;  // never published
    }
  }
}

}  // namespace valdorn::stats::internal
