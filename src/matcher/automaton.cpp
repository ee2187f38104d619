// The Aho-Corasick engine: the builder's code-point trie, its compilation
// into a byte-level automaton, and the search (FindAll).
//
// Why bytes and not code points
// -----------------------------
// Words and texts are both brought into one "search form": valid UTF-8 in
// which every invalid input byte has become U+FFFD (EF BF BD) and, when
// matching is case-insensitive, every code point has been replaced by its
// fold. In that form a word occurs at code points [Start, End) of a text
// exactly when its bytes occur at the corresponding bytes: a word starts
// with a lead byte and ends with a whole character, and UTF-8 never lets a
// lead byte appear inside a character. So the automaton runs over bytes and
// the hot path never decodes. Every code point of the input (and every
// invalid byte) becomes exactly one code point of the search form, so the
// position of a match is the number of bytes that start a character (all but
// 10xxxxxx) before it; that count is made only when a match is reported.
//
// A case-sensitive search of valid UTF-8 (the usual request) searches the
// text itself after a SIMD validity check. Anything else (invalid bytes,
// case-insensitive matching) is converted into the search form in chunks of
// a buffer on the stack, and the chunks are searched as one stream.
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
// * `dfa`, when the automaton runs over whole texts (no prefilter, below)
//   and the table fits 16 MiB: the full transition table, so that each byte
//   costs one load instead of a failure chase (an English list of 10k words
//   takes 4.5 MB).
//
// The prefilter
// -------------
// Most of a text is far from any word. When every word has at least W bytes
// (W up to 8), a word can only start where the next W bytes are the first W
// bytes of some word. Per 32 bytes a SIMD test marks the bytes that start a
// word; at those positions a bitmap indexed by a hash of the next W bytes
// rules out nearly all the rest, and a hash table (`prefixes`) maps the W
// bytes to the state they lead to. Candidates are gathered a block at a time
// so that these lookups, which miss the cache for large lists, overlap.
//
// A run starts at a candidate p in the state of its W bytes and walks down
// the trie, reporting at every byte the output chain of its state: every
// word that ends there and starts at p or later. At the first byte without a
// child it stops; every word starting at p has been seen, and the filter goes
// on at p + 1. Later runs meet the same ends again: whatever ends at or
// before the furthest byte a run reached (`reported_`) has been reported and
// is skipped, which also keeps the list in End order. Walking again from each
// start is cheap for words of ordinary length, but quadratic for long
// overlapping ones (one character repeated), so a run that gets deeper than
// kRewalkLimit switches to the classic automaton, which never reads a byte
// twice, and stops once its state is shallower than the window.
//
// A few words shorter than W (a one-character word in a Chinese list) get a
// second tier with their own window; a run from such a prefix also walks
// past the longer words starting at the same place, and a long prefix that
// has a short word inside walks its window instead of jumping over it. When
// short words are common (English), the filter would pass nearly everywhere
// and the classic automaton runs over the whole text instead.
#include "matcher/automaton.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VALDORN_X86 1
#endif
#ifdef __linux__
#include <sys/mman.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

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

  // The prefilter, in two tiers (see the file comment): tiers[0] for the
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

Automaton::Automaton() = default;
Automaton::~Automaton() = default;

