// The router's rules as a client sees them: which handler runs, which
// redirect is sent, and the 400/404 answers.
#include "http/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/target.h"

namespace valdorn::http {
namespace {

namespace asio = boost::asio;

// A request as the server would present it for a method and raw target.
class FakeRequest : public Request {
 public:
  // The target is parsed once, at construction. If ParseTarget rejects it, parsed_ keeps its
  // default value, and Path and Query read from that.
  FakeRequest(std::string method, std::string target, unsigned version = 11)
      : method_(std::move(method)), target_(std::move(target)), version_(version) {
    auto t = ParseTarget(method_, target_);
    if (t) parsed_ = std::move(*t);
  }
  std::string_view Method() const override { return method_; }
  std::string_view Target() const override { return target_; }
  const std::string& Path() const override { return parsed_.path; }
  std::optional<std::string> Query(std::string_view key) const override {
    return QueryValue(parsed_.query, key);
  }
  // There are no headers, no body and no declared length, so these tests reach only the routing
  // logic. ReadBody reports success without reading anything.
  std::string_view Header(std::string_view) const override { return {}; }
  unsigned Version() const override { return version_; }
  std::optional<uint64_t> ContentLength() const override { return std::nullopt; }
  bool HasBody() const override { return false; }
  asio::awaitable<BodyStatus> ReadBody(uint64_t) override { co_return BodyStatus::Ok; }
  const std::string& Body() const override { return body_; }

 private:
  std::string method_, target_;
  unsigned version_;
  // The type is written as struct Target because the member function Target() hides the type's
  // name inside this class.
  struct Target parsed_;
  std::string body_;
};

// Each handler writes a body tagged with its name, so the answer shows which pattern matched. name
// is copied into the lambda, so it stays valid after Named returns.
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.Write("handler:" + name);
    co_return;
  };
}

// The service's route table plus two patterns that exercise the slash
// redirect and a longer prefix.
Router ServiceRouter() {
  Router r;
  // Patterns ending in / match as prefixes, and the others match only exactly. The longest match
  // wins, and "/" takes any path nothing else matches, which is why /CHECK and /check/ reach it.
  for (const char* p : {"/check", "/reload", "/levels", "/health", "/words", "/words/", "/stats",
                        "/stats/reset", "/auth/status", "/auth/verify", "/"}) {
    r.Handle(p, Named(p));
  }
  // Neither /tree/ nor /words/deep/ has a bare partner, so requests for the bare paths get the
  // slash redirect. /words has both forms registered, so each form is served directly.
  r.Handle("/tree/", Named("/tree/"));
  r.Handle("/words/deep/", Named("/words/deep/"));
  return r;
}

ResponseWriter Serve(const Router& router, FakeRequest& req) {
  // A fresh io_context runs the routing coroutine to completion on this thread. w outlives the
  // coroutine that writes to it, and it is returned only after run() finishes.
  asio::io_context ioc;
  ResponseWriter w;
  asio::co_spawn(ioc, router.Serve(w, req), asio::detached);
  ioc.run();
  return w;
}

std::string HeaderOf(const ResponseWriter& w, std::string_view name) {
  // A missing header reads as the empty string, which the tests use to check that a header is
  // absent.
  auto it = w.Headers().find(name);
  return it == w.Headers().end() ? "" : std::string(it->value());
}

