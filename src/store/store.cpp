#include "store/store.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/text.h"
#include "matcher/loader.h"

namespace valdorn::store {

using base::Error;

const Error ErrNotFound{"词条不存在", base::ErrorKind::NotFound};

namespace {

Error NotFoundFor(const std::string& word) {
  return Error{ErrNotFound.message + ": " + base::Quote(word), ErrNotFound.kind};
}

const Error kEmptyWord{"word 不能为空"};

}  // namespace

Store::Store(std::string path, std::vector<Entry> entries, Options opts)
    : entries(std::move(entries)), path(std::move(path)), opts(std::move(opts)) {}

Store::~Store() = default;

std::unique_ptr<Store> Store::New(std::string path, std::vector<Entry> entries, Options opts) {
  std::unique_ptr<Store> s(new Store(std::move(path), std::move(entries), std::move(opts)));
  // Not shared yet: no lock needed for the first publish.
  s->v.store(matcher::BuildFromEntries(s->entries, s->opts));
  return s;
}

std::expected<int64_t, Error> Store::Reload() {
  std::lock_guard lock(mu);
  auto loaded = matcher::LoadEntries(path, opts);
  if (!loaded) return std::unexpected(loaded.error());
  entries = std::move(*loaded);
  rebuildAndPublishLocked();
  return int64_t(entries.size());
}

std::vector<Entry> Store::ListEntries() {
  std::vector<Entry> copy;
  {
    std::lock_guard lock(mu);
    copy = entries;
  }
  // Words are unique, so the order is total; sorting the private copy
  // needs no lock.
  std::sort(copy.begin(), copy.end(), [](const Entry& a, const Entry& b) { return a.Word < b.Word; });
  return copy;
}

std::expected<void, Error> Store::AddEntry(const Entry& e) {
  Entry n = matcher::NormalizeEntry(e);
  if (n.Word.empty()) return std::unexpected(kEmptyWord);
  std::lock_guard lock(mu);
  if (findLocked(n.Word) >= 0) return std::unexpected(Error{"词条 " + base::Quote(n.Word) + " 已存在"});
  entries.push_back(std::move(n));
  return commitLocked();
}

std::expected<void, Error> Store::UpdateEntry(const Entry& e) {
  Entry n = matcher::NormalizeEntry(e);
  if (n.Word.empty()) return std::unexpected(kEmptyWord);
  std::lock_guard lock(mu);
  const int i = findLocked(n.Word);
  if (i < 0) return std::unexpected(NotFoundFor(n.Word));
  entries[size_t(i)] = std::move(n);
  return commitLocked();
}

std::expected<void, Error> Store::DeleteEntry(std::string_view word) {
  const std::string w = matcher::NormalizeWord(word);
  if (w.empty()) return std::unexpected(kEmptyWord);
  std::lock_guard lock(mu);
  const int i = findLocked(w);
  if (i < 0) return std::unexpected(NotFoundFor(w));
  entries.erase(entries.begin() + i);
  return commitLocked();
}

int Store::findLocked(const std::string& word) const {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].Word == word) return int(i);
  }
  return -1;
}

std::expected<void, Error> Store::commitLocked() {
  auto failed = [this](const Error& e) -> std::expected<void, Error> {
    // Take the file's content back when it can be read; otherwise keep the
    // edited list (the next successful commit writes it). Nothing is
    // published either way.
    if (auto fromFile = matcher::LoadEntries(path, opts)) entries = std::move(*fromFile);
    return std::unexpected(e);
  };
  if (auto ok = matcher::ValidateEntries(entries, opts); !ok) return failed(ok.error());
  if (auto ok = matcher::SaveEntries(path, entries); !ok) return failed(ok.error());
  rebuildAndPublishLocked();
  return {};
}

void Store::rebuildAndPublishLocked() {
  std::shared_ptr<const Automaton> old = v.exchange(matcher::BuildFromEntries(entries, opts));
  // Free the old automaton here, on the writer's thread, rather than on
  // whichever check happens to drop the last reference: freeing a large
  // automaton takes milliseconds that would show up as check latency.
  // Checks hold it for one request only, so a short wait is enough; after
  // it, the last reader frees it as usual.
  for (int i = 0; i < 200 && old.use_count() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace valdorn::store
