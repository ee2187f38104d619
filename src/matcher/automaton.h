// The Aho-Corasick automaton over Unicode code points.
//
// A Builder collects words into a trie (used once, by one thread); Build
// compiles it into an immutable byte-level automaton that any number of
// threads may search at once without locks (the layout is described in
// compiled.h). FindAll returns every occurrence of every
// word, overlapping and nested ones included, ordered by ascending End and,
// among equal Ends, longest first. Positions count code points of the text
// as given; an invalid UTF-8 byte counts as one (U+FFFD).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "matcher/entry.h"

namespace valdorn::matcher {

// What is known of one word: the word exactly as added (not folded) and the
// cleaned levels and remarks of its entry.
struct WordMeta {
  std::string Word;
  std::vector<std::string> Levels;
  std::vector<std::string> Remarks;
};

class Automaton;

// One occurrence. The texts live in the automaton; a MatchList keeps that
// automaton alive, so matches stay valid after a newer one is published.
struct Match {
  const WordMeta* meta;
  int64_t Start;  // first code point, from 0
  int64_t End;    // one past the last code point

  const std::string& Word() const { return meta->Word; }
  const std::vector<std::string>& Levels() const { return meta->Levels; }
  const std::vector<std::string>& Remarks() const { return meta->Remarks; }
};

namespace detail {

// Storage for match lists. A list of millions of overlapping matches takes
// tens of megabytes; filling that many fresh 4 KiB pages one page fault at a
// time costs more than finding the matches, so blocks from 4 MiB up are
// mapped on their own and advised to use transparent huge pages.
void* AllocateMatches(size_t bytes);
void FreeMatches(void* p, size_t bytes) noexcept;

template <class T>
struct MatchAllocator {
  using value_type = T;
  MatchAllocator() = default;
  template <class U>
  MatchAllocator(const MatchAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(AllocateMatches(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { FreeMatches(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const MatchAllocator<U>&) const { return true; }
};

}  // namespace detail

using Matches = std::vector<Match, detail::MatchAllocator<Match>>;

// The result of FindAll: the matches in order, plus a reference to the
// automaton that owns their texts.
class MatchList {
 public:
  MatchList() = default;
  MatchList(std::shared_ptr<const Automaton> owner, Matches items)
      : owner_(std::move(owner)), items_(std::move(items)) {}

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Match& operator[](size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::shared_ptr<const Automaton> owner_;
  Matches items_;
};

class Automaton : public std::enable_shared_from_this<Automaton> {
 public:
  Automaton(const Automaton&) = delete;
  Automaton& operator=(const Automaton&) = delete;
  ~Automaton();

  // Every occurrence of every word in text. Never fails.
  MatchList FindAll(std::string_view text) const;

  // Number of distinct words (after comma expansion and, when
  // case-insensitive, after folding).
  int64_t Size() const { return size_; }

  // Every level of every word, each once, in ascending byte order.
  const std::vector<std::string>& Levels() const { return levels_; }

  bool CaseInsensitive() const { return caseInsensitive_; }

  // Approximate heap bytes held by the automaton: its compiled tables and
  // the words with their levels and remarks (for benchmarks).
  size_t MemoryBytes() const;

  struct Compiled;  // the searchable form; opaque outside the matcher (compiled.h)

 private:
  friend class Builder;
  Automaton();

  int64_t size_ = 0;
  std::vector<std::string> levels_;
  bool caseInsensitive_ = false;
  std::unique_ptr<Compiled> compiled_;
};

class Builder {
 public:
  explicit Builder(bool caseInsensitive);
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  // Adds a word (empty: ignored). A word added again, same code points after
  // folding, counts once; its last Add decides Word, Levels and Remarks.
  void Add(std::string_view word, const std::vector<std::string>& levels,
           const std::vector<std::string>& remarks);

  // Compiles the automaton. Called once, after the last Add; the builder is
  // left empty (a later Build gives an automaton of what was added since).
  std::shared_ptr<const Automaton> Build();

  struct Trie;  // the trie under construction; opaque outside the matcher (compiled.h)

 private:
  std::unique_ptr<Trie> trie_;
};

inline Builder NewBuilder(bool caseInsensitive) { return Builder(caseInsensitive); }

// NewBuilder, Add for every variant of every entry in order, Build. The
// list is expected to have passed ValidateEntries; DefaultLevel plays no part.
std::shared_ptr<const Automaton> BuildFromEntries(const std::vector<Entry>& entries,
                                                  const Options& opts);

}  // namespace valdorn::matcher
