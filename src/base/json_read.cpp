/*
 * ParseJson runs boost::json's basic_parser once over the text, with TreeBuilder as its handler.
 * The handler's callbacks build a JsonValue tree by appending each value to the innermost open
 * container, or to the root when no container is open. After parsing, the mode decides whether
 * trailing bytes matter, and errors name the offset and the byte found there. The remaining
 * functions fill record fields from the tree: kind names for messages, member-name matching, and
 * decoders for strings and string lists.
 */
#include "base/json_read.h"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "base/text.h"

namespace valdorn::base {
namespace {

namespace json = boost::json;

// Builds a JsonValue tree from the parser's events. `path_` holds the open
// containers from the root down; a container's storage only grows while it
// is the innermost open one, so the pointers to its ancestors stay valid.
class TreeBuilder {
 public:
  // basic_parser reads these limits from its handler. The largest size_t leaves object, array, key
  // and string lengths without a parser limit.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  JsonValue root;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return Open(JsonValue::Kind::Object); }
  bool on_object_end(std::size_t, json::error_code&) { return Close(); }
  bool on_array_begin(json::error_code&) { return Open(JsonValue::Kind::Array); }
  bool on_array_end(std::size_t, json::error_code&) { return Close(); }
  // A key split across several input parts collects in key_. on_key turns the full key into valid
  // UTF-8 and parks it in pendingKey_, where the next Add for an object member picks it up.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    pendingKey_ = ToValidUtf8(key_);
    key_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    str_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    str_.append(s.data(), s.size());
    JsonValue& v = Add(JsonValue::Kind::String);
    // Valid text is moved in without a copy; otherwise each bad byte is replaced.
    v.str = IsValidUtf8(str_) ? std::move(str_) : ToValidUtf8(str_);
    str_.clear();
    return true;
  }
  // The number's text is ignored; the parser delivers the final value to on_int64, on_uint64 or
  // on_double.
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    Add(JsonValue::Kind::Int).i64 = i;
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    Add(JsonValue::Kind::Uint).u64 = u;
    return true;
  }
  bool on_double(double d, json::string_view, json::error_code&) {
    Add(JsonValue::Kind::Double).f64 = d;
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    Add(JsonValue::Kind::Bool).boolean = b;
    return true;
  }
  bool on_null(json::error_code&) {
    Add(JsonValue::Kind::Null);
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // The parent is always the container on top of path_. Appending to it may reallocate its vector,
  // which moves only closed siblings.
  JsonValue& Add(JsonValue::Kind kind) {
    JsonValue* slot;
    if (path_.empty()) {
      slot = &root;
    } else if (JsonValue* parent = path_.back(); parent->kind == JsonValue::Kind::Array) {
      slot = &parent->items.emplace_back();
    } else {
      slot = &parent->members.emplace_back(std::move(pendingKey_), JsonValue{}).second;
    }
    slot->kind = kind;
    return *slot;
  }
  bool Open(JsonValue::Kind kind) {
    path_.push_back(&Add(kind));
    return true;
  }
  // Closing pops the innermost container; the member and element counts the parser reports are not
  // needed, since the vectors already hold them.
  bool Close() {
    path_.pop_back();
    return true;
  }

  std::vector<JsonValue*> path_;
  std::string key_, pendingKey_, str_;
};

// Only these four bytes count as JSON white space; isspace would also accept \v and \f.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// For example, 'x' at offset 3 gives "at offset 3 (character 'x')", and byte 0xc3 there gives "at
// offset 3 (byte 0xc3)".
std::string DescribeAt(std::string_view text, size_t offset) {
  if (offset >= text.size()) return "at end of input";
  unsigned char c = static_cast<unsigned char>(text[offset]);
  if (c >= 0x20 && c < 0x7F) return fmt::format("at offset {} (character '{}')", offset, char(c));
  return fmt::format("at offset {} (byte 0x{:02x})", offset, c);
}

}  // namespace

