// Everything but checks and word edits: reload, levels, health, statistics
// and their reset, token status and verification, and the console page
// with the plain-text 404 for every other path.
#include "api/handler.h"
#include "api/helpers.h"
#include "base/log.h"

namespace valdorn::api {
namespace {

// Number of top entries the statistics answer holds when "top" is absent or unusable.
constexpr int64_t kDefaultTop = 20;

// Returns a reference into the automaton, so the caller must keep the shared pointer alive while
// using it. With nothing published it returns one static empty list.
const std::vector<std::string>& levelsOf(const std::shared_ptr<const matcher::Automaton>& a) {
  static const std::vector<std::string> kNone;
  return a ? a->Levels() : kNone;
}

}  // namespace

Awaitable Handler::handleReload(ResponseWriter& w, Request& r) {
  if (r.Method() != "POST") {
    writeErr(w, 405, "仅支持 POST");
    co_return;
  }
  if (!requireAuth(w, r)) co_return;
  // The reload runs on the single worker thread, so a rebuild never stalls the server's threads;
  // the coroutine resumes with its result.
  auto count = co_await offload([this] { return store.Reload(); });
  if (!count) {
    base::Logf("[reload] 失败: {}", count.error().message);
    writeErr(w, 500, "热加载失败: " + count.error().message);
    co_return;
  }
  // Only a successful reload is counted.
  metrics.RecordReload();
  base::Logf("[reload] 成功, 词条数: {}", *count);
  const int64_t n = *count;
  writeJSON(w, 200, apiResponse{200, "reloaded", [n](base::JsonWriter& j) {
                                  j.BeginObject();
                                  j.Key("word_count");
                                  j.Int(n);
                                  j.EndObject();
                                }});
}

Awaitable Handler::handleLevels(ResponseWriter& w, Request&) {
  // Held in a local so that the automaton, and the levels reference taken from it, outlive
  // writeJSON, which calls the data lambda before returning.
  const auto automaton = store.Current();
  const auto& levels = levelsOf(automaton);
  writeJSON(w, 200, apiResponse{200, "success", [&](base::JsonWriter& j) {
                                  j.BeginObject();
                                  j.Key("count");
                                  j.Int(int64_t(levels.size()));
                                  j.Key("levels");
                                  j.Strings(levels);
                                  j.EndObject();
                                }});
  co_return;
}

Awaitable Handler::handleHealth(ResponseWriter& w, Request&) {
  const auto automaton = store.Current();
  // Before any automaton is published, the health answer reports zero words and no levels.
  const int64_t size = automaton ? automaton->Size() : 0;
  writeJSON(w, 200, apiResponse{200, "ok", [&](base::JsonWriter& j) {
                                  j.BeginObject();
                                  j.Key("levels");
                                  j.Strings(levelsOf(automaton));
                                  j.Key("word_count");
                                  j.Int(size);
                                  j.EndObject();
                                }});
  co_return;
}

Awaitable Handler::handleStats(ResponseWriter& w, Request& r) {
  int64_t top = kDefaultTop;
  // A missing, empty, zero, negative or unparsable value silently keeps the default: "top=0" and
  // "top=abc" both give 20.
  if (auto given = r.Query("top"); given && !given->empty()) {
    if (auto n = parsePositiveInt(*given)) top = *n;
  }
  const stats::Snapshot snap = metrics.Snapshot(top);
  writeJSON(w, 200, apiResponse{200, "success", [&](base::JsonWriter& j) { stats::WriteSnapshotJson(j, snap); }});
  co_return;
}

Awaitable Handler::handleStatsReset(ResponseWriter& w, Request& r) {
  if (r.Method() != "POST") {
    writeErr(w, 405, "仅支持 POST");
    co_return;
  }
  if (!requireAuth(w, r)) co_return;
  // Unlike reload, this runs on the calling thread, and only the collector is touched.
  metrics.Reset();
  writeJSON(w, 200, apiResponse{200, "reset", nullptr});
}

// Needs no token: it tells a client whether a token is configured at all.
Awaitable Handler::handleAuthStatus(ResponseWriter& w, Request&) {
  const bool required = authEnabled();
  writeJSON(w, 200, apiResponse{200, "success", [required](base::JsonWriter& j) {
                                  j.BeginObject();
                                  j.Key("required");
                                  j.Bool(required);
                                  j.EndObject();
                                }});
  co_return;
}

Awaitable Handler::handleAuthVerify(ResponseWriter& w, Request& r) {
  if (r.Method() != "POST") {
    writeErr(w, 405, "仅支持 POST");
    co_return;
  }
  if (!requireAuth(w, r)) co_return;
  // Reached when the token matches, or when none is configured, because checkAuth then accepts
  // every request.
  writeJSON(w, 200, apiResponse{200, "ok", nullptr});
}

Awaitable Handler::handleIndex(ResponseWriter& w, Request& r) {
  // Any path other than the root that reaches this route gets the plain 404.
  if (r.Path() != "/") {
    http::NotFound(w);
    co_return;
  }
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.Write(ConsolePage());
  co_return;
}

}  // namespace valdorn::api