namespace {

using Compiled = Automaton::Compiled;

// ---------------------------------------------------------------------------
// UTF-8 helpers.

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Number of code points in valid UTF-8: the bytes that are not 10xxxxxx.
int64_t CountCodePoints(const uint8_t* p, const uint8_t* end) {
  int64_t n = 0;
  for (; end - p >= 8; p += 8) {
    const uint64_t v = Load64(p);
    const uint64_t cont = v & ~(v << 1) & 0x8080808080808080ull;  // bit 7 set, bit 6 clear
    n += 8 - int64_t(((cont >> 7) * 0x0101010101010101ull) >> 56);
  }
  for (; p < end; ++p) n += (*p & 0xC0) != 0x80;
  return n;
}

int EncodeRune(char32_t c, uint8_t* out) {
  if (c < 0x80) {
    out[0] = uint8_t(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = uint8_t(0xC0 | (c >> 6));
    out[1] = uint8_t(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = uint8_t(0xE0 | (c >> 12));
    out[1] = uint8_t(0x80 | ((c >> 6) & 0x3F));
    out[2] = uint8_t(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = uint8_t(0xF0 | (c >> 18));
  out[1] = uint8_t(0x80 | ((c >> 12) & 0x3F));
  out[2] = uint8_t(0x80 | ((c >> 6) & 0x3F));
  out[3] = uint8_t(0x80 | (c & 0x3F));
  return 4;
}

// Lower-cases the ASCII letters of eight ASCII bytes at once.
uint64_t LowerAscii8(uint64_t v) {
  const uint64_t atLeastA = v + 0x3F3F3F3F3F3F3F3Full;   // bit 7 set where byte >= 'A'
  const uint64_t aboveZ = v + 0x2525252525252525ull;     // bit 7 set where byte > 'Z'
  const uint64_t upper = (atLeastA ^ aboveZ) & 0x8080808080808080ull;
  return v | (upper >> 2);
}

// Whether some code point of each 64-code-point block of the BMP changes
// under fold; outside the BMP fold is simply called.
class FoldBlocks {
 public:
  FoldBlocks() {
    for (char32_t c = 0x80; c < 0x10000; ++c) {
      if (fold(c) != c) blocks_[c >> 12] |= uint64_t(1) << ((c >> 6) & 63);
    }
  }
  bool MayChange(char32_t c) const {
    return c >= 0x10000 || ((blocks_[c >> 12] >> ((c >> 6) & 63)) & 1);
  }

 private:
  uint64_t blocks_[16] = {};
};

const FoldBlocks& TheFoldBlocks() {
  static const FoldBlocks blocks;
  return blocks;
}

// Converts text into the search form (see the file comment), whole
// characters only, into buf[0, cap); advances p. cap must be at least 16.
template <bool Fold>
size_t ToSearchForm(const uint8_t*& p, const uint8_t* end, uint8_t* buf, size_t cap) {
  const FoldBlocks* blocks = Fold ? &TheFoldBlocks() : nullptr;
  uint8_t* o = buf;
  uint8_t* const last = buf + cap - 4;  // room for one more character
  while (p < end && o <= last) {
    if (end - p >= 8 && last - o >= 4) {
      const uint64_t v = Load64(p);
      if ((v & 0x8080808080808080ull) == 0) {
        const uint64_t w = Fold ? LowerAscii8(v) : v;
        std::memcpy(o, &w, 8);
        p += 8;
        o += 8;
        continue;
      }
    }
    if (*p < 0x80) {
      *o++ = (Fold && *p >= 'A' && *p <= 'Z') ? uint8_t(*p + 32) : *p;
      ++p;
      continue;
    }
    const uint8_t* start = p;
    char32_t c = base::DecodeRune(p, end);
    if (c == base::kReplacementChar && p - start == 1) {
      o += EncodeRune(c, o);
    } else if (Fold && blocks->MayChange(c)) {
      o += EncodeRune(fold(c), o);
    } else {
      std::memcpy(o, start, size_t(p - start));
      o += p - start;
    }
  }
  return size_t(o - buf);
}

bool HasAvx2() {
#ifdef VALDORN_X86
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}


#ifdef VALDORN_X86
// A 16-entry byte table looked up by the low nibble of every byte.
__attribute__((target("avx2"))) __m256i Table16(__m256i index, const uint8_t (&t)[16]) {
  const __m128i lane = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(lane), index);
}
#endif

bool ValidUtf8(const uint8_t* p, size_t n) {
  return base::IsValidUtf8(std::string_view(reinterpret_cast<const char*>(p), n));
}

#ifdef VALDORN_X86
// Bit i set when p[i] starts some word, for the 32 bytes at p.
__attribute__((target("avx2"))) uint32_t StartBytes32(const uint8_t* p, const Compiled::Tier& a) {
  static constexpr uint8_t kBit[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i low = _mm256_and_si256(in, nibble);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(in, 4), nibble);
  const __m256i rowLow = Table16(low, a.lowNibble[0]);
  const __m256i rowHigh = Table16(low, a.lowNibble[1]);
  const __m256i row = _mm256_blendv_epi8(rowLow, rowHigh, in);  // by bit 7 of the byte
  const __m256i hit = _mm256_and_si256(row, Table16(high, kBit));
  return ~uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hit, _mm256_setzero_si256())));
}

#endif  // VALDORN_X86

// ---------------------------------------------------------------------------
// The search: a stream of search-form chunks, fed in order.
//
// With the prefilter, the scan alternates between filtering positions and
// runs of the automaton. A run starts at a position p that passed the filter,
// in the state for the window's bytes, and walks down the trie, reporting at
// every byte the words of the state's output chain: all words that end there
// and start at p or later. At the first byte without a child it stops: every
// word starting at p has been seen, and the filter resumes at p + 1.
// Positions after p are searched again by later runs, so anything ending at
// or before the furthest position a run reached (`reported_`) has already
// been reported and is skipped; this also keeps the list in End order.
// Walking again from every start is cheap for words of ordinary length but
// quadratic for long overlapping ones (a text of one repeated character), so
// a run that got deeper than kRewalkLimit switches to the classic automaton
// with failure links, which never walks a byte twice, and stops once its
// state is shallower than the window.

class Scanner {
 public:
  Scanner(const Compiled& a, Matches& out)
      : a_(a), out_(out), running_(a.window == 0), classic_(a.window == 0),
        longWindow_(size_t(std::max(a.tiers[0].window, a.tiers[1].window))),
        twoTiers_(a.tiers[0].window != 0 && a.tiers[1].window != 0) {}

