// Fuzz target: whole HTTP requests through the service's connection code
// and its real API handler, in process (raw bytes in, answer bytes out).
//
// Input: byte 0 picks the service (bit 0: case-insensitive matching; bit 1:
// an access token "fuzz-token" is configured); the rest is what a client
// sends on one connection, any number of pipelined requests.
//
// Each service has a real Store over a word file of its own in a temporary
// directory and a real Collector. Checked for every request and input:
//   - the answer bytes are a sequence of complete HTTP/1.1 responses (HEAD
//     answers without body), nothing after one that closes the connection,
//     no more final answers than requests, only statuses the API defines,
//     and every JSON answer is {"code", "message", ...} with "code" equal to
//     the status;
//   - the word list and the word file are exactly as before a request
//     unless its answer acknowledged an edit or a reload ("created",
//     "updated", "deleted", "reloaded" with 200);
//   - the word file is always a valid word file holding the store's list,
//     and no temporary file is left beside it.
// After an acknowledged edit the file is put back and reloaded, so every
// input starts from the same list.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/handler.h"
#include "base/files.h"
#include "base/json_read.h"
#include "base/log.h"
#include "driver.h"
#include "http/inprocess.h"
#include "http/router.h"
#include "http/session.h"
#include "matcher/loader.h"
#include "stats/stats.h"
#include "store/store.h"

namespace valdorn::fuzz {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using matcher::Entry;

// An entry with a blank level list (no levels at all, written back as []),
// a list of variants, a level given as "level", one with the default level.
constexpr std::string_view kWordFile = R"({"words": [
  {"word": "赌博,博彩", "levels": ["High"], "remarks": ["gambling"]},
  {"word": "abc", "levels": [" "]},
  {"word": "Tavorine", "level": "Medium", "remarks": "drug, brand"},
  {"word": "x"}
]}
)";
constexpr std::string_view kToken = "fuzz-token";

const std::set<unsigned> kStatuses = {100, 200, 301, 400, 401, 404, 405, 413, 417, 431, 501, 505};
const std::set<std::string> kEdits = {"created", "updated", "deleted", "reloaded"};

// A 200 answer whose envelope says an edit or a reload happened.
bool AcknowledgesEdit(const http::ResponseWriter& w) {
  if (w.Status() != 200) return false;
  auto doc = base::ParseJson(w.Body(), base::JsonMode::WholeDocument);
  if (!doc || doc->kind != base::JsonValue::Kind::Object) return false;
  for (const auto& [key, value] : doc->members) {
    if (key == "message")
      return value.kind == base::JsonValue::Kind::String && kEdits.contains(value.str);
  }
  return false;
}

// One service: word file, store, collector, handler and routes.
struct Service {
  std::string dir, path;
  matcher::Options opts;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<stats::Collector> metrics;
  std::unique_ptr<api::Handler> handler;
  http::Router router;
  http::Handler serve;
  bool edited = false;  // some answer of the current input acknowledged an edit

