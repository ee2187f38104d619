// The service's HTTP face: the handler set, its eleven routes, the
// request-body policy in front of every route, the access token, and the
// JSON envelope of every answer.
//
// Every JSON answer is {"code", "message"[, "data"]} with "code" equal to
// the HTTP status. Checks run on the server's threads and touch only the
// published automaton and the collector, both lock-free. Edits, reloads and
// listings take the store's lock and may rebuild a large automaton, so they
// run on the handler's own worker thread and never hold up a check.
#pragma once

#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json_write.h"
#include "http/message.h"
#include "http/offload.h"
#include "http/router.h"
#include "stats/stats.h"
#include "store/store.h"

namespace valdorn::api {

using http::Request;
using http::ResponseWriter;
using Awaitable = boost::asio::awaitable<void>;

// Body limits, counted in bytes as the body arrives.
inline constexpr uint64_t kTokenFreeBodyLimit = 3u << 20;  // 3 MiB: more needs a valid token
inline constexpr uint64_t kMaxBodyLimit = 10u << 20;       // 10 MiB: more is refused

// The envelope. Data writes the payload; empty means the member is left out.
struct apiResponse {
  int Code = 200;
  std::string Message;
  std::function<void(base::JsonWriter&)> Data;
};

// Writes one JSON answer: Content-Type application/json, the status, the
// compact envelope and a newline.
void writeJSON(ResponseWriter& w, int status, const apiResponse& resp);

// A failure answer: the envelope with Code = status, no data.
void writeErr(ResponseWriter& w, int status, std::string_view message);

// The token a request carries: "X-Auth-Token", else "Authorization" with a
// leading "Bearer " dropped, trimmed; empty when none.
std::string tokenFromRequest(const Request& r);

class Handler {
 public:
  Handler(store::Store& store, stats::Collector& metrics, std::string token);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Installs the eleven routes, each behind withRequestBodyPolicy.
  void Register(http::Router& router);

  bool authEnabled() const { return !token.empty(); }
  // True when no token is configured or the request carries exactly it
  // (compared in constant time).
  bool checkAuth(const Request& r) const;
  // checkAuth, or the 401 answer "令牌无效或缺失" and false.
  bool requireAuth(ResponseWriter& w, const Request& r) const;

  http::Handler withRequestBodyPolicy(http::Handler endpoint);

  Awaitable handleCheck(ResponseWriter& w, Request& r);
  Awaitable handleWords(ResponseWriter& w, Request& r);
  Awaitable handleWordByID(ResponseWriter& w, Request& r);
  Awaitable handleReload(ResponseWriter& w, Request& r);
  Awaitable handleLevels(ResponseWriter& w, Request& r);
  Awaitable handleHealth(ResponseWriter& w, Request& r);
  Awaitable handleStats(ResponseWriter& w, Request& r);
  Awaitable handleStatsReset(ResponseWriter& w, Request& r);
  Awaitable handleAuthStatus(ResponseWriter& w, Request& r);
  Awaitable handleAuthVerify(ResponseWriter& w, Request& r);
  Awaitable handleIndex(ResponseWriter& w, Request& r);

 private:
  Awaitable applyBodyPolicy(http::Handler endpoint, ResponseWriter& w, Request& r);
  // Runs store work on the worker thread and returns its result.
  template <typename F>
  auto offload(F fn);

  store::Store& store;
  stats::Collector& metrics;
  const std::string token;
  boost::asio::thread_pool worker{1};  // edits, reloads and listings, one at a time
};

template <typename F>
auto Handler::offload(F fn) {
  return http::Offload(worker.get_executor(), std::move(fn));
}

std::unique_ptr<Handler> NewHandler(store::Store& store, stats::Collector& metrics,
                                    std::string token);

// The console page served at "/".
std::string_view ConsolePage();

}  // namespace valdorn::api
