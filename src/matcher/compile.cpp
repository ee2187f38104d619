// Compilation: Builder::Build turns the builder's trie into the immutable
// automaton of compiled.h. The words are sorted in search form, their byte
// trie is placed breadth first into the double array with failure links and
// output chains, and then come the optional full transition table and the
// prefilter's tiers (the prefilter itself is described in scanner.cpp).
#include "matcher/automaton.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "matcher/compiled.h"

namespace valdorn::matcher {

namespace {

using Compiled = Automaton::Compiled;
using internal::Key;

// The words in search form, sorted by bytes, copied in that order into
// `sorted` so that placing the states reads them front to back.
std::vector<Key> SortedKeys(const Builder::Trie& trie, std::string& sorted) {
  std::vector<Key> keys = trie.keys;
  const std::string_view bytes = trie.keyBytes;
  std::sort(keys.begin(), keys.end(), [&](const Key& x, const Key& y) {
    return bytes.substr(x.offset, x.size) < bytes.substr(y.offset, y.size);
  });
  sorted.reserve(bytes.size());
  for (Key& k : keys) {
    const size_t offset = sorted.size();
    sorted.append(bytes.substr(k.offset, k.size));
    k.offset = offset;
  }
  return keys;
}

// Number of states of the byte trie of sorted keys: the root and one per
// distinct non-empty prefix.
size_t CountStates(const std::vector<Key>& keys, const std::string& bytes) {
  size_t n = 1;
  for (size_t i = 0; i < keys.size(); ++i) {
    size_t common = 0;
    if (i > 0) {
      const Key& prev = keys[i - 1];
      const size_t limit = std::min(prev.size, keys[i].size);
      while (common < limit && bytes[prev.offset + common] == bytes[keys[i].offset + common]) {
        ++common;
      }
    }
    n += keys[i].size - common;
  }
  return n;
}

// Hands out double-array slots: a free list over the slots in ascending
// order, searched from the front for a base where every child fits.
class SlotAllocator {
 public:
  SlotAllocator(std::vector<Compiled::State>& states, int numClasses)
      : states_(states), numClasses_(numClasses) {}

  // Grows the array to at least `size` slots; new slots are free.
  void EnsureSize(size_t size) {
    const size_t old = states_.size();
    if (size <= old) return;
    size = std::max(size, old + old / 2);
    states_.resize(size);
    next_.resize(size);
    prev_.resize(size);
    for (size_t i = old; i < size; ++i) {
      prev_[i] = i == old ? tail_ : int32_t(i - 1);
      next_[i] = i + 1 == size ? -1 : int32_t(i + 1);
    }
    if (tail_ >= 0) next_[size_t(tail_)] = int32_t(old);
    else head_ = int32_t(old);
    tail_ = int32_t(size - 1);
  }

  // A base b such that every slot b + c (c in `classes`, ascending) is free.
  int32_t FindBase(const std::vector<int32_t>& classes) {
    // Slots far behind the front fill up slowly; a bounded search keeps the
    // build linear at the price of a few holes.
    constexpr int kMaxAttempts = 256;
    int attempts = 0;
    for (int32_t slot = head_; slot >= 0 && attempts < kMaxAttempts;
         slot = next_[size_t(slot)], ++attempts) {
      const int32_t base = slot - classes[0];
      if (base >= 0 && Fits(base, classes)) return base;
    }
    int32_t base = std::max<int32_t>(frontier_ - classes[0], 0);
    while (!Fits(base, classes)) ++base;
    return base;
  }

  void Take(int32_t slot) {
    frontier_ = std::max(frontier_, slot + 1);
    const size_t s = size_t(slot);
    if (prev_[s] >= 0) next_[size_t(prev_[s])] = next_[s];
    else head_ = next_[s];
    if (next_[s] >= 0) prev_[size_t(next_[s])] = prev_[s];
    else tail_ = prev_[s];
  }

 private:
  bool Fits(int32_t base, const std::vector<int32_t>& classes) {
    // Every lookup base + class must stay inside the array.
    EnsureSize(size_t(base) + size_t(numClasses_) + 1);
    for (int32_t c : classes) {
      if (states_[size_t(base + c)].check != -1) return false;
    }
    return true;
  }

