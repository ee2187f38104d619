// Request target decoding over Boost.URL; see target.h.
#include "http/target.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/pct_string_view.hpp>

namespace valdorn::http {
namespace {

namespace urls = boost::urls;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bytes RFC 3986 allows unescaped in a path or a query: unreserved,
// sub-delims, ":", "@", "/" and "?".
bool AllowedRaw(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) !=
                       std::string_view::npos;
}

void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Escapes what RFC 3986 forbids. A "%" that does not start a valid escape
// fails in the path (the request is malformed) and is escaped in the query
// (a bad parameter should not cost the whole request).
bool ToStrict(std::string_view in, bool query, std::string& out) {
  out.reserve(out.size() + in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c == '%') {
      if (i + 2 < in.size() && IsHex(in[i + 1]) && IsHex(in[i + 2])) {
        out.append(in.substr(i, 3));
        i += 2;
      } else if (query) {
        out.append("%25");
      } else {
        return false;
      }
    } else if (AllowedRaw(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(out, c);
    }
  }
  return true;
}

std::optional<std::string> DecodePath(std::string_view strict) {
  auto pv = urls::make_pct_string_view(strict);
  if (!pv) return std::nullopt;
  return pv->decode();
}

std::optional<Target> ParseOriginForm(std::string_view target) {
  const size_t q = target.find('?');
  std::string strictPath, strictQuery;
  if (!ToStrict(target.substr(0, q), false, strictPath)) return std::nullopt;
  if (q != std::string_view::npos && !ToStrict(target.substr(q + 1), true, strictQuery)) {
    return std::nullopt;
  }
  auto path = DecodePath(strictPath);
  if (!path) return std::nullopt;
  return Target{std::move(*path), std::move(strictQuery)};
}

// "scheme://authority/path?query": only the part after the authority is
// brought into strict form, so that "[::1]" hosts survive.
std::optional<Target> ParseAbsoluteForm(std::string_view target) {
  const size_t sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  size_t restAt = target.find_first_of("/?", sep + 3);
  if (restAt == std::string_view::npos) restAt = target.size();
  std::string strict(target.substr(0, restAt));
  const std::string_view rest = target.substr(restAt);
  const size_t q = rest.find('?');
  if (!ToStrict(rest.substr(0, q), false, strict)) return std::nullopt;
  if (q != std::string_view::npos) {
    strict.push_back('?');
    if (!ToStrict(rest.substr(q + 1), true, strict)) return std::nullopt;
  }
  auto u = urls::parse_absolute_uri(strict);
  if (!u) return std::nullopt;
  return Target{u->path(), std::string(u->encoded_query())};
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view method, std::string_view target) {
  if (target.empty()) return std::nullopt;
  // Boost.URL refuses the asterisk form; the router answers it.
  if (target == "*") return Target{"*", ""};
  if (target[0] == '/') return ParseOriginForm(target);
  // CONNECT names a host and port, not a path.
  if (method == "CONNECT") return Target{"", ""};
  return ParseAbsoluteForm(target);
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  if (query.empty()) return std::nullopt;
  auto params = urls::parse_query(query);
  if (!params) return std::nullopt;
  urls::encoding_opts opt;
  opt.space_as_plus = true;
  for (const auto& p : *params) {
    if (p.key.decode(opt) != key) continue;
    if (!p.has_value) return std::string();
    return p.value.decode(opt);
  }
  return std::nullopt;
}

std::string_view RawQuery(std::string_view target) {
  const size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

}  // namespace valdorn::http
