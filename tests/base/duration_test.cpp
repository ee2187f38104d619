/*
 * Checks ParseDuration and FormatDuration against signed sequences of decimal numbers with unit
 * suffixes, comparing nanosecond counts.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace valdorn::base {
namespace {

using std::chrono::nanoseconds;

TEST(ParseDuration, Accepted) {
  static const struct {
    const char* in;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"30s", 30'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"500ms", 500'000'000},
      {"-1.5s", -1'500'000'000},
      {"10us", 10'000},
      {"10\u00b5s", 10'000},
      {"7ns", 7},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"2h45m0.5s", 9'900'500'000'000},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in;
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
}

// A bare number other than zero needs a unit, and pieces may not be separated by blanks. A dot
// needs a digit beside it, and an hour count that overflows int64 nanoseconds is refused.
TEST(ParseDuration, Rejected) {
  for (const char* in : {"", "10", "-", "s", "1x", ".s", "1..5s", "1s 2s", "9999999999999h"}) {
    EXPECT_FALSE(ParseDuration(in).has_value()) << in;
  }
}

// Formatting keeps the lower units once a larger one appears, so one hour prints as 1h0m0s. Values
// below a second use ms, µs or ns with trailing zeros removed, so 1500 ns prints as 1.5µs.
TEST(FormatDuration, TextForm) {
  static const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {30'000'000'000, "30s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {500'000'000, "500ms"},
      {1'500'000'000, "1.5s"},
      {1'500, "1.5\u00b5s"},
      {10, "10ns"},
      {-90'000'000'000, "-1m30s"},
      {9'900'500'000'000, "2h45m0.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

}  // namespace
}  // namespace valdorn::base
