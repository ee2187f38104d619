/*
 * Converts between nanosecond spans and their unit-suffixed text. ParseDuration walks the input
 * one number-and-unit group at a time. It sums an unsigned magnitude capped at 2^63 and applies
 * the sign only at the end. FormatDuration builds its text backwards through FormatFrac and
 * FormatInt, then reverses it once.
 */
#include "base/duration.h"

#include <cstdint>

#include "base/text.h"

namespace valdorn::base {
namespace {

// 2^63 is the magnitude of the most negative int64 and so the largest total a negative duration
// can reach.
constexpr uint64_t kMaxMagnitude = uint64_t(1) << 63;

Error Invalid(std::string_view orig) { return Error{"time: invalid duration " + Quote(orig)}; }

// Nanoseconds per unit; 0 marks an unknown unit, which the parser turns into an error.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Writes the fraction of v with prec digits into the tail of buf (trailing
// zeros and a bare point omitted) and returns v / 10^prec.
uint64_t FormatFrac(std::string& rev, uint64_t v, int prec) {
  // Low-order zeros are skipped until the first nonzero digit. For example, 1500 with prec 3
  // appends "5." in reverse and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev.push_back(char('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void FormatInt(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(char('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

std::expected<std::chrono::nanoseconds, Error> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::unexpected(Invalid(orig));
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return std::unexpected(Invalid(orig));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checked before multiplying, so v * 10 cannot wrap.
      if (v > kMaxMagnitude / 10) return std::unexpected(Invalid(orig));
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kMaxMagnitude) return std::unexpected(Invalid(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction part; digits beyond what fits are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        // Once the fraction would overflow, later digits are consumed but dropped, and scale stays
        // at the precision actually kept.
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + uint64_t(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A lone "." with no digits on either side is rejected.
    if (!pre && !post) return std::unexpected(Invalid(orig));
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    if (k == 0) return std::unexpected(Error{"time: missing unit in duration " + Quote(orig)});
    const std::string_view unitText = s.substr(0, k);
    s.remove_prefix(k);
    const uint64_t unit = UnitNanos(unitText);
    if (unit == 0) {
      return std::unexpected(
          Error{"time: unknown unit " + Quote(unitText) + " in duration " + Quote(orig)});
    }
    if (v > kMaxMagnitude / unit) return std::unexpected(Invalid(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5h", f = 5 and scale = 10, so 5 × 3600e9 / 10 = 1800e9 ns is added to 3600e9.
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > kMaxMagnitude) return std::unexpected(Invalid(orig));
    }
    total += v;
    if (total > kMaxMagnitude) return std::unexpected(Invalid(orig));
  }
  // A negative total may reach 2^63, which 0 - total maps to the minimum int64; a positive total
  // must stay one below that.
  if (neg) return std::chrono::nanoseconds(int64_t(0 - total));
  if (total > kMaxMagnitude - 1) return std::unexpected(Invalid(orig));
  return std::chrono::nanoseconds(int64_t(total));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = neg ? 0 - uint64_t(n) : uint64_t(n);
  std::string rev;  // built backwards, then reversed
  // Below one second a single unit is chosen by size: plain ns under 1000, three fraction digits
  // for µs and six for ms.
  if (u < 1000000000) {
    if (u == 0) return "0s";
    rev.push_back('s');
    int prec;
    if (u < 1000) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000) {
      prec = 3;
      rev.append("\xb5\xc2");  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = FormatFrac(rev, u, prec);
    FormatInt(rev, u);
  } else {
    rev.push_back('s');
    u = FormatFrac(rev, u, 9);
    // From one second up, seconds keep up to nine fraction digits, and minutes and hours are split
    // off by 60. For example, 90e9 ns gives "1m30s" and 3600e9 gives "1h0m0s".
    FormatInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      FormatInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        FormatInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

}  // namespace valdorn::base