  // Searches the next chunk; chunks hold whole characters. `last` marks the
  // end of the text.
  void Feed(const uint8_t* t, size_t n, bool last) {
    counted_ = t;
    size_t p = 0;
    if (running_) p = Run(t, n, 0, a_.states[size_t(state_)].base);
    Candidate cands[kBlock];
    while (p < n) {
      // The candidates of the next block, their table slots already on the
      // way into the cache; then the runs they start, in order. A run may
      // cover later candidates, which are skipped.
      size_t blockEnd = p;
      const size_t count = twoTiers_ ? Gather<true>(t, n, blockEnd, last, cands)
                                     : Gather<false>(t, n, blockEnd, last, cands);
      for (size_t i = 0; i < count && !running_; ++i) {
        if (cands[i].pos < p) continue;
        p = Start(t, n, cands[i]);
      }
      if (running_) break;  // goes on in the next chunk
      p = std::max(p, blockEnd);
    }
    cpBase_ += CountCodePoints(counted_, t + n);
    // Positions are chunk-relative: shift them for the next chunk.
    runStart_ -= ptrdiff_t(n);
    reported_ -= ptrdiff_t(n);
    noStopBefore_ = 0;
  }

 private:
  static constexpr ptrdiff_t kRewalkLimit = 32;
  static constexpr size_t kBlock = 256;         // bytes filtered per batch

  struct Candidate {
    size_t pos;      // chunk-relative
    uint8_t tiers;   // bit i: tier i applies here (its start byte, room for its window)
    bool fromRoot;   // the last positions of a chunk (see Start)
    uint8_t tier;    // the tier whose prefix starts the run
    uint64_t hash[2];
    const Compiled::Prefix* prefix;  // the run's first state; nullptr: none
  };