  std::vector<Compiled::State>& states_;
  const int numClasses_;
  std::vector<int32_t> next_, prev_;
  int32_t head_ = -1, tail_ = -1;
  int32_t frontier_ = 0;  // every slot from here on is free
};

// The failure link of the child of s for class c: the child for c of the
// deepest state on s's failure chain that has one, else the root. Every
// state on that chain is shallower than s, so its children are placed.
int32_t FailureOf(const std::vector<Compiled::State>& states, int32_t s, int32_t c) {
  if (s == 0) return 0;
  for (int32_t f = states[size_t(s)].fail;; f = states[size_t(f)].fail) {
    const int32_t t = states[size_t(f)].base + c;
    if (states[size_t(t)].check == f) return t;
    if (f == 0) return 0;
  }
}

// The prefilter's tiers: the long tier's window is the largest W from 8
// down to 5 that leaves at most a few words (1 in 64, at least 16) shorter
// than W; those form the short tier, windowed by the shortest of them. When
// no W qualifies, short words are common (English lists with three- and
// four-letter words) and the filter would pass too often to pay: the
// automaton then runs over whole texts.
void ChooseTiers(Compiled& a, const std::vector<Key>& keys) {
  const size_t allowed = std::max<size_t>(16, keys.size() / 64);
  for (uint32_t w = 8; w >= 5; --w) {
    size_t shorter = 0;
    uint32_t shortest = w, longest = 0;
    for (const Key& k : keys) {
      if (k.size < w) {
        ++shorter;
        shortest = std::min(shortest, k.size);
      }
      longest = std::max(longest, k.size);
    }
    if (shorter > allowed) continue;
    if (longest < w) {  // a few short words only: one tier for them all
      a.tiers[0].window = int(shortest);
    } else {
      a.tiers[0].window = int(w);
      a.tiers[1].window = shorter > 0 ? int(shortest) : 0;
    }
    a.window = int(shortest);
    return;
  }
}

// Places the trie of the sorted keys into the double array, breadth first,
// and sets failure links and output chains as each state is placed. Returns
// the states in breadth-first order when `wantOrder`.
std::vector<int32_t> PlaceStates(Compiled& a, const std::vector<Key>& keys,
                                 const std::string& bytes, int numClasses, bool wantOrder) {
  auto byteAt = [&](const Key& k, uint32_t depth) { return uint8_t(bytes[k.offset + depth]); };
  auto shallow = [&](uint32_t depth) -> uint32_t {
    return depth < uint32_t(a.window) ? Compiled::kShallow | depth : 0;
  };
  struct Pending {
    int32_t state;
    uint32_t lo, hi;  // the keys under this state
    uint32_t depth;   // bytes
  };
  std::vector<Compiled::State>& states = a.states;
  SlotAllocator slots(states, numClasses);
  // The array packs almost without holes: reserve for the states and a
  // little slack so that it rarely has to grow.
  slots.EnsureSize(CountStates(keys, bytes) * 17 / 16 + size_t(numClasses) + 1);
  slots.Take(0);
  states[0].check = -2;
  states[0].info = shallow(0);
  std::vector<int32_t> order;
  std::deque<Pending> queue{{0, 0, uint32_t(keys.size()), 0}};
  std::vector<int32_t> classes;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  while (!queue.empty()) {
    const Pending cur = queue.front();
    queue.pop_front();
    if (wantOrder) order.push_back(cur.state);
    uint32_t lo = cur.lo;
    if (lo < cur.hi && keys[lo].size == cur.depth) ++lo;  // the word ending here
    if (lo == cur.hi) continue;
    classes.clear();
    ranges.clear();
    for (uint32_t i = lo; i < cur.hi;) {
      const uint8_t b = byteAt(keys[i], cur.depth);
      uint32_t j = i + 1;
      while (j < cur.hi && byteAt(keys[j], cur.depth) == b) ++j;
      classes.push_back(a.byteClass[b]);
      ranges.emplace_back(i, j);
      i = j;
    }
    const int32_t base = slots.FindBase(classes);
    states[size_t(cur.state)].base = base;
    for (size_t k = 0; k < classes.size(); ++k) {
      const int32_t t = base + classes[k];
      slots.Take(t);
      Compiled::State& child = states[size_t(t)];
      child.check = cur.state;
      child.fail = FailureOf(states, cur.state, classes[k]);
      const uint32_t depth = cur.depth + 1;
      int32_t out = int32_t(states[size_t(child.fail)].info >> Compiled::kWordShift) - 1;
      const uint32_t first = ranges[k].first;
      if (keys[first].size == depth) {
        a.words[first].next = out;
        out = int32_t(first);
      }
      child.info = (uint32_t(out + 1) << Compiled::kWordShift) | shallow(depth);
      queue.push_back(Pending{t, first, ranges[k].second, depth});
    }
  }
  // Keep every lookup base + class inside the array, and nothing more.
  size_t size = 1;
  for (size_t s = 0; s < states.size(); ++s) {
    if (states[s].check != -1) {
      size = std::max({size, s + 1, size_t(states[s].base) + size_t(numClasses) + 1});
    }
  }
  states.resize(size);
  if (states.capacity() > size + size / 8) states.shrink_to_fit();
  return order;
}

// The full transition table (see Compiled::dfa), rows in breadth-first
// order so that a missing child can copy the row of the failure state.
void BuildDfa(Compiled& a, const std::vector<int32_t>& order, int numClasses) {
  const size_t stride = size_t(numClasses) + 1;
  a.stride = uint32_t(stride);
  a.dfa.assign(a.states.size() * stride, 0);
  for (int32_t s : order) {
    const Compiled::State& st = a.states[size_t(s)];
    uint32_t* row = &a.dfa[size_t(s) * stride];
    const uint32_t* failRow = &a.dfa[size_t(st.fail) * stride];
    for (size_t c = 1; c < stride; ++c) {
      const int32_t t = st.base + int32_t(c);
      if (a.states[size_t(t)].check == s) {
        row[c] = (uint32_t(t) * a.stride) << 1 | (a.states[size_t(t)].info != 0);
      } else {
        row[c] = s == 0 ? 0 : failRow[c];
      }
    }
  }
}

// One tier of the prefilter: the bitmap of its words' window prefixes, the
// table from prefix to state and its start bytes. `inTier` selects its words.
template <class InTier>
void BuildTier(Compiled& a, Compiled::Tier& tier, const std::vector<Key>& keys,
               const std::string& bytes, InTier inTier) {
  if (tier.window == 0) return;
  tier.mask = tier.window == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * tier.window)) - 1;
  std::vector<Compiled::Prefix> prefixes;
  for (const Key& k : keys) {
    if (!inTier(k)) continue;
    Compiled::Prefix prefix{0, 0, 0, 0, false};
    std::memcpy(&prefix.bytes, bytes.data() + k.offset, size_t(tier.window));
    for (int i = 0; i < tier.window; ++i) {
      if (prefix.state != 0 && (a.states[size_t(prefix.state)].info >> Compiled::kWordShift) != 0) {
        prefix.innerWords = true;
      }
      prefix.state = a.Child(prefix.state, uint8_t(bytes[k.offset + size_t(i)]));
    }
    prefix.base = a.states[size_t(prefix.state)].base;
    prefix.info = a.states[size_t(prefix.state)].info;
    prefixes.push_back(prefix);
  }
  auto byBytes = [](const Compiled::Prefix& x, const Compiled::Prefix& y) { return x.bytes < y.bytes; };
  auto same = [](const Compiled::Prefix& x, const Compiled::Prefix& y) { return x.bytes == y.bytes; };
  std::sort(prefixes.begin(), prefixes.end(), byBytes);
  prefixes.erase(std::unique(prefixes.begin(), prefixes.end(), same), prefixes.end());

