// Fuzz target: the reader of JSON request bodies. Bytes → ParseJson in both
// modes, decodeCheckRequest and decodeEntry.
//
// Checked: every string and key of a parsed tree is valid UTF-8 and the
// tree is no deeper than the limit; a whole document is also a first value
// with the same tree, and what follows a first value never changes it; the
// two decoders agree with a plain reading of the tree (members matched by
// name, the later one winning, null leaving a field alone, any other type a
// failure); a decoded entry normalizes to a fixed point whose variants
// hold no comma and nothing to trim.
#include <array>
#include <span>
#include <string>
#include <vector>

#include "api/decode.h"
#include "base/json_read.h"
#include "base/text.h"
#include "driver.h"
#include "matcher/entry.h"

namespace valdorn::fuzz {
namespace {

using base::JsonValue;

bool Same(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case JsonValue::Kind::Null:
      return true;
    case JsonValue::Kind::Bool:
      return a.boolean == b.boolean;
    case JsonValue::Kind::Int:
      return a.i64 == b.i64;
    case JsonValue::Kind::Uint:
      return a.u64 == b.u64;
    // Boost.JSON 1.81 does not always round a long fraction correctly, and
    // how it rounds depends on how many bytes follow the number in the
    // buffer (922.4775807095567744 comes out one unit in the last place
    // apart). The service reads no fractional value, so only the kind counts.
    case JsonValue::Kind::Double:
      return true;
    case JsonValue::Kind::String:
      return a.str == b.str;
    case JsonValue::Kind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (size_t i = 0; i < a.items.size(); ++i) {
        if (!Same(a.items[i], b.items[i])) return false;
      }
      return true;
    case JsonValue::Kind::Object:
      if (a.members.size() != b.members.size()) return false;
      for (size_t i = 0; i < a.members.size(); ++i) {
        if (a.members[i].first != b.members[i].first) return false;
        if (!Same(a.members[i].second, b.members[i].second)) return false;
      }
      return true;
  }
  return false;
}

void CheckTree(const JsonValue& v, size_t depth) {
  Require(depth <= base::kMaxJsonDepth, "a tree deeper than the nesting limit");
  if (v.kind == JsonValue::Kind::String)
    Require(base::IsValidUtf8(v.str), "a string that is not valid UTF-8");
  for (const JsonValue& item : v.items) CheckTree(item, depth + 1);
  for (const auto& [key, value] : v.members) {
    Require(base::IsValidUtf8(key), "a key that is not valid UTF-8");
    CheckTree(value, depth + 1);
  }
}

// What a record decoder must make of the tree: null or an object; for each
// member whose key names a field, in order, a string (for a list field an
// array of strings and nulls) replaces the field's value; null keeps a text
// field and empties a list field; any other value fails.
struct ModelField {
  std::string_view name;
  bool list;
  bool set = false;
  std::string str;
  std::vector<std::string> items;
};

bool Model(const JsonValue& doc, std::span<ModelField> fields) {
  if (doc.kind != JsonValue::Kind::Null && doc.kind != JsonValue::Kind::Object) return false;
  std::vector<std::string_view> names;
  for (const ModelField& f : fields) names.push_back(f.name);
  for (const auto& [key, value] : doc.members) {
    const int i = base::JsonFieldIndex(key, names);
    if (i < 0) continue;
    ModelField& f = fields[size_t(i)];
    if (value.kind == JsonValue::Kind::Null) {
      if (f.list) f.items.clear();
      continue;
    }
    if (!f.list) {
      if (value.kind != JsonValue::Kind::String) return false;
      f.str = value.str;
      continue;
    }
    if (value.kind != JsonValue::Kind::Array) return false;
    f.items.clear();
    for (const JsonValue& item : value.items) {
      if (item.kind == JsonValue::Kind::String) {
        f.items.push_back(item.str);
      } else if (item.kind == JsonValue::Kind::Null) {
        f.items.emplace_back();
      } else {
        return false;
      }
    }
  }
  return true;
}

void CheckCheckRequest(std::string_view input, const std::expected<JsonValue, base::Error>& doc) {
  auto req = api::decodeCheckRequest(input);
  if (!doc) {
    Require(!req && req.error().message == doc.error().message,
            "decodeCheckRequest does not fail as the parser does");
    return;
  }
  std::array<ModelField, 1> fields = {ModelField{"text", false}};
  const bool ok = Model(*doc, fields);
  Require(req.has_value() == ok, "decodeCheckRequest accepts or refuses unlike the model");
  if (!ok) return;
  Require(req->Text == fields[0].str, "decodeCheckRequest's text differs from the model");
  Require(base::IsValidUtf8(req->Text), "a decoded text that is not valid UTF-8");
}

void CheckEntry(std::string_view input, const std::expected<JsonValue, base::Error>& doc) {
  auto entry = api::decodeEntry(input);
  if (!doc) {
    Require(!entry && entry.error().message == doc.error().message,
            "decodeEntry does not fail as the parser does");
    return;
  }
  std::array<ModelField, 3> fields = {ModelField{"word", false}, ModelField{"levels", true},
                                      ModelField{"remarks", true}};
  const bool ok = Model(*doc, fields);
  Require(entry.has_value() == ok, "decodeEntry accepts or refuses unlike the model");
  if (!ok) return;
  Require(entry->Word == fields[0].str && entry->Levels == fields[1].items &&
              entry->Remarks == fields[2].items,
          "decodeEntry's entry differs from the model");
  const matcher::Entry n = matcher::NormalizeEntry(*entry);
  Require(matcher::NormalizeEntry(n) == n, "NormalizeEntry is not idempotent");
  for (const std::string& variant : matcher::SplitWords(n.Word)) {
    Require(!variant.empty() && base::TrimSpace(variant) == variant,
            "a blank or untrimmed variant");
    Require(variant.find(',') == std::string::npos && variant.find("，") == std::string::npos,
            "a variant holding a comma");
  }
}

}  // namespace

void FuzzOne(std::string_view input) {
  auto first = base::ParseJson(input, base::JsonMode::FirstValue);
  if (first) {
    CheckTree(*first, 0);
    // What follows the first value is not looked at.
    auto followed = base::ParseJson(std::string(input) + " !", base::JsonMode::FirstValue);
    Require(followed && Same(*followed, *first), "bytes after the first value changed it");
  } else if (input.find_first_not_of(" \t\r\n") == input.npos) {
    Require(first.error().message == "EOF", "a blank body does not fail with \"EOF\"");
  }
  auto whole = base::ParseJson(input, base::JsonMode::WholeDocument);
  if (whole) {
    Require(first && Same(*whole, *first), "a whole document is not the same first value");
  }
  CheckCheckRequest(input, first);
  CheckEntry(input, first);
}

}  // namespace valdorn::fuzz