// For 200 the body identifies the handler, for 301 the Location header, and 404 rows check only
// the status. Matching uses the decoded path, but Location reuses the raw escaped segments, so
// %20, %3F and the escaped bytes come back unchanged.
TEST(RouterTest, RoutesAndRedirects) {
  static const struct {
    const char* method;
    const char* target;
    int status;
    const char* handlerOrLocation;  // handler name for 200, Location for 301
  } cases[] = {
      // exact patterns and the catch-all
      {"GET", "/", 200, "/"},
      {"GET", "/check", 200, "/check"},
      {"POST", "/check?x=1", 200, "/check"},
      {"GET", "/check/", 200, "/"},
      {"GET", "/stats/reset/", 200, "/"},
      {"GET", "/auth", 200, "/"},
      {"GET", "/index.html", 200, "/"},
      {"GET", "/CHECK", 200, "/"},
      // prefix patterns, longest wins
      {"GET", "/words", 200, "/words"},
      {"GET", "/words/", 200, "/words/"},
      {"GET", "/words/%E5%A4%A7", 200, "/words/"},
      {"GET", "/words/deep", 301, "/words/deep/"},
      {"GET", "/words/deep/", 200, "/words/deep/"},
      {"GET", "/words/deep/x", 200, "/words/deep/"},
      // decoded before matching: "%2F" is a slash, "+" stays "+"
      {"GET", "/words%2Fa+b", 200, "/words/"},
      {"GET", "/%63heck", 200, "/check"},
      // cleaning: 301 to the clean path, query carried over as sent
      {"GET", "//check", 301, "/check"},
      {"GET", "/./check", 301, "/check"},
      {"GET", "/words/../check?x=1&y=%20", 301, "/check?x=1&y=%20"},
      {"DELETE", "/words/a/../b", 301, "/words/b"},
      {"GET", "/words/a/..", 301, "/words"},
      {"GET", "/a/./b/", 301, "/a/b/"},
      {"GET", "/..", 301, "/"},
      {"GET", "/../../check/", 301, "/check/"},
      {"GET", "/check//?", 301, "/check/"},
      {"GET", "/a%20b//c", 301, "/a%20b/c"},
      {"GET", "/x%3Fy//z", 301, "/x%3Fy/z"},
      {"GET", "//%E5%A4%A7", 301, "/%E5%A4%A7"},
      {"GET", "http://example.com", 301, "/"},
      // the slash redirect only where no pattern exists for the bare path
      {"GET", "/tree", 301, "/tree/"},
      {"GET", "/tree?q=1", 301, "/tree/?q=1"},
      {"GET", "//tree", 301, "/tree/"},
      {"GET", "/tree/x", 200, "/tree/"},
      // CONNECT is not cleaned, but gets the slash redirect
      {"CONNECT", "//check", 200, "/"},
      {"CONNECT", "/tree", 301, "/tree/"},
      {"CONNECT", "example.com:443", 404, ""},
  };
  const Router router = ServiceRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    FakeRequest req(c.method, c.target);
    ResponseWriter w = Serve(router, req);
    // CONNECT targets skip cleaning, so //check falls through to the catch-all. The authority form
    // example.com:443 parses to an empty path, which matches no pattern, not even "/", so it gets
    // 404.
    EXPECT_EQ(w.Status(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.Body(), std::string("handler:") + c.handlerOrLocation);
    } else if (c.status == 301) {
      EXPECT_EQ(HeaderOf(w, "Location"), c.handlerOrLocation);
      // A redirect must not also run the handler.
      EXPECT_EQ(w.Body().find("handler:"), std::string::npos);
    }
  }
}