  // Filters the block [p, p + kBlock) (less at the end of the chunk) into
  // `out` and advances p past it. Three passes, each fetching ahead what the
  // next one reads, so that the cache misses of a block overlap: the hashes
  // of every position whose byte starts a word (bitmap words prefetched);
  // the positions that pass a bitmap (prefix slots prefetched); the prefix
  // entries (the state each run steps to first prefetched).
  template <bool kTwoTiers>
  size_t Gather(const uint8_t* t, size_t n, size_t& p, bool last, Candidate* out) const {
    const Compiled::Tier* tiers = a_.tiers;
    size_t count = 0;
    const size_t end = std::min(n, p + kBlock);
    auto add = [&](size_t pos, uint64_t v, unsigned which) {
      Candidate& c = out[count];
      c.pos = pos;
      c.tiers = uint8_t(which);
      c.fromRoot = false;
      for (unsigned i = 0; i < (kTwoTiers ? 2 : 1); ++i) {
        if (!(which >> i & 1)) continue;
        c.hash[i] = tiers[i].Hash(v);
        __builtin_prefetch(&tiers[i].bits[(c.hash[i] >> tiers[i].bitsShift) >> 6]);
      }
      ++count;
    };
#ifdef VALDORN_X86
    if (HasAvx2()) {
      for (; p + 40 <= n && p < end; p += 32) {
        uint32_t first = tiers[0].window != 0 ? StartBytes32(t + p, tiers[0]) : 0;
        uint32_t second = kTwoTiers ? StartBytes32(t + p, tiers[1]) : 0;
        if (end - p < 32) {
          first &= (uint32_t(1) << (end - p)) - 1;
          second &= (uint32_t(1) << (end - p)) - 1;
        }
        for (uint32_t mask = first | second; mask != 0; mask &= mask - 1) {
          const unsigned i = unsigned(std::countr_zero(mask));
          add(p + i, Load64(t + p + i), (first >> i & 1) | (second >> i & 1) << 1);
        }
      }
      p = std::min(p, end);
    }
#endif
    size_t tail = n;  // the first position whose words might reach into the next chunk
    for (; p < end; ++p) {
      if (p + longWindow_ > n && !last) {
        tail = p;
        p = end;
        break;
      }
      const uint8_t b = t[p];
      unsigned which = 0;
      for (unsigned i = 0; i < (kTwoTiers ? 2 : 1); ++i) {
        const Compiled::Tier& tier = tiers[i];
        if (tier.window != 0 && p + size_t(tier.window) <= n &&
            (tier.lowNibble[b >> 7][b & 15] >> ((b >> 4) & 7) & 1)) {
          which |= 1u << i;
        }
      }
      if (which != 0) add(p, Load64Partial(t, n, p), which);
    }
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
      Candidate c = out[i];
      // The short words' tier first: its run also walks past every longer
      // word starting at the same place.
      if (kTwoTiers && (c.tiers & 2) && tiers[1].Passes(c.hash[1])) c.tier = 1;
      else if ((c.tiers & 1) && tiers[0].Passes(c.hash[0])) c.tier = 0;
      else continue;
      __builtin_prefetch(&tiers[c.tier].prefixes[c.hash[c.tier] >> tiers[c.tier].prefixShift]);
      out[kept++] = c;
    }
    for (size_t i = 0; i < kept; ++i) {
      Candidate& c = out[i];
      const uint64_t v = Load64Partial(t, n, c.pos);
      c.prefix = tiers[c.tier].FindPrefix(c.hash[c.tier], v);
      if (kTwoTiers && c.prefix == nullptr && c.tier == 1 && (c.tiers & 1) &&
          tiers[0].Passes(c.hash[0])) {
        c.tier = 0;  // no short word here after all, but maybe a long one
        c.prefix = tiers[0].FindPrefix(c.hash[0], v);
      }
      const size_t next = c.pos + size_t(tiers[c.tier].window);
      if (c.prefix != nullptr && next < n) {
        __builtin_prefetch(&a_.states[size_t(c.prefix->base + a_.byteClass[t[next]])]);
      }
    }
    if (tail < n) {
      out[kept] = Candidate{tail, 0, true, 0, {0, 0}, nullptr};
      ++kept;
    }
    return kept;
  }

  // Starts a run at a candidate; returns where the filter resumes, or n
  // when the run goes on in the next chunk.
  size_t Start(const uint8_t* t, size_t n, const Candidate& c) {
    runStart_ = ptrdiff_t(c.pos);
    classic_ = false;
    if (c.fromRoot) {
      // The last positions of a chunk: the classic automaton covers every
      // word starting at any of them and carries on into the next chunk.
      running_ = true;
      classic_ = true;
      state_ = 0;
      noStopBefore_ = ptrdiff_t(n);
      return Run(t, n, c.pos, 0);
    }
    const Compiled::Prefix* prefix = c.prefix;
    if (prefix == nullptr) return c.pos + 1;
    running_ = true;
    if (prefix->innerWords) {
      state_ = 0;
      return Run(t, n, c.pos, a_.states[0].base);
    }
    state_ = prefix->state;
    const size_t p = c.pos + size_t(a_.tiers[c.tier].window);
    Report(prefix->info, t, p);
    return Run(t, n, p, prefix->base);
  }

  static uint64_t Load64Partial(const uint8_t* t, size_t n, size_t p) {
    if (p + 8 <= n) return Load64(t + p);
    uint64_t v = 0;
    std::memcpy(&v, t + p, n - p);
    return v;
  }

