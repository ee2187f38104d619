// Small text helpers of the HTTP endpoints.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace valdorn::api {

// Drops prefix from the front of path when it is there, then trims Unicode
// white space from both ends.
std::string trimPrefixPath(std::string_view path, std::string_view prefix);

// A base-10 integer ("+" or "-" allowed in front, ASCII digits only, within
// the signed 64-bit range) that is greater than zero.
std::expected<int64_t, base::Error> parsePositiveInt(std::string_view text);

}  // namespace valdorn::api
