// /words and /words/{word}: list, add, replace and delete entries. Every
// change goes through the store, which validates the whole list, writes the
// word file and publishes a new automaton before we answer.
#include "api/decode.h"
#include "api/handler.h"
#include "api/helpers.h"
#include "base/log.h"

namespace valdorn::api {
namespace {

// Writes the same three members that decodeEntry reads, so a listed or returned entry can be sent
// back as a body.
void writeEntry(base::JsonWriter& j, const matcher::Entry& e) {
  j.BeginObject();
  j.Key("word");
  j.String(e.Word);
  j.Key("levels");
  j.Strings(e.Levels);
  j.Key("remarks");
  j.Strings(e.Remarks);
  j.EndObject();
}

// 404 for a word that is not listed, 500 for every other failure.
int storeErrorStatus(const base::Error& e) { return store::IsNotFound(e) ? 404 : 500; }

}  // namespace

Awaitable Handler::handleWords(ResponseWriter& w, Request& r) {
  if (r.Method() == "GET") {
    // The listing takes the store's lock, so it runs on the worker thread rather than the
    // server's.
    std::vector<matcher::Entry> list = co_await offload([this] { return store.ListEntries(); });
    writeJSON(w, 200, apiResponse{200, "success", [&](base::JsonWriter& j) {
                                    j.BeginObject();
                                    j.Key("count");
                                    j.Int(int64_t(list.size()));
                                    j.Key("words");
                                    j.BeginArray();
                                    for (const auto& e : list) writeEntry(j, e);
                                    j.EndArray();
                                    j.EndObject();
                                  }});
    co_return;
  }
  if (r.Method() != "POST") {
    writeErr(w, 405, "仅支持 GET / POST");
    co_return;
  }
  if (!requireAuth(w, r)) co_return;
  // The body has already been read and size-checked by the body policy before this endpoint runs.
  auto decoded = decodeEntry(r.Body());
  if (!decoded) {
    writeErr(w, 400, "请求体解析失败: " + decoded.error().message);
    co_return;
  }
  // Normalised before storing, so the answer echoes the stored form rather than the raw body.
  const matcher::Entry entry = matcher::NormalizeEntry(*decoded);
  // Capturing entry by reference is sound because the coroutine waits for the worker before entry
  // leaves scope.
  auto added = co_await offload([this, &entry] { return store.AddEntry(entry); });
  if (!added) {
    // Every failure to add is answered 400 with the store's message, whereas update and delete
    // tell not-found apart.
    writeErr(w, 400, added.error().message);
    co_return;
  }
  base::Logf("[words] 新增词条: {}", entry.Word);
  writeJSON(w, 200, apiResponse{200, "created", [&](base::JsonWriter& j) { writeEntry(j, entry); }});
}

Awaitable Handler::handleWordByID(ResponseWriter& w, Request& r) {
  // The path tail after "/words/" is trimmed and normalised; both "/words/" and "/words/  " leave
  // it empty.
  const std::string word = matcher::NormalizeWord(trimPrefixPath(r.Path(), "/words/"));
  if (word.empty()) {
    writeErr(w, 400, "缺少词条, 路径应为 /words/{word}");
    co_return;
  }
  if (r.Method() == "PUT") {
    if (!requireAuth(w, r)) co_return;
    auto decoded = decodeEntry(r.Body());
    if (!decoded) {
      writeErr(w, 400, "请求体解析失败: " + decoded.error().message);
      co_return;
    }
    // Exact comparison, also when matching ignores letter case: the word is
    // the entry's key and an update never renames it.
    if (!decoded->Word.empty() && matcher::NormalizeWord(decoded->Word) != word) {
      writeErr(w, 400, "请求体中的敏感词字段必须与路径中的词条一致");
      co_return;
    }
    // The path's word always wins, so a body that omits "word" still updates the entry named in
    // the path.
    decoded->Word = word;
    const matcher::Entry entry = matcher::NormalizeEntry(*decoded);
    // A store error of kind not-found becomes 404; any other error becomes 500.
    auto updated = co_await offload([this, &entry] { return store.UpdateEntry(entry); });
    if (!updated) {
      writeErr(w, storeErrorStatus(updated.error()), updated.error().message);
      co_return;
    }
    base::Logf("[words] 更新词条: {}", entry.Word);
    writeJSON(w, 200, apiResponse{200, "updated", [&](base::JsonWriter& j) { writeEntry(j, entry); }});
    co_return;
  }
  if (r.Method() == "DELETE") {
    if (!requireAuth(w, r)) co_return;
    // Deletion uses the normalised path word and needs no body.
    auto deleted = co_await offload([this, &word] { return store.DeleteEntry(word); });
    if (!deleted) {
      writeErr(w, storeErrorStatus(deleted.error()), deleted.error().message);
      co_return;
    }
    base::Logf("[words] 删除词条: {}", word);
    writeJSON(w, 200, apiResponse{200, "deleted", [&](base::JsonWriter& j) {
                                    j.BeginObject();
                                    j.Key("word");
                                    j.String(word);
                                    j.EndObject();
                                  }});
    co_return;
  }
  // GET, POST and every other method on this path end here.
  writeErr(w, 405, "仅支持 PUT / DELETE");
}

}  // namespace valdorn::api
