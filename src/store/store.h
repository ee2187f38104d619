// The word store: the one owner of the word list.
//
// It holds the entries in memory, the word file's path and the matching
// options, and publishes the automaton compiled from the entries. Readers
// take the published automaton with Current(): a pointer copy, never
// waiting for an edit or a reload, and free to keep using it after a
// newer one is published. Reload, ListEntries and the three edits serialise
// on `mu`, which is held across the file read or write and the full
// rebuild; every edit is validated against the whole list, written to the
// word file (temporary file + rename) and published before it returns.
//
// Thread safety: every method may be called from any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/published.h"
#include "matcher/automaton.h"
#include "matcher/entry.h"

namespace valdorn::store {

using matcher::Automaton;
using matcher::Entry;
using matcher::Options;

// The error for a word the list does not hold. Edits return it wrapped
// ("词条不存在: \"word\""); recognise it with IsNotFound, never by text.
extern const base::Error ErrNotFound;
inline bool IsNotFound(const base::Error& e) { return e.Is(base::ErrorKind::NotFound); }

class Store {
 public:
  // Takes over an already loaded and validated list, builds and publishes
  // its automaton. Touches no file.
  static std::unique_ptr<Store> New(std::string path, std::vector<Entry> entries, Options opts);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The published automaton (never null after New). Lock-free.
  std::shared_ptr<const Automaton> Current() const { return v.load(); }

  const std::string& Path() const { return path; }

  // Re-reads the word file and publishes it; returns the number of entries.
  // On failure nothing changes and the loader's error is returned as is.
  std::expected<int64_t, base::Error> Reload();

  // A copy of the entries sorted by the bytes of Word.
  std::vector<Entry> ListEntries();

  // Adds a new word ("word 不能为空", "词条 %q 已存在", or the commit's error).
  std::expected<void, base::Error> AddEntry(const Entry& e);

  // Replaces the levels and remarks of a listed word (ErrNotFound wrapped
  // when it is not listed, else the commit's error).
  std::expected<void, base::Error> UpdateEntry(const Entry& e);

  // Removes a listed word.
  std::expected<void, base::Error> DeleteEntry(std::string_view word);

  // Hot reload: watches the word file's directory until `stop` is raised
  // (see watcher.cpp). Returns an error only when watching cannot start.
  std::expected<void, base::Error> Watch(std::stop_token stop);

 private:
  Store(std::string path, std::vector<Entry> entries, Options opts);

  int findLocked(const std::string& word) const;
  std::expected<void, base::Error> commitLocked();
  void rebuildAndPublishLocked();

  // The watcher's reload worker and delay timer (watcher.cpp). They outlive
  // a Watch call that has ended, as an armed delay still triggers its
  // reload, and stop when the store is destroyed.
  struct reloadWorker;
  struct reloadWorkerDeleter {
    void operator()(reloadWorker* w) const;  // stops and joins its threads
  };
  std::unique_ptr<reloadWorker, reloadWorkerDeleter> worker;  // set once, by the first Watch

  base::Published<const Automaton> v;
  std::mutex mu;
  std::vector<Entry> entries;  // guarded by mu
  const std::string path;
  const Options opts;
};

}  // namespace valdorn::store