  // About 64 bits per distinct prefix keeps false passes near 1.5%; the
  // bitmap stays within 1 MiB so that it lives in the cache.
  const uint64_t nbits =
      std::clamp<uint64_t>(std::bit_ceil(uint64_t(prefixes.size())) * 64, 4096, uint64_t(1) << 23);
  tier.bitsShift = 64 - std::countr_zero(nbits);
  tier.bits.assign(nbits / 64, 0);
  // The table is at most half full, so probes are short.
  const uint64_t slots = std::bit_ceil(uint64_t(prefixes.size()) * 2);
  tier.prefixShift = 64 - std::countr_zero(slots);
  tier.prefixes.assign(slots, Compiled::Prefix{0, 0, 0, 0, false});
  for (const Compiled::Prefix& prefix : prefixes) {
    const uint8_t first = uint8_t(prefix.bytes);
    tier.lowNibble[first >> 7][first & 15] |= uint8_t(1 << ((first >> 4) & 7));
    const uint64_t h = Compiled::Mix(prefix.bytes);
    tier.bits[(h >> tier.bitsShift) >> 6] |= uint64_t(1) << ((h >> tier.bitsShift) & 63);
    size_t i = h >> tier.prefixShift;
    while (tier.prefixes[i].state != 0) i = (i + 1) & (slots - 1);
    tier.prefixes[i] = prefix;
  }
}

