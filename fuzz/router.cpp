// Fuzz target: the path cleaner and the router.
//
// Input: byte 0 picks the method (bits 0-2) and HTTP/1.0 or 1.1 (bit 3);
// the rest is a request target as a client sends it, and also, as it is, a
// decoded path for CleanRequestPath.
//
// Checked: CleanRequestPath agrees with a cleaner written here by plain
// string rewriting, is idempotent and its result starts with "/" and holds
// no "//" and no "." or ".." element. Router::Serve over the service's
// route table (plus a slash-only pattern and a deeper prefix) answers "*"
// with 400, an unclean path with a 301 whose Location names the clean path
// and keeps the query and does not redirect again, and any other path with
// the handler of the longest matching pattern.
#include "http/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <string>

#include "driver.h"
#include "http/target.h"

namespace valdorn::fuzz {
namespace {

namespace asio = boost::asio;
using http::Request;
using http::ResponseWriter;

constexpr std::string_view kMethods[8] = {"GET",    "HEAD",    "POST",    "PUT",
                                          "DELETE", "OPTIONS", "CONNECT", "PATCH"};

// Longer paths make the quadratic rewriting below too slow to be useful.
constexpr size_t kMaxRewrite = 4096;

// The cleaning rules applied one rewrite at a time until none applies:
// "//" → "/", "/./" → "/", "/../" at the root → "/", "/x/../" → "/"; then
// the trailing "/" of the request path is kept (except for "/" itself).
std::string RewriteClean(std::string_view in) {
  std::string p = !in.empty() && in[0] == '/' ? std::string(in) : "/" + std::string(in);
  const bool trailing = p.back() == '/';
  p.push_back('/');  // every element now ends with "/"
  for (bool changed = true; changed;) {
    changed = true;
    if (size_t i = p.find("//"); i != std::string::npos) {
      p.erase(i, 1);
    } else if (size_t i = p.find("/./"); i != std::string::npos) {
      p.erase(i, 2);
    } else if (p.starts_with("/../")) {
      p.erase(0, 3);
    } else if (size_t i = p.find("/../"); i != std::string::npos) {
      const size_t prev = p.rfind('/', i - 1);  // i > 0: the root case is above
      p.erase(prev, i + 3 - prev);
    } else {
      changed = false;
    }
  }
  if (p.size() > 1) p.pop_back();
  if (trailing && p != "/") p.push_back('/');
  return p;
}

void CheckClean(std::string_view raw) {
  const std::string clean = http::CleanRequestPath(raw);
  Require(clean.starts_with("/"), "a clean path that does not start with \"/\"");
  Require(http::CleanRequestPath(clean) == clean, "cleaning is not idempotent");
  Require(clean.find("//") == std::string::npos, "a clean path with \"//\"");
  const std::string slashed = clean.ends_with("/") ? clean : clean + "/";
  Require(slashed.find("/./") == std::string::npos && slashed.find("/../") == std::string::npos,
          "a clean path with a \".\" or \"..\" element");
  if (raw.size() <= kMaxRewrite) {
    Require(clean == RewriteClean(raw), "CleanRequestPath differs from the rewriting cleaner");
  }
}

// A request as the server presents it after parsing the header.
class FakeRequest final : public Request {
 public:
  FakeRequest(std::string_view method, std::string_view target, http::Target parsed,
              unsigned version)
      : method_(method), target_(target), parsed_(std::move(parsed)), version_(version) {}
  std::string_view Method() const override { return method_; }
  std::string_view Target() const override { return target_; }
  const std::string& Path() const override { return parsed_.path; }
  std::optional<std::string> Query(std::string_view key) const override {
    return http::QueryValue(parsed_.query, key);
  }
  std::string_view Header(std::string_view) const override { return {}; }
  unsigned Version() const override { return version_; }
  std::optional<uint64_t> ContentLength() const override { return std::nullopt; }
  bool HasBody() const override { return false; }
  asio::awaitable<http::BodyStatus> ReadBody(uint64_t) override { co_return http::BodyStatus::Ok; }
  const std::string& Body() const override { return body_; }

