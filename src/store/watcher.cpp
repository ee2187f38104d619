// Hot reload of the word file.
//
// Watch observes the directory that holds the word file (not the file
// itself, so replacement by rename and delete-then-create keep working),
// picks out events whose cleaned name is the word file and that create,
// write or rename it, and re-arms a 300 ms delay on each. When the delay
// expires a token goes into a queue of capacity 1; the reload worker turns
// tokens into Reload calls. So a burst of changes gives one reload, 300 ms
// after its last event, and reloads never pile up.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/path.h"
#include "store/inotify.h"
#include "store/store.h"

namespace valdorn::store {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSettleDelay = std::chrono::milliseconds(300);
constexpr uint32_t kRelevantOps = OpCreate | OpWrite | OpRename;

// The directory part of a path, cleaned: "." when there is none.
std::string watchedDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return base::CleanPath(path.substr(0, slash + 1));
}

}  // namespace

// The reload queue, its worker, and the one delay timer. Both threads run
// until the store is destroyed.
struct Store::reloadWorker {
  explicit reloadWorker(Store* s) : store(s) {
    worker = std::jthread([this](std::stop_token st) { workLoop(st); });
    timer = std::jthread([this](std::stop_token st) { timerLoop(st); });
  }

  // Cancels a pending delay that has not expired yet and arms a new one.
  void arm() {
    {
      std::lock_guard lock(mu);
      deadline = Clock::now() + kSettleDelay;
    }
    cv.notify_all();
  }

  // Puts a token without waiting; dropped when one is already queued.
  void offer() {
    {
      std::lock_guard lock(mu);
      queued = true;
    }
    cv.notify_all();
  }

  void timerLoop(std::stop_token st) {
    std::unique_lock lock(mu);
    while (!st.stop_requested()) {
      if (!deadline) {
        cv.wait(lock, st, [&] { return deadline.has_value(); });
        continue;
      }
      const auto when = *deadline;
      cv.wait_until(lock, st, when, [&] { return deadline != when; });
      if (deadline == when && Clock::now() >= when) {
        deadline.reset();
        queued = true;  // the expiry's token; a second one is dropped
        cv.notify_all();
      }
    }
  }

  void workLoop(std::stop_token st) {
    for (;;) {
      {
        std::unique_lock lock(mu);
        if (!cv.wait(lock, st, [&] { return queued; })) return;
        queued = false;
      }
      if (auto n = store->Reload()) {
        base::Logf("[watch] 热加载成功, 当前词条数: {}", *n);
      } else {
        base::Logf("[watch] 热加载失败, 保留旧词库: {}", n.error().message);
      }
    }
  }

  Store* store;
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Clock::time_point> deadline;  // guarded by mu
  bool queued = false;                        // guarded by mu
  std::jthread worker, timer;                 // declared last: stopped and joined first
};

void Store::reloadWorkerDeleter::operator()(reloadWorker* w) const { delete w; }

std::expected<void, base::Error> Store::Watch(std::stop_token stop) {
  auto notifier = Notifier::New();
  if (!notifier) return std::unexpected(notifier.error());
  const std::string dir = watchedDir(path);
  if (auto added = (*notifier)->Add(dir); !added) {
    (*notifier)->Close();
    return std::unexpected(added.error());
  }
  const std::string target = base::CleanPath(path);
  base::Logf("[watch] 开始监听词库目录: {} (目标文件: {})", dir, target);
  {
    std::lock_guard lock(mu);
    if (!worker) worker.reset(new reloadWorker(this));
  }
  reloadWorker& w = *worker;

  for (;;) {
    NotifierItem item = (*notifier)->Next(stop);
    switch (item.kind) {
      case NotifierItem::Kind::Stopped:
        base::Log("[watch] 收到停止信号, 退出监听");
        (*notifier)->Close();
        return {};
      case NotifierItem::Kind::Closed:
        (*notifier)->Close();
        return {};
      case NotifierItem::Kind::Error:
        base::Logf("[watch] 监听错误: {}", item.error.message);
        break;
      case NotifierItem::Kind::Event:
        if (base::CleanPath(item.event.Name) != target || !(item.event.Ops & kRelevantOps)) break;
        base::Logf("[watch] 检测到文件变更: {} ({})", item.event.Name, OpString(item.event.Ops));
        w.arm();
        break;
    }
  }
}

}  // namespace valdorn::store
