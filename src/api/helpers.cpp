/*
 * Text helpers for the endpoints: one turns a path tail into a word, the other turns a query value
 * into a positive count.
 */
#include "api/helpers.h"

#include <charconv>
#include <limits>

#include "base/text.h"

namespace valdorn::api {

// With prefix "/words/", the path "/words/ apple " gives "apple"; a path without the prefix is
// only trimmed.
std::string trimPrefixPath(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return std::string(base::TrimSpace(path));
}

std::expected<int64_t, base::Error> parsePositiveInt(std::string_view text) {
  const std::string quoted = base::Quote(text);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(base::Error{"strconv.ParseInt: parsing " + quoted + ": invalid syntax"});
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  // The negative limit is one larger, so "-9223372036854775808" passes this check and then fails
  // as not positive, while "9223372036854775808" is out of range; from_chars also reports values
  // beyond 64 bits here.
  if (ec != std::errc() || magnitude > limit) {
    return std::unexpected(base::Error{"strconv.ParseInt: parsing " + quoted + ": value out of range"});
  }
  // Both "0" and "-0" pass the syntax and range checks and are rejected here.
  if (negative || magnitude == 0) {
    return std::unexpected(base::Error{"value must be positive: " + quoted});
  }
  return int64_t(magnitude);
}

}  // namespace valdorn::api