// GET redirects carry a short HTML link to the new target, with < and > escaped as entities in the
// link while Location keeps the raw characters. A POST gets the same 301 with no body and no
// Content-Type.
TEST(RouterTest, RedirectBodyOnlyForGetAndHead) {
  const Router router = ServiceRouter();
  FakeRequest get("GET", "//check?a=<b>");
  ResponseWriter w = Serve(router, get);
  EXPECT_EQ(HeaderOf(w, "Location"), "/check?a=<b>");
  EXPECT_EQ(HeaderOf(w, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.Body(), "<a href=\"/check?a=&lt;b&gt;\">Moved Permanently</a>.\n\n");

  FakeRequest post("POST", "//check");
  w = Serve(router, post);
  EXPECT_EQ(w.Status(), 301);
  EXPECT_EQ(w.Body(), "");
  EXPECT_EQ(HeaderOf(w, "Content-Type"), "");
}

// Escaping triples each byte outside ASCII, so a target that fits in the
// request's header can ask for a Location longer than any header field
// holds (65,533 bytes): that is a 414, not an exception and a dropped
// connection.
TEST(RouterTest, RedirectTooLongForAHeaderIsUriTooLong) {
  const Router router = ServiceRouter();
  // Each %80 is three target bytes that decode to one byte, which re-escapes to three bytes again.
  // The Location is therefore 1 + 3n bytes: n = 21844 gives 65533, which still fits, and n = 21845
  // gives 65536, which gets a 414.
  for (const auto& [escapedBytes, status] : {std::pair{21844, 301}, std::pair{21845, 414}}) {
    std::string target = "/";
    for (int i = 0; i < escapedBytes; ++i) target += "%80";
    target.insert(0, "/");  // unclean: "//..." redirects to "/..."
    SCOPED_TRACE(target.size());
    FakeRequest req("GET", target);
    ResponseWriter w = Serve(router, req);
    EXPECT_EQ(w.Status(), status);
    // A 414 sets no Location, so its size reads as 0.
    EXPECT_EQ(HeaderOf(w, "Location").size(), status == 301 ? 1 + 3 * size_t(escapedBytes) : 0);
  }
}

// An asterisk target is a 400 for any method. For HTTP/1.1 the answer has an empty body and
// Connection: close, while the HTTP/1.0 answer carries no Connection header.
TEST(RouterTest, AsteriskTargetIsBadRequest) {
  const Router router = ServiceRouter();
  for (const char* method : {"OPTIONS", "GET"}) {
    FakeRequest r11(method, "*", 11);
    ResponseWriter w = Serve(router, r11);
    EXPECT_EQ(w.Status(), 400);
    EXPECT_EQ(w.Body(), "");
    EXPECT_EQ(HeaderOf(w, "Connection"), "close");
  }
  FakeRequest r10("OPTIONS", "*", 10);
  ResponseWriter w = Serve(router, r10);
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(HeaderOf(w, "Connection"), "");
}

// With no catch-all registered, an unmatched path gets a fixed plain-text 404 marked nosniff.
TEST(RouterTest, NoMatchIsPlainText404) {
  Router router;
  router.Handle("/only", Named("/only"));
  FakeRequest req("GET", "/other");
  ResponseWriter w = Serve(router, req);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_EQ(HeaderOf(w, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(HeaderOf(w, "X-Content-Type-Options"), "nosniff");
}

// Every case comes back rooted. A missing leading slash is added, repeated slashes collapse, "."
// segments drop, and ".." removes the previous segment but never climbs above "/". A trailing
// slash survives only when the input ended in one, and "..." is an ordinary segment.
TEST(RouterTest, CleanRequestPath) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/b/", "/a/b/"},
      {"/a/b//", "/a/b/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/../a", "/a"},
      {"/./", "/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/../../..", "/"},
      {"/.../", "/.../"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanRequestPath(c.in), c.out) << "in: " << c.in;
}

// In the path + stays literal and %2F becomes a real slash; in the query + becomes a space. With
// top given twice the first value wins, and a key without = reads as an empty value.
TEST(TargetTest, DecodesPathAndQuery) {
  auto t = ParseTarget("GET", "/words/%E5%A4%A7+x%2Fy?top=5&q=a+b%2Bc&flag&top=6");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/words/大+x/y");
  EXPECT_EQ(QueryValue(t->query, "top"), "5");
  EXPECT_EQ(QueryValue(t->query, "q"), "a b+c");
  EXPECT_EQ(QueryValue(t->query, "flag"), "");
  EXPECT_EQ(QueryValue(t->query, "missing"), std::nullopt);

  // Bytes RFC 3986 does not allow raw are still accepted and kept.
  t = ParseTarget("GET", "/a|b{c}\"<\xE5\xA4\xA7>#?q=%zz|");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/a|b{c}\"<大>#");
  EXPECT_EQ(QueryValue(t->query, "q"), "%zz|");

  // An absolute-form target drops the scheme and authority, keeping only the decoded path and the
  // query.
  t = ParseTarget("GET", "http://example.com:8080/a%20b?x=1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/a b");
  EXPECT_EQ(QueryValue(t->query, "x"), "1");

  // "*" and the CONNECT authority form are accepted, with "*" and an empty string as their paths.
  // A bad or truncated escape in the path, a relative target or an empty target makes ParseTarget
  // fail.
  EXPECT_EQ(ParseTarget("OPTIONS", "*")->path, "*");
  EXPECT_EQ(ParseTarget("CONNECT", "example.com:443")->path, "");
  EXPECT_FALSE(ParseTarget("GET", "/bad%zzescape"));
  EXPECT_FALSE(ParseTarget("GET", "/bad%4"));
  EXPECT_FALSE(ParseTarget("GET", "relative/path"));
  EXPECT_FALSE(ParseTarget("GET", ""));
}

}  // namespace
}  // namespace valdorn::http