std::expected<JsonValue, Error> ParseJson(std::string_view text, JsonMode mode) {
  if (mode == JsonMode::FirstValue) {
    size_t i = 0;
    while (i < text.size() && IsJsonSpace(text[i])) ++i;
    // Blank input is reported here as "EOF"; the parser alone would report it as incomplete, which
    // maps to "unexpected EOF".
    if (i == text.size()) return std::unexpected(Error{"EOF"});
  }
  json::parse_options opts;
  opts.max_depth = kMaxJsonDepth;
  opts.allow_invalid_utf8 = true;
  json::basic_parser<TreeBuilder> parser(opts);
  json::error_code ec;
  // With more set to false, the input is final. used counts the bytes consumed, so it marks either
  // where an error was found or where the value ended.
  const size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (ec == json::error::incomplete) {
      if (mode == JsonMode::FirstValue) return std::unexpected(Error{"unexpected EOF"});
      return std::unexpected(Error{"unexpected end of JSON input"});
    }
    return std::unexpected(Error{fmt::format("{} {}", ec.message(), DescribeAt(text, used))});
  }
  // Only white space may follow the value: "1 2" fails with "extra data after top-level value at
  // offset 2 (character '2')". In FirstValue mode the same input gives 1.
  if (mode == JsonMode::WholeDocument) {
    size_t rest = used;
    while (rest < text.size() && IsJsonSpace(text[rest])) ++rest;
    if (rest < text.size()) {
      return std::unexpected(Error{"extra data after top-level value " + DescribeAt(text, rest)});
    }
  }
  return std::move(parser.handler().root);
}

std::string_view JsonKindName(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return "bool";
    case JsonValue::Kind::Int:
    case JsonValue::Kind::Uint:
    case JsonValue::Kind::Double: return "number";
    case JsonValue::Kind::String: return "string";
    case JsonValue::Kind::Array: return "array";
    case JsonValue::Kind::Object: return "object";
  }
  // Reached only by a value outside the enumerators.
  return "value";
}

// For example, a number where field "name" wants a string gives: json: cannot unmarshal number
// into field "name" of type string.
Error JsonTypeError(const JsonValue& v, std::string_view field, std::string_view want) {
  return Error{fmt::format("json: cannot unmarshal {} into field {} of type {}", JsonKindName(v),
                           Quote(field), want)};
}

// Two passes make an exact match win over an earlier case-insensitive one. With names {"Word",
// "word"}, the key "word" gives 1 and "WORD" gives 0.
int JsonFieldIndex(std::string_view key, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return int(i);
  for (size_t i = 0; i < names.size(); ++i)
    if (EqualFold(names[i], key)) return int(i);
  return -1;
}

std::expected<void, Error> DecodeJsonString(const JsonValue& v, std::string_view field,
                                            std::string& out) {
  // Null returns success without touching out, so it keeps whatever out held before.
  if (v.kind == JsonValue::Kind::Null) return {};
  if (v.kind != JsonValue::Kind::String) return std::unexpected(JsonTypeError(v, field, "string"));
  out = v.str;
  return {};
}

std::expected<void, Error> DecodeJsonStringList(const JsonValue& v, std::string_view field,
                                                std::vector<std::string>& out) {
  // out is cleared first, so after a bad element it holds only the strings that came before it.
  out.clear();
  if (v.kind == JsonValue::Kind::Null) return {};
  if (v.kind != JsonValue::Kind::Array) return std::unexpected(JsonTypeError(v, field, "[]string"));
  out.reserve(v.items.size());
  for (const JsonValue& item : v.items) {
    if (item.kind == JsonValue::Kind::Null) {
      out.emplace_back();
    } else if (item.kind == JsonValue::Kind::String) {
      out.push_back(item.str);
    } else {
      return std::unexpected(JsonTypeError(item, field, "string"));
    }
  }
  return {};
}

}  // namespace valdorn::base
