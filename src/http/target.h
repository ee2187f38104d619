// Decoding of request targets: the path and the query as endpoints see them.
//
// Clients send many bytes that RFC 3986 does not allow unescaped ("|", "{",
// raw UTF-8, ...), and common servers accept them; Boost.URL is strict. So
// the target is first brought into strict form (such bytes percent-escaped),
// then parsed. Invalid percent-escapes in the path make the target invalid;
// in the query they are kept literally.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace valdorn::http {

struct Target {
  std::string path;   // decoded; "+" stays "+"
  std::string query;  // strict-form query string without "?", for QueryValue
};

// Parses an origin-form ("/a?b"), absolute-form ("http://h/a?b") or, for
// CONNECT, authority-form ("host:443", path empty) target. The asterisk form
// "*" gives the path "*". nullopt for a target that is none of these.
std::optional<Target> ParseTarget(std::string_view method, std::string_view target);

// The first value of `key` in a strict-form query string, decoded with "+"
// as a space; "" for a key without "="; nullopt when the key is absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

// The raw query of a target as sent: what follows the first "?", or "".
std::string_view RawQuery(std::string_view target);

}  // namespace valdorn::http
