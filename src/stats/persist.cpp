// The persister of the statistics file, and the file's JSON form.
#include "stats/persist.h"

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <utility>

#include "base/duration.h"
#include "base/files.h"
#include "base/json_read.h"
#include "base/json_write.h"
#include "base/log.h"

namespace valdorn::stats {
namespace {

using base::JsonValue;

// Flushes write DIR/BASE.<random>.tmp beside the statistics file, then
// rename it over the file.
constexpr std::string_view kTempSuffix = ".tmp";
std::string TempPrefix(const std::string& path) { return base::BaseName(path) + "."; }

constexpr std::array<std::string_view, 5> kStateFields = {
    "check_requests", "hit_requests", "total_matches", "reload_count", "word_hits"};

// One count: an integer that fits in int64, or null for 0. Fractions,
// exponent forms and out-of-range numbers arrive from the reader as Double
// or Uint and are refused like any other type.
std::expected<int64_t, base::Error> DecodeCount(const JsonValue& v, std::string_view field) {
  if (v.kind == JsonValue::Kind::Int) return v.i64;
  if (v.kind == JsonValue::Kind::Null) return 0;
  return std::unexpected(base::JsonTypeError(v, field, "int64"));
}

std::expected<std::map<std::string, int64_t>, base::Error> DecodeWordHits(const JsonValue& v) {
  std::map<std::string, int64_t> hits;
  if (v.IsNull()) return hits;
  if (v.kind != JsonValue::Kind::Object) {
    return std::unexpected(base::JsonTypeError(v, "word_hits", "map[string]int64"));
  }
  for (const auto& [word, value] : v.members) {
    auto n = DecodeCount(value, "word_hits");
    if (!n) return std::unexpected(n.error());
    hits.insert_or_assign(word, *n);  // a later duplicate wins
  }
  return hits;
}

// Saturating time_point + duration, so that an enormous interval means
// "never" instead of overflowing.
template <typename TimePoint, typename Duration>
TimePoint AddSaturating(TimePoint t, Duration d) {
  if (d > TimePoint::max() - t) return TimePoint::max();
  return t + d;
}

}  // namespace

std::string EncodeState(const State& s) {
  base::JsonWriter w(base::JsonWriter::Style::Indented);
  w.BeginObject();
  w.Key("check_requests");
  w.Int(s.CheckRequests);
  w.Key("hit_requests");
  w.Int(s.HitRequests);
  w.Key("total_matches");
  w.Int(s.TotalMatches);
  w.Key("reload_count");
  w.Int(s.ReloadCount);
  w.Key("word_hits");
  w.BeginObject();
  for (const auto& [word, count] : s.WordHits) {  // std::map: ascending bytes
    w.Key(word);
    w.Int(count);
  }
  w.EndObject();
  w.EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

std::expected<State, base::Error> DecodeState(std::string_view text) {
  auto doc = base::ParseJson(text, base::JsonMode::WholeDocument);
  if (!doc) return std::unexpected(doc.error());
  State s;
  if (doc->IsNull()) return s;
  if (doc->kind != JsonValue::Kind::Object) {
    return std::unexpected(base::Error{fmt::format(
        "json: cannot unmarshal {} into the statistics record", base::JsonKindName(*doc))});
  }
  int64_t* counters[] = {&s.CheckRequests, &s.HitRequests, &s.TotalMatches, &s.ReloadCount};
  for (const auto& [key, value] : doc->members) {
    const int field = base::JsonFieldIndex(key, kStateFields);
    if (field < 0) continue;
    if (field < 4) {
      auto n = DecodeCount(value, kStateFields[size_t(field)]);
      if (!n) return std::unexpected(n.error());
      *counters[field] = *n;
    } else {
      auto hits = DecodeWordHits(value);
      if (!hits) return std::unexpected(hits.error());
      s.WordHits = std::move(*hits);
    }
  }
  return s;
}

Persister::Persister(std::shared_ptr<Collector> c, std::string path,
                     std::chrono::nanoseconds interval)
    : c_(std::move(c)), path_(std::move(path)), interval_(interval) {}

std::shared_ptr<Persister> NewPersister(std::shared_ptr<Collector> c, std::string path,
                                        std::chrono::nanoseconds interval) {
  return std::make_shared<Persister>(std::move(c), std::move(path), interval);
}

std::expected<void, base::Error> Persister::LoadInto() {
  // Temporaries of a flush that was killed before its rename.
  base::RemoveTempFiles(base::DirName(path_), TempPrefix(path_), kTempSuffix);
  auto data = base::ReadFile(path_);
  if (!data) {
    if (data.error().Is(base::ErrorKind::NotExist)) return {};
    return std::unexpected(base::Wrap("读取统计文件失败", data.error()));
  }
  auto state = DecodeState(*data);
  if (!state) return std::unexpected(base::Wrap("解析统计文件失败", state.error()));
  c_->Restore(*state);
  return {};
}

std::expected<void, base::Error> Persister::Flush() {
  std::lock_guard lock(flushMu_);
  // Encoding a State cannot fail (every count is an integer and every word
  // is escaped byte by byte), so there is no "序列化统计失败" path.
  const std::string data = EncodeState(c_->Dump());

  auto tmp = base::CreateTempFile(base::DirName(path_), TempPrefix(path_), kTempSuffix);
  if (!tmp) return std::unexpected(base::Wrap("创建临时统计文件失败", tmp.error()));
  // Removes the temporary file on every way out but success; after the
  // rename its name is gone, and unlinking it then could only hit a file
  // that someone else has created under that name since.
  struct TempRemover {
    std::string name;
    bool renamed = false;
    ~TempRemover() {
      if (!renamed) base::RemoveQuietly(name);
    }
  } remover{tmp->name};

  if (auto r = base::ChmodFd(tmp->fd, 0600, tmp->name); !r) {
    (void)base::CloseFd(tmp->fd, tmp->name);
    return std::unexpected(base::Wrap("设置临时统计文件权限失败", r.error()));
  }
  if (auto r = base::WriteAllFd(tmp->fd, data, tmp->name); !r) {
    (void)base::CloseFd(tmp->fd, tmp->name);
    return std::unexpected(base::Wrap("写入临时统计文件失败", r.error()));
  }
  if (auto r = base::CloseFd(tmp->fd, tmp->name); !r) {
    return std::unexpected(base::Wrap("关闭临时统计文件失败", r.error()));
  }
  if (auto r = base::RenameFile(tmp->name, path_); !r) {
    return std::unexpected(base::Wrap("替换统计文件失败", r.error()));
  }
  remover.renamed = true;
  return {};
}

void Persister::Run(std::stop_token stop) {
  struct DoneOnExit {
    Persister* p;
    ~DoneOnExit() { p->closeDone(); }
  } doneOnExit{this};

  if (interval_ <= std::chrono::nanoseconds::zero()) {
    base::Logf("[stats] 非法的落盘间隔: {}", base::FormatDuration(interval_));
    return;
  }

  // A ticker on the grid start + k*interval. Ticks are not queued: one
  // wake-up stands for every grid point passed so far (at most one flush
  // follows a slow one), and the next tick is the first grid point after it.
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::duration_cast<Clock::duration>(interval_);
  const Clock::time_point start = Clock::now();
  Clock::time_point next = AddSaturating(start, interval);
  std::mutex mu;  // only for the wait; nothing else shares it
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  for (;;) {
    cv.wait_until(lock, stop, next, [] { return false; });
    if (stop.stop_requested()) break;
    const Clock::time_point now = Clock::now();
    if (now < next) continue;
    next = AddSaturating(start, ((now - start) / interval + 1) * interval);
    if (auto r = Flush(); !r) base::Logf("[stats] 定期落盘失败: {}", r.error().message);
  }

  if (auto r = Flush(); !r) {
    base::Logf("[stats] 退出前落盘失败: {}", r.error().message);
  } else {
    base::Logf("[stats] 退出前已落盘: {}", path_);
  }
}

void Persister::closeDone() {
  std::call_once(doneOnce_, [this] {
    std::lock_guard lock(doneMu_);
    done_ = true;
    doneCv_.notify_all();
  });
}

void Persister::Wait() {
  std::unique_lock lock(doneMu_);
  doneCv_.wait(lock, [this] { return done_; });
}

}  // namespace valdorn::stats
