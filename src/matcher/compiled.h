// Internal to the matcher: the definitions that the automaton's
// implementation files share. Nothing outside src/matcher includes this.
//
// Automaton::Compiled is the searchable form that compile.cpp builds and
// scanner.cpp searches; Builder::Trie is the word list under construction
// that builder.cpp fills and compile.cpp reads.
//
// The compiled layout
// -------------------
// * Byte classes: the bytes that occur in some word are numbered 1..C;
//   every other byte is class 0 and always leads back to the root.
// * States live in a double array (`states`): a state is an index. The child
//   of state s for byte class c is t = states[s].base + c, valid only when
//   states[t].check == s. Free slots have check -1 and the root (index 0)
//   has check -2, so no lookup ever lands on them by mistake. Breadth-first
//   placement packs the array with almost no holes.
// * states[s].fail is the failure link: the longest proper suffix of s's
//   bytes that is also a prefix in the trie. Output links need no field of
//   their own: states[s].info holds (first word of the output chain + 1) << 4,
//   0 when no word ends at s or any of its failure ancestors, plus
//   kShallow | depth for states shallower than the prefilter's window.
// * `words`, one per distinct word in sorted byte order: its WordMeta, its
//   length in code points and the next word of the same output chain (the
//   words that end at the same place, longest first).
// * `dfa`, when the automaton runs over whole texts (no prefilter; see
//   scanner.cpp) and the table fits 16 MiB: the full transition table, so that each byte
//   costs one load instead of a failure chase (an English list of 10k words
//   takes 4.5 MB).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "matcher/automaton.h"

namespace valdorn::matcher {

static_assert(std::endian::native == std::endian::little,
              "the prefilter reads word prefixes as little-endian integers");

// ---------------------------------------------------------------------------
// The compiled automaton (see the file comment for the layout).

struct Automaton::Compiled {
  struct State {
    int32_t base = 0;    // children at base + class
    int32_t check = -1;  // the parent's index; -1 free slot, -2 root
    int32_t fail = 0;    // failure link
    uint32_t info = 0;   // (first word + 1) << 4 | kShallow | depth
  };
  struct Word {
    const WordMeta* meta;
    int32_t length;  // code points
    int32_t next;    // next word ending at the same place, -1 at the end
  };
  // The state reached by the first `window` bytes of some word.
  struct Prefix {
    uint64_t bytes;
    int32_t state;  // 0: empty slot (the root is never a prefix state)
    int32_t base;   // copies of the state's fields, so that starting a
    uint32_t info;  // run costs one cache miss less
    // Some word (of the short tier) ends inside the window, so a run must
    // walk the window's bytes rather than jump to `state`.
    bool innerWords;
  };
  static constexpr uint32_t kShallow = 8;  // depth (low 3 bits) < window
  static constexpr int kWordShift = 4;

  std::array<uint8_t, 256> byteClass{};
  std::array<int32_t, 256> rootNext{};
  std::vector<State> states;
  // The full transition table, when it fits kDfaBudget: row r (r = state *
  // stride, stride = classes + 1) holds, per byte class, the next state's
  // row << 1, plus 1 when that state has words or is shallow. One load per
  // byte instead of a failure chase.
  static constexpr size_t kDfaBudget = size_t(16) << 20;
  std::vector<uint32_t> dfa;
  uint32_t stride = 0;
  std::vector<Word> words;
  std::deque<WordMeta> metas;  // Match points here; a deque never moves them

  // The prefilter, in two tiers (see scanner.cpp): tiers[0] for the
  // bulk of the words, tiers[1] for the few shorter ones. `window` is the
  // smallest window in use, 0 when the automaton runs over whole texts.
  struct Tier {
    int window = 0;  // bytes; 0: the tier is not used
    uint64_t mask = 0;
    int bitsShift = 0;
    std::vector<uint64_t> bits;
    int prefixShift = 0;
    std::vector<Prefix> prefixes;  // open addressing, linear probing
    // The bytes that start one of the tier's words, as two nibble-indexed
    // tables for a 32-byte SIMD membership test: bit h of lowNibble[0][l] is
    // set when byte (h << 4 | l) starts a word, h < 8; lowNibble[1] likewise
    // for h >= 8.
    alignas(16) uint8_t lowNibble[2][16] = {};

