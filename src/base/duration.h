// Spans of time in their text form, as operators write them on the command
// line and read them in the log: "30s", "1m30s", "1h0m0s", "500ms", "0s".
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace valdorn::base {

// Parses a signed sequence of decimal numbers, each with an optional
// fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"): "300ms",
// "-1.5h", "2h45m". A bare "0" is accepted; a number without a unit is not.
std::expected<std::chrono::nanoseconds, Error> ParseDuration(std::string_view s);

// The text form: hours, minutes and seconds ("1h0m0s", "1m30s", "30s",
// "1.5s") from one second up; below it a single unit ("500ms", "1.5µs",
// "10ns"); "0s" for zero.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace valdorn::base
