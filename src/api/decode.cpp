/*
 * Turns a request body into a checkRequest or an Entry. parseRecord reads the body's first JSON
 * value and rejects anything but an object or null. Each decoder then walks the object's members
 * in order, keeping only those whose names resolve to one of its fields. Because members are
 * applied in sequence, a repeated name overwrites the earlier one.
 */
#include "api/decode.h"

#include <array>

#include "base/json_read.h"

namespace valdorn::api {
namespace {

using base::JsonValue;

// The body's first value, which must be an object or null.
std::expected<JsonValue, base::Error> parseRecord(std::string_view body, std::string_view type) {
  auto v = base::ParseJson(body, base::JsonMode::FirstValue);
  // A parse failure is passed up unchanged, so the caller sees the parser's own message.
  if (!v) return v;
  if (!v->IsNull() && v->kind != JsonValue::Kind::Object) {
    return std::unexpected(base::Error{"json: cannot unmarshal " + std::string(base::JsonKindName(*v)) +
                                       " into value of type " + std::string(type)});
  }
  return v;
}

}  // namespace

std::expected<checkRequest, base::Error> decodeCheckRequest(std::string_view body) {
  auto v = parseRecord(body, "checkRequest");
  if (!v) return std::unexpected(v.error());
  static constexpr std::array<std::string_view, 1> kNames = {"text"};
  checkRequest req;
  for (auto& [key, value] : v->members) {
    // JsonFieldIndex gives the member's position in kNames; any result other than 0 means the
    // member is not "text", so it is skipped.
    if (base::JsonFieldIndex(key, kNames) != 0) continue;
    if (value.kind == JsonValue::Kind::String) {
      req.Text = std::move(value.str);  // the body's text can be megabytes: move, do not copy
    } else if (auto r = base::DecodeJsonString(value, "text", req.Text); !r) {
      return std::unexpected(r.error());
    }
  }
  return req;
}

std::expected<matcher::Entry, base::Error> decodeEntry(std::string_view body) {
  auto v = parseRecord(body, "Entry");
  if (!v) return std::unexpected(v.error());
  static constexpr std::array<std::string_view, 3> kNames = {"word", "levels", "remarks"};
  matcher::Entry e;
  for (const auto& [key, value] : v->members) {
    // A default-constructed result already holds success, so unknown members (the default case)
    // reach the check below without failing.
    std::expected<void, base::Error> r;
    switch (base::JsonFieldIndex(key, kNames)) {
      case 0: r = base::DecodeJsonString(value, "word", e.Word); break;
      case 1: r = base::DecodeJsonStringList(value, "levels", e.Levels); break;
      case 2: r = base::DecodeJsonStringList(value, "remarks", e.Remarks); break;
      default: break;
    }
    if (!r) return std::unexpected(r.error());
  }
  return e;
}

}  // namespace valdorn::api
