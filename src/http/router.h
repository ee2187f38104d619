// The request router: path cleaning with a permanent redirect to the clean
// form, exact and prefix patterns, and the longest pattern wins.
//
//   - Target "*": 400 with an empty body and, for HTTP/1.1, "Connection:
//     close".
//   - The decoded path is cleaned (empty → "/", a "/" put in front, "//",
//     "." and ".." resolved, a trailing "/" kept); if that changes it, 301
//     to the cleaned path with the query kept, and no handler runs.
//     CONNECT requests are matched without cleaning.
//   - A pattern ending in "/" matches every path below it; any other
//     pattern only itself. The longest matching pattern wins.
//   - A path equal to a "/"-ended pattern minus its slash, with no pattern
//     of its own, is redirected (301) to the slashed form (query kept).
//   - No match at all: the plain-text 404 "404 page not found".
// Patterns begin with "/" (there are no host patterns); registering a
// pattern again replaces its handler. Routes are registered before serving
// starts; Serve is then read-only and safe from any number of threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace valdorn::http {

class Router {
 public:
  void Handle(std::string pattern, Handler handler);
  asio::awaitable<void> Serve(ResponseWriter& w, Request& r) const;

  // The handler that Serve would run for an already clean path, nullptr
  // for none. Exposed for tests.
  const Handler* Match(std::string_view path) const;

 private:
  bool ShouldRedirectToSlash(std::string_view path) const;

  std::map<std::string, Handler, std::less<>> routes_;
  std::vector<std::string> prefixes_;  // patterns ending in "/", longest first
};

// The router's path cleaning on its own (see above).
std::string CleanRequestPath(std::string_view path);

// The plain-text 404 answer.
void NotFound(ResponseWriter& w);

// Writes a redirect answer (301 and the like) to `location`, a path that is
// escaped here, with `rawQuery` appended when it is not empty. GET and HEAD
// answers get a short HTML body naming the new place. A location too long
// for a header field is answered 414 instead.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location,
              std::string_view rawQuery, int status);

}  // namespace valdorn::http
