// The JSON reader: a small document tree built on boost::json::basic_parser,
// and the rules by which our records are filled from it.
//
// The tree keeps every object member in document order, duplicates
// included, so "later duplicate wins" and case-insensitive member names can
// be applied exactly (a map-based tree would keep the first key's position).
// Invalid UTF-8 inside strings and keys becomes U+FFFD, one per bad byte.
// Nesting deeper than kMaxJsonDepth is refused rather than recursed into.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace valdorn::base {

inline constexpr size_t kMaxJsonDepth = 1000;

struct JsonValue {
  enum class Kind : uint8_t { Null, Bool, Int, Uint, Double, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t i64 = 0;   // Kind::Int
  uint64_t u64 = 0;  // Kind::Uint: integers above INT64_MAX
  double f64 = 0;    // Kind::Double: fractions, exponents, huge integers
  std::string str;   // Kind::String
  std::vector<JsonValue> items;                             // Kind::Array
  std::vector<std::pair<std::string, JsonValue>> members;  // Kind::Object, document order

  bool IsNull() const { return kind == Kind::Null; }
};

enum class JsonMode {
  // Exactly one value, surrounded by JSON white space only (files).
  WholeDocument,
  // The first value only; whatever follows it is not looked at. An empty or
  // blank input fails with "EOF", input that ends inside a value with
  // "unexpected EOF" (request bodies).
  FirstValue,
};

std::expected<JsonValue, Error> ParseJson(std::string_view text, JsonMode mode);

// The JSON type word of a value for error texts: "string", "number", ...
std::string_view JsonKindName(const JsonValue& v);

// "json: cannot unmarshal KIND into field "FIELD" of type WANT".
Error JsonTypeError(const JsonValue& v, std::string_view field, std::string_view want);

// Which of names a member key fills: an exact match first, otherwise a
// match without regard to letter case; -1 when none.
int JsonFieldIndex(std::string_view key, std::span<const std::string_view> names);

// A string member: null leaves out unchanged; anything but a string fails.
std::expected<void, Error> DecodeJsonString(const JsonValue& v, std::string_view field,
                                            std::string& out);

// A list-of-strings member: null gives an empty list; an array's elements
// must be strings or null (null is the empty text); anything else fails.
std::expected<void, Error> DecodeJsonStringList(const JsonValue& v, std::string_view field,
                                                std::vector<std::string>& out);

}  // namespace valdorn::base
