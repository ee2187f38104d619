// The handler set's frame: routes, the body policy, the token and the
// envelope. The endpoints live in check.cpp, words.cpp and service.cpp.
#include "api/handler.h"

#include "base/text.h"

namespace valdorn::api {

Handler::Handler(store::Store& store, stats::Collector& metrics, std::string token)
    : store(store), metrics(metrics), token(std::move(token)) {}

Handler::~Handler() { worker.join(); }

std::unique_ptr<Handler> NewHandler(store::Store& store, stats::Collector& metrics,
                                    std::string token) {
  return std::make_unique<Handler>(store, metrics, std::move(token));
}

void Handler::Register(http::Router& router) {
  using Endpoint = Awaitable (Handler::*)(ResponseWriter&, Request&);
  static const struct {
    const char* pattern;
    Endpoint endpoint;
  } kRoutes[] = {
      {"/check", &Handler::handleCheck},
      {"/reload", &Handler::handleReload},
      {"/levels", &Handler::handleLevels},
      {"/health", &Handler::handleHealth},
      {"/words", &Handler::handleWords},
      {"/words/", &Handler::handleWordByID},
      {"/stats", &Handler::handleStats},
      {"/stats/reset", &Handler::handleStatsReset},
      {"/auth/status", &Handler::handleAuthStatus},
      {"/auth/verify", &Handler::handleAuthVerify},
      {"/", &Handler::handleIndex},
  };
  for (const auto& route : kRoutes) {
    http::Handler endpoint = [this, fn = route.endpoint](ResponseWriter& w, Request& r) {
      return (this->*fn)(w, r);
    };
    router.Handle(route.pattern, withRequestBodyPolicy(std::move(endpoint)));
  }
}

http::Handler Handler::withRequestBodyPolicy(http::Handler endpoint) {
  // A plain lambda returning the coroutine: the coroutine's frame then owns
  // its own copy of `endpoint` instead of pointing into this lambda.
  return [this, endpoint = std::move(endpoint)](ResponseWriter& w, Request& r) {
    return applyBodyPolicy(endpoint, w, r);
  };
}

Awaitable Handler::applyBodyPolicy(http::Handler endpoint, ResponseWriter& w, Request& r) {
  if (!r.HasBody()) {
    co_await endpoint(w, r);
    co_return;
  }
  // Without a configured token no request carries a valid one, so large
  // bodies are refused outright then.
  const bool validToken = authEnabled() && checkAuth(r);
  if (auto declared = r.ContentLength()) {
    // Judged before a byte is read. Bodies of undeclared (chunked) length
    // are read first and judged afterwards.
    if (*declared > kMaxBodyLimit) {
      writeErr(w, 413, "请求体超过 10 MiB 上限");
      co_return;
    }
    if (*declared > kTokenFreeBodyLimit && !validToken) {
      writeErr(w, 401, "请求体超过 3 MiB，需要有效令牌");
      co_return;
    }
  }
  switch (co_await r.ReadBody(kMaxBodyLimit)) {
    case http::BodyStatus::Ok:
      break;
    case http::BodyStatus::TooLarge:
      writeErr(w, 413, "请求体超过 10 MiB 上限");
      co_return;
    case http::BodyStatus::Failed:
      writeErr(w, 400, "读取请求体失败");
      co_return;
  }
  if (r.Body().size() > kTokenFreeBodyLimit && !validToken) {
    writeErr(w, 401, "请求体超过 3 MiB，需要有效令牌");
    co_return;
  }
  co_await endpoint(w, r);
}

std::string tokenFromRequest(const Request& r) {
  if (std::string_view t = r.Header("X-Auth-Token"); !t.empty()) return std::string(t);
  std::string_view auth = r.Header("Authorization");
  if (auth.empty()) return "";
  if (auth.starts_with("Bearer ")) auth.remove_prefix(7);
  return std::string(base::TrimSpace(auth));
}

bool Handler::checkAuth(const Request& r) const {
  if (!authEnabled()) return true;
  const std::string given = tokenFromRequest(r);
  if (given.size() != token.size()) return false;
  // Constant time: every byte pair is looked at, whatever differs first.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    diff = diff | (static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(token[i]));
  }
  return diff == 0;
}

bool Handler::requireAuth(ResponseWriter& w, const Request& r) const {
  if (checkAuth(r)) return true;
  writeErr(w, 401, "令牌无效或缺失");
  return false;
}

void writeJSON(ResponseWriter& w, int status, const apiResponse& resp) {
  base::JsonWriter j;
  j.BeginObject();
  j.Key("code");
  j.Int(resp.Code);
  j.Key("message");
  j.String(resp.Message);
  if (resp.Data) {
    j.Key("data");
    resp.Data(j);
  }
  j.EndObject();
  std::string body = j.Take();
  body.push_back('\n');
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}

void writeErr(ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, apiResponse{status, std::string(message), nullptr});
}

}  // namespace valdorn::api