// Compiles the sorted keys; takes the builder's metas.
std::unique_ptr<Compiled> Compile(const std::vector<Key>& keys, const std::string& bytes,
                                  std::deque<WordMeta> metas) {
  auto a = std::make_unique<Compiled>();
  int numClasses = 0;
  std::array<bool, 256> used{};
  for (unsigned char b : bytes) used[b] = true;
  for (int b = 0; b < 256; ++b) {
    if (used[size_t(b)]) a->byteClass[size_t(b)] = uint8_t(++numClasses);
  }
  a->metas = std::move(metas);
  a->words.reserve(keys.size());
  for (const Key& k : keys) {
    a->words.push_back(Compiled::Word{&a->metas[size_t(k.meta)], k.length, -1});
  }
  ChooseTiers(*a, keys);
  const size_t stride = size_t(numClasses) + 1;
  // The full table pays only where the classic automaton runs over whole
  // texts; behind the prefilter it would serve only the rare deep runs. The
  // array size is known only after placing; the states' count, which it
  // exceeds by a few percent, decides whether to keep the order.
  const bool dfa = a->window == 0 &&
                   CountStates(keys, bytes) * stride * sizeof(uint32_t) <= Compiled::kDfaBudget;
  const std::vector<int32_t> order = PlaceStates(*a, keys, bytes, numClasses, dfa);
  if (dfa && a->states.size() * stride * sizeof(uint32_t) <= Compiled::kDfaBudget) {
    BuildDfa(*a, order, numClasses);
  }
  for (int b = 0; b < 256; ++b) {
    const int32_t c = a->byteClass[size_t(b)];
    const int32_t t = a->states[0].base + c;
    a->rootNext[size_t(b)] = (c != 0 && a->states[size_t(t)].check == 0) ? t : 0;
  }
  const uint32_t longWindow = uint32_t(a->tiers[0].window);
  BuildTier(*a, a->tiers[0], keys, bytes, [&](const Key& k) { return k.size >= longWindow; });
  BuildTier(*a, a->tiers[1], keys, bytes, [&](const Key& k) { return k.size < longWindow; });
  return a;
}

}  // namespace

std::shared_ptr<const Automaton> Builder::Build() {
  // The builder is spent afterwards; leave it empty rather than dangling.
  std::unique_ptr<Trie> trie = std::exchange(trie_, std::make_unique<Trie>());
  trie_->caseInsensitive = trie->caseInsensitive;

  auto a = std::shared_ptr<Automaton>(new Automaton());
  a->size_ = trie->size;
  a->caseInsensitive_ = trie->caseInsensitive;
  std::string bytes;
  const std::vector<Key> keys = SortedKeys(*trie, bytes);
  a->compiled_ = Compile(keys, bytes, std::move(trie->metas));
  for (const WordMeta& m : a->compiled_->metas) {
    a->levels_.insert(a->levels_.end(), m.Levels.begin(), m.Levels.end());
  }
  std::sort(a->levels_.begin(), a->levels_.end());
  a->levels_.erase(std::unique(a->levels_.begin(), a->levels_.end()), a->levels_.end());
  a->levels_.shrink_to_fit();
  return a;
}

}  // namespace valdorn::matcher