  // Runs the automaton from p in state_, whose base is `base`; returns where
  // the filter resumes, or n when the run goes on in the next chunk.
  size_t Run(const uint8_t* t, size_t n, size_t p, int32_t base) {
    int32_t s = state_;
    const Compiled::State* states = a_.states.data();
    while (p < n && !classic_) {
      const int32_t next = base + a_.byteClass[t[p]];
      const Compiled::State& st = states[next];
      if (st.check != s) {
        if (ptrdiff_t(p) - runStart_ <= kRewalkLimit && runStart_ >= -1) {
          running_ = false;
          reported_ = std::max(reported_, ptrdiff_t(p));
          return size_t(runStart_ + 1);
        }
        classic_ = true;
        break;
      }
      s = next;
      base = st.base;
      ++p;
      Report(st.info, t, p);
    }
    if (!a_.dfa.empty()) return RunDfa(t, n, p, s);
    while (p < n) {
      s = a_.Step(s, t[p++]);
      const uint32_t info = states[s].info;
      if (Classic(info, t, p)) return StopClassic(p, info);
    }
    state_ = s;
    return n;
  }

  // Run in classic mode over the full transition table.
  size_t RunDfa(const uint8_t* t, size_t n, size_t p, int32_t s) {
    const uint32_t* dfa = a_.dfa.data();
    const uint8_t* cls = a_.byteClass.data();
    uint32_t row = uint32_t(s) * a_.stride;
    while (p < n) {
      const uint32_t e = dfa[row + cls[t[p++]]];
      row = e >> 1;
      if (e & 1) {
        const uint32_t info = a_.states[row / a_.stride].info;
        if (Classic(info, t, p)) return StopClassic(p, info);
      }
    }
    state_ = int32_t(row / a_.stride);
    return n;
  }

  // Reports the words of a state reached in classic mode; true when the run
  // may stop there.
  bool Classic(uint32_t info, const uint8_t* t, size_t p) {
    Report(info, t, p);
    return (info & Compiled::kShallow) &&
           ptrdiff_t(p) - ptrdiff_t(info & 7) >= noStopBefore_;
  }

  size_t StopClassic(size_t p, uint32_t info) {
    running_ = false;
    reported_ = std::max(reported_, ptrdiff_t(p));
    return p - (info & 7);
  }

  // Appends the words of the output chain in `info`, all ending just before
  // t + end, unless an earlier run has reported that end.
  void Report(uint32_t info, const uint8_t* t, size_t end) {
    int32_t w = int32_t(info >> Compiled::kWordShift) - 1;
    if (w < 0 || ptrdiff_t(end) <= reported_) return;
    cpBase_ += CountCodePoints(counted_, t + end);
    counted_ = t + end;
    const int64_t stop = cpBase_;
    for (; w >= 0; w = a_.words[size_t(w)].next) {
      const Compiled::Word& word = a_.words[size_t(w)];
      out_.push_back(Match{word.meta, stop - word.length, stop});
    }
  }

  const Compiled& a_;
  Matches& out_;
  bool running_;  // a run is going on (else the filter)
  bool classic_;  // the run follows failure links
  int32_t state_ = 0;
  ptrdiff_t runStart_ = 0;   // where the current run started (chunk-relative)
  ptrdiff_t reported_ = -1;  // every match ending here or before is reported
  ptrdiff_t noStopBefore_ = 0;  // a classic run resumes the filter here or later
  const size_t longWindow_;     // the largest window in use
  const bool twoTiers_;
  int64_t cpBase_ = 0;       // code points before counted_
  const uint8_t* counted_ = nullptr;
};

// ---------------------------------------------------------------------------
// Compilation.


// A word in search form: bytes [offset, offset + size) of the builder's
// key buffer.
struct Key {
  size_t offset;
  uint32_t size;
  int32_t length;  // code points
  int32_t meta;    // index into the builder's metas
};

}  // namespace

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
  std::vector<Key> keys;        // the search form of metas[i] is keys[i]
  std::string keyBytes;
  int64_t size = 0;
  bool caseInsensitive = false;
};

namespace {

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

size_t HeapBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

size_t HeapBytes(const std::vector<std::string>& list) {
  size_t n = list.capacity() * sizeof(std::string);
  for (const std::string& s : list) n += HeapBytes(s);
  return n;
}

// Inputs that are not case-sensitive valid UTF-8 are converted and searched
// in chunks of this many bytes, on the stack.
constexpr size_t kChunkBytes = 16 * 1024;

}  // namespace

