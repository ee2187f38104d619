// The persister: keeps the collector's statistics in a JSON file across
// restarts. LoadInto restores them once at start; Run flushes them every
// interval and once more when the service stops.
//
// The file is always replaced whole: a temporary file is created
// exclusively (never through a symbolic link) beside the target, set to
// 0600, written, closed and renamed over the target, so a reader sees the
// previous file or the new one, never a partial one, and the file ends up
// 0600 whatever the mode of the file it replaces. The temporary file is
// removed on every way out.
//
// Threading: Run runs in a thread of its own; Wait may be called from any
// number of threads; Flush is serialised by flushMu_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "stats/stats.h"

namespace valdorn::stats {

// The statistics file's bytes for s: two-space indentation, members in the
// order check_requests, hit_requests, total_matches, reload_count,
// word_hits; words sorted by their bytes; "word_hits": {} when empty; one
// final line feed.
std::string EncodeState(const State& s);

// Reads the statistics file's contents: exactly one JSON value; member
// names without regard to case, the later of two duplicates wins, unknown
// members ignored, missing or null members 0 (or no words); counts must be
// integers in the signed 64-bit range; a file holding only null is all 0.
std::expected<State, base::Error> DecodeState(std::string_view text);

class Persister {
 public:
  Persister(std::shared_ptr<Collector> c, std::string path, std::chrono::nanoseconds interval);
  Persister(const Persister&) = delete;
  Persister& operator=(const Persister&) = delete;

  // Restores the collector from the file. A missing file is no error and
  // changes nothing; an unreadable or invalid one changes nothing either.
  std::expected<void, base::Error> LoadInto();

  // Writes the collector's current state to the file.
  std::expected<void, base::Error> Flush();

  // Flushes every interval until stop is requested, then flushes once more
  // and marks the persister done (also when it returns early).
  void Run(std::stop_token stop);

  // Returns once Run has finished.
  void Wait();

 private:
  void closeDone();

  std::shared_ptr<Collector> c_;
  std::string path_;
  std::chrono::nanoseconds interval_;
  std::mutex flushMu_;  // held for the whole of each flush

  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;  // guarded by doneMu_; closed once, through doneOnce_
  std::once_flag doneOnce_;
};

std::shared_ptr<Persister> NewPersister(std::shared_ptr<Collector> c, std::string path,
                                        std::chrono::nanoseconds interval);

}  // namespace valdorn::stats
