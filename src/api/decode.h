// Request bodies: one JSON value decoded into a record. Only the first value
// of the body is read; member names match without regard to letter case;
// a later duplicate wins; unknown members are ignored; null leaves a member
// empty; a value of the wrong type fails. An empty body fails with "EOF",
// one that ends inside a value with "unexpected EOF".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "matcher/entry.h"

namespace valdorn::api {

struct checkRequest {
  std::string Text;
};

std::expected<checkRequest, base::Error> decodeCheckRequest(std::string_view body);

// An Entry: "word" a string, "levels" and "remarks" arrays of strings.
std::expected<matcher::Entry, base::Error> decodeEntry(std::string_view body);

}  // namespace valdorn::api
