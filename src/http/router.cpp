// The request router; the rules are in router.h.
#include "http/router.h"

#include <algorithm>

#include "base/path.h"
#include "http/target.h"

namespace valdorn::http {
namespace {

// Path escaping as common servers write Location headers: letters, digits
// and "-_.~$&+,/:;=@" stay, every other byte becomes %XX.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The longest header value a response can carry (the fields keep value
// lengths in 16 bits, two bytes of which the line ending takes).
constexpr size_t kMaxFieldValue = 65533;

}  // namespace

std::string CleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string p;
  if (path[0] != '/') p.push_back('/');
  p.append(path);
  std::string clean = base::CleanPath(p);
  // Cleaning drops a trailing slash; it is part of the route ("/words/"
  // is not "/words"), so it goes back on.
  if (p.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

void NotFound(ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view location,
              std::string_view rawQuery, int status) {
  std::string url = EscapePath(CleanRequestPath(location));
  if (!rawQuery.empty()) url.append("?").append(rawQuery);
  if (url.size() > kMaxFieldValue) {
    // Escaping can triple a path: a target that fits in the request's
    // header may give a Location that no header field can hold.
    w.WriteHeader(414);
    return;
  }
  w.SetHeader("Location", url);
  const bool withBody = (r.Method() == "GET" || r.Method() == "HEAD") &&
                        w.Headers().find("Content-Type") == w.Headers().end();
  if (withBody) w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (withBody) w.Write("<a href=\"" + HtmlEscape(url) + "\">Moved Permanently</a>.\n\n");
}

void Router::Handle(std::string pattern, Handler handler) {
  if (pattern.ends_with('/') &&
      std::find(prefixes_.begin(), prefixes_.end(), pattern) == prefixes_.end()) {
    prefixes_.push_back(pattern);
    std::stable_sort(
        prefixes_.begin(), prefixes_.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
  routes_.insert_or_assign(std::move(pattern), std::move(handler));
}

const Handler* Router::Match(std::string_view path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  for (const std::string& prefix : prefixes_) {
    if (path.starts_with(prefix)) return &routes_.find(prefix)->second;
  }
  return nullptr;
}

bool Router::ShouldRedirectToSlash(std::string_view path) const {
  if (path.empty() || path.back() == '/' || routes_.contains(path)) return false;
  std::string slashed(path);
  slashed.push_back('/');
  return routes_.contains(slashed);
}

asio::awaitable<void> Router::Serve(ResponseWriter& w, Request& r) const {
  if (r.Target() == "*") {
    if (r.Version() >= 11) w.SetHeader("Connection", "close");
    w.WriteHeader(400);
    co_return;
  }
  const std::string_view rawQuery = RawQuery(r.Target());
  const std::string& path = r.Path();
  // CONNECT targets are not paths of ours to tidy; only the slash redirect
  // applies to them.
  const std::string clean = r.Method() == "CONNECT" ? path : CleanRequestPath(path);
  if (ShouldRedirectToSlash(clean)) {
    Redirect(w, r, clean + "/", rawQuery, 301);
    co_return;
  }
  if (clean != path) {
    Redirect(w, r, clean, rawQuery, 301);
    co_return;
  }
  const Handler* h = Match(path);
  if (h == nullptr) {
    NotFound(w);
    co_return;
  }
  co_await (*h)(w, r);
}

}  // namespace valdorn::http
