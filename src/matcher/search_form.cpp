// The conversion of a text into the search form (see search_form.h): every
// invalid byte becomes U+FFFD and, when matching is case-insensitive, every
// code point its fold. ASCII goes eight bytes at a time, and code points that
// fold cannot change are copied without a call to the fold.
#include "matcher/search_form.h"

#include <cstring>

#include "matcher/entry.h"

namespace valdorn::matcher::internal {

namespace {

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

}  // namespace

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

template size_t ToSearchForm<false>(const uint8_t*&, const uint8_t*, uint8_t*, size_t);
template size_t ToSearchForm<true>(const uint8_t*&, const uint8_t*, uint8_t*, size_t);

}  // namespace valdorn::matcher::internal