    uint64_t Hash(uint64_t eightBytes) const { return Mix(eightBytes & mask); }
    bool Passes(uint64_t hash) const {
      const uint64_t b = hash >> bitsShift;
      return (bits[b >> 6] >> (b & 63)) & 1;
    }
    // The entry for the window's bytes; nullptr when no word starts with them.
    const Prefix* FindPrefix(uint64_t hash, uint64_t eightBytes) const {
      const uint64_t v = eightBytes & mask;
      for (size_t slot = hash >> prefixShift;; slot = (slot + 1) & (prefixes.size() - 1)) {
        const Prefix& p = prefixes[slot];
        if (p.state == 0) return nullptr;
        if (p.bytes == v) return &p;
      }
    }
  };
  Tier tiers[2];
  int window = 0;

  static uint64_t Mix(uint64_t v) { return v * 0x9E3779B97F4A7C15ull; }

  // The child of s for byte b, or -1.
  int32_t Child(int32_t s, uint8_t b) const {
    const int32_t c = byteClass[b];
    if (c == 0) return -1;
    if (s == 0) return rootNext[b] != 0 ? rootNext[b] : -1;
    const int32_t t = states[size_t(s)].base + c;
    return states[size_t(t)].check == s ? t : -1;
  }

  // One transition of the full automaton: the child for byte b, or the
  // child of the nearest state on the failure chain that has one.
  int32_t Step(int32_t s, uint8_t b) const {
    const int32_t c = byteClass[b];
    if (c == 0) return 0;
    while (s != 0) {
      const int32_t t = states[size_t(s)].base + c;
      if (states[size_t(t)].check == s) return t;
      s = states[size_t(s)].fail;
    }
    return rootNext[b];
  }
};

namespace internal {

// A word in search form: bytes [offset, offset + size) of the builder's
// key buffer.
struct Key {
  size_t offset;
  uint32_t size;
  int32_t length;  // code points
  int32_t meta;    // index into the builder's metas
};

}  // namespace internal

// ---------------------------------------------------------------------------
// The builder's trie: a node per prefix of folded code points. Nodes live in
// one vector and the children of all nodes in one flat hash table keyed by
// (node, code point), so a large list costs no allocation per node.

struct Builder::Trie {
  struct node {
    int64_t depth = 0;  // code points from the root
    int32_t meta = -1;  // index into metas where a word ends, else -1
  };

  // The child of node `parent` for code point c, made (with `depth`) when
  // there is none.
  int32_t Child(int32_t parent, int32_t c, int64_t depth) {
    if ((used + 1) * 2 > children.size()) Grow();
    const uint64_t key = (uint64_t(uint32_t(parent)) << 32) | uint32_t(c);
    for (size_t i = Slot(key);; i = (i + 1) & (children.size() - 1)) {
      Edge& e = children[i];
      if (e.child < 0) {
        e = Edge{key, int32_t(nodes.size())};
        nodes.push_back(node{depth, -1});
        ++used;
        return e.child;
      }
      if (e.key == key) return e.child;
    }
  }

  struct Edge {
    uint64_t key;   // parent << 32 | code point
    int32_t child;  // -1: empty slot
  };
  size_t Slot(uint64_t key) const {
    return size_t((key * 0x9E3779B97F4A7C15ull) >> (64 - std::countr_zero(children.size())));
  }
  void Grow() {
    std::vector<Edge> old = std::exchange(children, std::vector<Edge>(children.size() * 2, Edge{0, -1}));
    for (const Edge& e : old) {
      if (e.child < 0) continue;
      size_t i = Slot(e.key);
      while (children[i].child >= 0) i = (i + 1) & (children.size() - 1);
      children[i] = e;
    }
  }

  std::vector<node> nodes{node{}};  // nodes[0] is the root
  std::vector<Edge> children = std::vector<Edge>(1024, Edge{0, -1});
  size_t used = 0;
  std::deque<WordMeta> metas;  // one per distinct word; never moved
  std::vector<internal::Key> keys;  // the search form of metas[i] is keys[i]
  std::string keyBytes;
  int64_t size = 0;
  bool caseInsensitive = false;
};

}  // namespace valdorn::matcher