namespace detail {

namespace {
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kMappedFrom = size_t(4) << 20;
}  // namespace

void* AllocateMatches(size_t bytes) {
#ifdef __linux__
  if (bytes >= kMappedFrom) {
    // Map one huge page more than needed and cut the range down to a
    // 2 MiB-aligned one: only aligned ranges can be backed by huge pages.
    const size_t length = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void* mapped = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = uintptr_t(mapped);
    const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    if (aligned > start) munmap(mapped, aligned - start);
    const uintptr_t tail = aligned + length;
    if (start + length + kHugePage > tail) munmap(reinterpret_cast<void*>(tail), start + length + kHugePage - tail);
    madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
  }
#endif
  return ::operator new(bytes);
}

void FreeMatches(void* p, size_t bytes) noexcept {
#ifdef __linux__
  if (bytes >= kMappedFrom) {
    munmap(p, (bytes + kHugePage - 1) & ~(kHugePage - 1));
    return;
  }
#endif
  ::operator delete(p);
}

}  // namespace detail

size_t Automaton::MemoryBytes() const {
  size_t n = sizeof(Automaton) + HeapBytes(levels_);
  if (!compiled_) return n;
  const Compiled& a = *compiled_;
  for (const Compiled::Tier& tier : a.tiers) {
    n += tier.bits.capacity() * sizeof(uint64_t) + tier.prefixes.capacity() * sizeof(Compiled::Prefix);
  }
  n += sizeof(Compiled) + a.states.capacity() * sizeof(Compiled::State) +
       a.words.capacity() * sizeof(Compiled::Word) +
       a.dfa.capacity() * sizeof(uint32_t) +
       a.metas.size() * sizeof(WordMeta);
  for (const WordMeta& m : a.metas) n += HeapBytes(m.Word) + HeapBytes(m.Levels) + HeapBytes(m.Remarks);
  return n;
}

Builder::Builder(bool caseInsensitive) : trie_(std::make_unique<Trie>()) {
  trie_->caseInsensitive = caseInsensitive;
}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

void Builder::Add(std::string_view word, const std::vector<std::string>& levels,
                  const std::vector<std::string>& remarks) {
  if (word.empty()) return;
  Trie& trie = *trie_;
  // The search form of the word (the UTF-8 of its folded code points) goes
  // to the end of keyBytes; it stays there only if the word is new.
  const size_t offset = trie.keyBytes.size();
  int32_t cur = 0;
  int64_t count = 0;
  const uint8_t* p = Bytes(word);
  const uint8_t* const end = p + word.size();
  while (p < end) {
    char32_t c = base::DecodeRune(p, end);
    if (trie.caseInsensitive) c = fold(c);
    ++count;
    cur = trie.Child(cur, int32_t(c), count);
    uint8_t enc[4];
    trie.keyBytes.append(reinterpret_cast<const char*>(enc), size_t(EncodeRune(c, enc)));
  }
  WordMeta meta{std::string(word), cleanStrings(levels), cleanStrings(remarks)};
  Trie::node& n = trie.nodes[size_t(cur)];
  if (n.meta >= 0) {
    trie.keyBytes.resize(offset);
    trie.metas[size_t(n.meta)] = std::move(meta);
    return;
  }
  ++trie.size;
  n.meta = int32_t(trie.metas.size());
  trie.metas.push_back(std::move(meta));
  trie.keys.push_back(Key{offset, uint32_t(trie.keyBytes.size() - offset), int32_t(count), n.meta});
}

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

MatchList Automaton::FindAll(std::string_view text) const {
  if (size_ == 0 || text.empty()) return {};
  Matches out;
  Scanner scanner(*compiled_, out);
  const uint8_t* p = Bytes(text);
  const uint8_t* const end = p + text.size();
  if (!caseInsensitive_ && ValidUtf8(p, text.size())) {
    scanner.Feed(p, text.size(), true);
  } else {
    uint8_t chunk[kChunkBytes];
    while (p < end) {
      const size_t n = caseInsensitive_ ? ToSearchForm<true>(p, end, chunk, sizeof chunk)
                                        : ToSearchForm<false>(p, end, chunk, sizeof chunk);
      scanner.Feed(chunk, n, p == end);
    }
  }
  if (out.empty()) return {};
  return MatchList(shared_from_this(), std::move(out));
}

}  // namespace valdorn::matcher