 private:
  std::string method_, target_;
  http::Target parsed_;
  unsigned version_;
  std::string body_;
};

constexpr std::string_view kExact[] = {"/check",       "/reload",      "/levels",
                                       "/health",      "/words",       "/stats",
                                       "/stats/reset", "/auth/status", "/auth/verify"};
// Longest first, as the router must prefer them.
constexpr std::string_view kPrefixes[] = {"/words/deep/", "/words/", "/tree/", "/"};

const http::Router& TheRouter() {
  static const http::Router router = [] {
    http::Router r;
    auto named = [](std::string_view name) {
      return [name](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        w.Write("handler:" + std::string(name));
        co_return;
      };
    };
    for (std::string_view p : kExact) r.Handle(std::string(p), named(p));
    for (std::string_view p : kPrefixes) r.Handle(std::string(p), named(p));
    return r;
  }();
  return router;
}

// The pattern that must serve a path that needs no redirect; empty for none.
std::string_view ExpectedPattern(std::string_view path) {
  for (std::string_view p : kExact) {
    if (p == path) return p;
  }
  for (std::string_view p : kPrefixes) {
    if (path.starts_with(p)) return p;
  }
  return {};
}

// A path that names a "/"-ended pattern without its slash, and has no
// pattern of its own, is redirected to the slashed form.
bool NeedsSlash(std::string_view path) {
  if (path.empty() || path.ends_with('/')) return false;
  for (std::string_view p : kExact) {
    if (p == path) return false;
  }
  for (std::string_view p : kPrefixes) {
    if (p.size() == path.size() + 1 && p.starts_with(path)) return true;
  }
  return false;
}

std::string Header(const ResponseWriter& w, std::string_view name) {
  auto it = w.Headers().find(name);
  return it == w.Headers().end() ? "" : std::string(it->value());
}

ResponseWriter Serve(std::string_view method, std::string_view target, const http::Target& parsed,
                     unsigned version) {
  static asio::io_context ioc;
  FakeRequest r(method, target, parsed, version);
  ResponseWriter w;
  ioc.restart();
  asio::co_spawn(ioc, TheRouter().Serve(w, r), asio::detached);
  ioc.run();
  return w;
}

// The length of the Location for a path and query: every byte but letters,
// digits and "-_.~$&+,/:;=@" takes three.
size_t LocationLength(std::string_view path, std::string_view query) {
  size_t n = query.empty() ? 0 : 1 + query.size();
  for (const char ch : path) {
    const bool kept = std::isalnum(static_cast<unsigned char>(ch)) ||
                      std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    n += kept ? 1 : 3;
  }
  return n;
}

void CheckRedirect(std::string_view method, std::string_view target, std::string_view expectPath,
                   const ResponseWriter& w, unsigned version) {
  if (LocationLength(expectPath, http::RawQuery(target)) > 65533) {
    Require(w.Status() == 414, "a Location too long for a header is not answered 414");
    return;
  }
  Require(w.Status() == 301, "an unclean path is not redirected");
  const std::string location = Header(w, "Location");
  auto parsed = http::ParseTarget("GET", location);
  Require(parsed.has_value(), "a Location that does not parse as a target");
  Require(parsed->path == expectPath, "a Location that names another path");
  Require(http::RawQuery(location) == http::RawQuery(target), "a Location that loses the query");
  if (method == "CONNECT") return;  // paths of CONNECT are not cleaned
  const ResponseWriter again = Serve(method, location, *parsed, version);
  Require(again.Status() != 301, "a redirect to a path that redirects again");
}

void CheckRoute(std::string_view method, std::string_view target, unsigned version) {
  // Targets with bytes a request line cannot hold never reach the router.
  for (const char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return;
  }
  auto parsed = http::ParseTarget(method, target);
  if (!parsed) return;  // the server answers 400 before routing
  const ResponseWriter w = Serve(method, target, *parsed, version);
  if (target == "*") {
    Require(w.Status() == 400 && w.Body().empty(), "\"*\" is not answered with an empty 400");
    Require((Header(w, "Connection") == "close") == (version >= 11),
            "\"*\" has the wrong Connection header");
    return;
  }
  const std::string& path = parsed->path;
  const std::string clean = method == "CONNECT" ? path : http::CleanRequestPath(path);
  if (NeedsSlash(clean)) return CheckRedirect(method, target, clean + "/", w, version);
  if (clean != path) return CheckRedirect(method, target, clean, w, version);
  const std::string_view pattern = ExpectedPattern(path);
  if (pattern.empty()) {
    Require(w.Status() == 404, "a path without a pattern is not answered 404");
    return;
  }
  Require(w.Status() == 200 && w.Body() == "handler:" + std::string(pattern),
          "a path is not served by its longest pattern");
}

}  // namespace

void FuzzOne(std::string_view input) {
  if (input.empty()) return;
  const unsigned selector = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  CheckClean(input);
  CheckRoute(kMethods[selector & 7], input, selector & 8 ? 10 : 11);
}

}  // namespace valdorn::fuzz
