// The search: Automaton::FindAll and the Scanner behind it, which runs the
// compiled automaton (compiled.h) over a text in search form, with the
// prefilter that skips the parts of the text far from any word.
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

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "matcher/compiled.h"
#include "matcher/search_form.h"

namespace valdorn::matcher {

namespace {

using Compiled = Automaton::Compiled;
using internal::Bytes;
using internal::Load64;
using internal::ToSearchForm;
using internal::ValidUtf8;

// Number of code points in valid UTF-8: the bytes that are not 10xxxxxx.
// The position of a match is such a count (see search_form.h).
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

#ifdef VALDORN_X86
// A 16-entry byte table looked up by the low nibble of every byte.
__attribute__((target("avx2"))) __m256i Table16(__m256i index, const uint8_t (&t)[16]) {
  const __m128i lane = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(lane), index);
}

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
// runs of the automaton, as the file comment describes.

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
        Candidate& c = cands[i];
        if (c.pos < p) {
          // A run that ended inside the chunk's last positions leaves the
          // rest of them to the classic run from the root, from where the
          // filter resumes.
          if (!c.fromRoot) continue;
          c.pos = p;
        }
        p = Start(t, n, c);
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
    if (base::HasAvx2()) {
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

// Inputs that are not case-sensitive valid UTF-8 are converted and searched
// in chunks of this many bytes, on the stack.
constexpr size_t kChunkBytes = 16 * 1024;

}  // namespace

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
