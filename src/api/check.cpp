// POST /check: every listed word in a text, with levels, remarks and
// code-point positions. The service's hot path: no lock, lists built with
// their final capacity, the automaton's own level and remark lists shared.
#include <vector>

#include "api/decode.h"
#include "api/handler.h"

namespace valdorn::api {
namespace {

void writeMatches(base::JsonWriter& j, const matcher::MatchList& matches) {
  j.BeginObject();
  j.Key("has_sensitive_word");
  j.Bool(!matches.empty());
  j.Key("matches");
  j.BeginArray();
  for (const matcher::Match& m : matches) {
    j.BeginObject();
    j.Key("word");
    j.String(m.Word());
    j.Key("levels");
    j.Strings(m.Levels());
    j.Key("remarks");
    j.Strings(m.Remarks());
    j.Key("position");
    j.BeginObject();
    j.Key("start");
    j.Int(m.Start);
    j.Key("end");
    j.Int(m.End);
    j.EndObject();
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
}

}  // namespace

Awaitable Handler::handleCheck(ResponseWriter& w, Request& r) {
  if (r.Method() != "POST") {
    writeErr(w, 405, "仅支持 POST");
    co_return;
  }
  auto req = decodeCheckRequest(r.Body());
  if (!req) {
    writeErr(w, 400, "请求体解析失败: " + req.error().message);
    co_return;
  }
  std::shared_ptr<const matcher::Automaton> automaton = store.Current();
  matcher::MatchList matches;
  if (automaton) matches = automaton->FindAll(req->Text);

  std::vector<std::string_view> words;
  words.reserve(matches.size());
  for (const matcher::Match& m : matches) words.push_back(m.Word());
  metrics.RecordCheck(words);

  writeJSON(w, 200, apiResponse{200, "success", [&](base::JsonWriter& j) { writeMatches(j, matches); }});
}

}  // namespace valdorn::api