  Service(bool ci, bool token) : opts{ci, ""} {
    std::string tmpl = (std::filesystem::temp_directory_path() / "valdorn-fuzz-XXXXXX").string();
    Require(::mkdtemp(tmpl.data()) != nullptr, "cannot make a temporary directory");
    dir = tmpl;
    path = dir + "/words.json";
    PutBackFile();
    auto entries = matcher::LoadEntries(path, opts);
    Require(entries.has_value(), "the initial word file does not load");
    store = store::Store::New(path, std::move(*entries), opts);
    metrics = std::make_unique<stats::Collector>();
    handler = api::NewHandler(*store, *metrics, token ? std::string(kToken) : "");
    handler->Register(router);
    serve = [this](http::ResponseWriter& w, http::Request& r) { return ServeChecked(w, r); };
  }
  ~Service() {
    handler.reset();  // joins its worker before the store goes
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Serves one request through the routes, then checks that the served
  // words and the word file are unchanged unless the answer acknowledged an
  // edit or a reload. A refused edit may take the list back from the file,
  // so the list must then equal the file's reading. Checked per request: a
  // pipelined edit must not hide a change that a later, failed request makes.
  asio::awaitable<void> ServeChecked(http::ResponseWriter& w, http::Request& r) {
    const std::vector<Entry> before = store->ListEntries();
    const auto served = store->Current();
    const std::string fileBefore = base::ReadFile(path).value_or("(unreadable)");
    co_await router.Serve(w, r);
    if (AcknowledgesEdit(w)) {
      edited = true;
      co_return;
    }
    Require(store->Current() == served, "new words were published without an acknowledged edit");
    Require(base::ReadFile(path).value_or("") == fileBefore,
            "the word file changed without an acknowledged edit");
    const std::vector<Entry> after = store->ListEntries();
    if (after != before) {
      auto fromFile = matcher::LoadEntries(path, opts);
      Require(fromFile.has_value(), "the word file does not load after a refused edit");
      // The listing is sorted by word; the file keeps its own order.
      std::ranges::sort(*fromFile, {}, &Entry::Word);
      Require(*fromFile == after,
              "the word list changed without an acknowledged edit to other than the file's words");
    }
  }

  void PutBackFile() const {
    Require(base::WriteNewFile(path, kWordFile, 0644).has_value(), "cannot write the word file");
  }
};

Service& TheService(unsigned selector) {
  static std::unique_ptr<Service> services[4];
  auto& s = services[selector & 3];
  if (!s) {
    // The log would only cost time here.
    static const bool quiet = [] {
      base::SetLogFdForTest(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      return true;
    }();
    (void)quiet;
    s = std::make_unique<Service>(selector & 1, selector & 2);
  }
  return *s;
}

std::vector<Entry> Sorted(std::vector<Entry> list) {
  std::sort(list.begin(), list.end(),
            [](const Entry& a, const Entry& b) { return a.Word < b.Word; });
  return list;
}

// The methods of the requests in `raw` as the server's parser reads them,
// up to the first one it cannot read whole.
std::vector<std::string> RequestMethods(std::string_view raw) {
  std::vector<std::string> methods;
  while (!raw.empty()) {
    bhttp::request_parser<bhttp::string_body> p;
    p.header_limit(http::kMaxHeaderBytes);
    p.body_limit(boost::none);
    p.eager(true);
    boost::system::error_code ec;
    const size_t used = p.put(boost::asio::buffer(raw.data(), raw.size()), ec);
    if (p.is_header_done()) methods.emplace_back(p.get().method_string());
    if (ec || !p.is_done()) break;
    raw.remove_prefix(used);
  }
  return methods;
}

// Checks the answer bytes.
void CheckAnswers(std::string_view wire, const std::vector<std::string>& methods) {
  size_t finals = 0;
  size_t at = 0;
  while (at < wire.size()) {
    const bool head = finals < methods.size() && methods[finals] == "HEAD";
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(boost::none);
    p.skip(head);
    p.eager(true);
    boost::system::error_code ec;
    const size_t used = p.put(boost::asio::buffer(wire.data() + at, wire.size() - at), ec);
    Require(!ec && p.is_done(), "the answer bytes are not complete HTTP responses");
    at += used;
    const auto& res = p.get();
    Require(res.version() == 11, "an answer that is not HTTP/1.1");
    Require(kStatuses.contains(res.result_int()), "an answer with a status the API never gives");
    if (res.result_int() < 200) continue;  // "100 Continue" before a body
    ++finals;
    if (!head && res[bhttp::field::content_type].starts_with("application/json")) {
      auto doc = base::ParseJson(res.body(), base::JsonMode::WholeDocument);
      Require(doc && doc->kind == base::JsonValue::Kind::Object && doc->members.size() >= 2 &&
                  doc->members[0].first == "code" && doc->members[1].first == "message",
              "a JSON answer that is not the envelope");
      const base::JsonValue& code = doc->members[0].second;
      Require(code.kind == base::JsonValue::Kind::Int && code.i64 == res.result_int(),
              "an envelope whose code is not the status");
      const base::JsonValue& message = doc->members[1].second;
      Require(message.kind == base::JsonValue::Kind::String, "an envelope without a message");
    }
    if (!res.keep_alive()) {
      // Known and reported: the server's own refusals ("400 Bad Request"
      // and the like, which close the connection) carry their text even
      // when the request was HEAD. Tolerated here so that the run goes on
      // to find other things; anything else after a closing answer is not.
      const std::string refusal =
          std::to_string(res.result_int()) + " " + std::string(res.reason());
      const bool knownHeadBody = head && wire.substr(at) == refusal;
      Require(at == wire.size() || knownHeadBody,
              "bytes after an answer that closes the connection");
      break;
    }
  }
  Require(finals <= methods.size() + 1, "more answers than requests");
}

// The file format cannot tell "no levels" from "the default level": an
// entry without levels is written as [] and read back with "Low".
bool SameAsListed(const Entry& inFile, const Entry& listed) {
  if (inFile == listed) return true;
  return listed.Levels.empty() && inFile.Levels == std::vector<std::string>{"Low"} &&
         inFile.Word == listed.Word && inFile.Remarks == listed.Remarks;
}

void CheckFile(const Service& s, const std::vector<Entry>& listed) {
  auto fromFile = matcher::LoadEntries(s.path, s.opts);
  Require(fromFile.has_value(), "the word file is not a valid word file");
  const std::vector<Entry> a = Sorted(*fromFile), b = Sorted(listed);
  Require(std::equal(a.begin(), a.end(), b.begin(), b.end(), SameAsListed),
          "the word file does not hold the store's list");
  for (const auto& f : std::filesystem::directory_iterator(s.dir)) {
    Require(f.path().filename() == "words.json", "a file left beside the word file");
  }
}

}  // namespace

void FuzzOne(std::string_view input) {
  if (input.empty()) return;
  Service& s = TheService(static_cast<unsigned char>(input[0]));
  input.remove_prefix(1);

  s.edited = false;
  const std::string wire = http::ServeBytesForTest(s.serve, input);
  // For replaying a finding: FUZZ_SHOW=1 build-fuzz/fuzz_http FILE.
  static const bool show = std::getenv("FUZZ_SHOW") != nullptr;
  if (show) std::fprintf(stderr, "%s\n", wire.c_str());
  CheckAnswers(wire, RequestMethods(input));
  CheckFile(s, s.store->ListEntries());
  if (s.edited) {
    // Every input starts from the same list.
    s.PutBackFile();
    Require(s.store->Reload().has_value(), "the word file put back does not reload");
  }
  s.metrics->Reset();
}

}  // namespace valdorn::fuzz
