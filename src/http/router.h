// The request router: path cleaning with a permanent redirect to the clean
// form, exact and prefix patterns, and the longest pattern wins.
//
//   - Target "*": 400 with an empty body and "Connection: close".
//   - The decoded path is cleaned (empty → "/", a "/" put in front, "//",
//     "." and ".." resolved, a trailing "/" kept); if that changes it, 301
//     to the cleaned path with the query kept, and no handler runs.
//     CONNECT requests are matched without cleaning.
//   - A pattern ending in "/" matches every path below it; any other
//     pattern only itself. The longest matching pattern wins.
//   - A path equal to a "/"-ended pattern minus its slash, with no pattern
//     of its own, is redirected (301) to the slashed form.
//   - No match at all: the plain-text 404 "404 page not found".
// Routes are registered before serving starts; Serve is then read-only and
// safe from any number of threads.
#pragma once

#include <map>
#include <string>

#include "http/message.h"

namespace valdorn::http {

class Router {
 public:
  void Handle(std::string pattern, Handler handler);
  asio::awaitable<void> Serve(ResponseWriter& w, Request& r) const;

 private:
  std::map<std::string, Handler> routes_;
};

// The router's path cleaning on its own (see above).
std::string CleanRequestPath(std::string_view path);

// The plain-text 404 answer.
void NotFound(ResponseWriter& w);

}  // namespace valdorn::http
