/*
 * Watches directories through Linux inotify on a background reader thread and hands their events
 * to a consumer one at a time. New creates a non-blocking inotify descriptor plus an eventfd used
 * only to wake the reader, then starts ReadLoop. Add maps each watch descriptor to its cleaned
 * path in watches_ under mu_. ReadLoop turns raw events into Op bits and full paths, and Deliver
 * parks each one in the single slot_ until Next takes it, so the reader stalls while the consumer
 * lags. Close wakes both sides and joins the reader.
 */
#include "store/inotify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"

namespace valdorn::store {
namespace {

constexpr uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                           IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

// One raw mask can set several Op bits (IN_MOVED_TO|IN_ATTRIB gives OpCreate|OpChmod); a mask with
// none of these bits, such as IN_IGNORED alone, gives 0, and ReadLoop skips it.
uint32_t ToOps(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= OpCreate;
  if (mask & IN_MODIFY) ops |= OpWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= OpRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= OpRename;
  if (mask & IN_ATTRIB) ops |= OpChmod;
  return ops;
}

}  // namespace

// The text follows kOrder, not the bit values: OpWrite|OpCreate gives "CREATE|WRITE", and 0 gives
// an empty string.
std::string OpString(uint32_t ops) {
  static const struct {
    uint32_t bit;
    const char* text;
  } kOrder[] = {{OpCreate, "CREATE"}, {OpRemove, "REMOVE"}, {OpWrite, "WRITE"},
                {OpRename, "RENAME"}, {OpChmod, "CHMOD"}};
  std::string out;
  for (const auto& o : kOrder) {
    if (!(ops & o.bit)) continue;
    if (!out.empty()) out.push_back('|');
    out.append(o.text);
  }
  return out;
}

std::expected<std::unique_ptr<Notifier>, base::Error> Notifier::New() {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return std::unexpected(base::SystemError("inotify_init1", "", errno));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Closing the inotify descriptor here keeps a failed New from leaking it.
  if (wake < 0) {
    base::Error e = base::SystemError("eventfd", "", errno);
    ::close(fd);
    return std::unexpected(e);
  }
  std::unique_ptr<Notifier> n(new Notifier(fd, wake));
  // The raw pointer stays valid because the destructor's Close joins this thread before the object
  // goes away.
  n->reader_ = std::thread([p = n.get()] { p->ReadLoop(); });
  return n;
}

Notifier::Notifier(int inotifyFd, int wakeFd) : fd_(inotifyFd), wakeFd_(wakeFd) {}

Notifier::~Notifier() {
  Close();
  ::close(fd_);
  ::close(wakeFd_);
}

std::expected<void, base::Error> Notifier::Add(const std::string& dir) {
  const std::string name = base::CleanPath(dir);
  int wd = ::inotify_add_watch(fd_, name.c_str(), kMask);
  if (wd < 0) return std::unexpected(base::SystemError("inotify_add_watch", name, errno));
  std::lock_guard lock(mu_);
  watches_[wd] = name;
  return {};
}

void Notifier::Close() {
  {
    std::lock_guard lock(mu_);
    // A second Close, such as the destructor's after an explicit one, returns here without joining
    // again.
    if (closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wakeFd_, &one, sizeof one);
  if (reader_.joinable()) reader_.join();
}

NotifierItem Notifier::Next(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // A stop request wins only while the slot is empty and the notifier is open; an item already in
  // the slot is still returned after Close.
  if (!cv_.wait(lock, stop, [&] { return slot_.has_value() || closed_; })) {
    return NotifierItem{NotifierItem::Kind::Stopped, {}, {}};
  }
  if (!slot_) return NotifierItem{NotifierItem::Kind::Closed, {}, {}};
  NotifierItem item = std::move(*slot_);
  slot_.reset();
  lock.unlock();
  cv_.notify_all();
  return item;
}

void Notifier::Deliver(NotifierItem item) {
  std::unique_lock lock(mu_);
  // Once closed, the item is dropped rather than waiting for a consumer that may never come.
  cv_.wait(lock, [&] { return !slot_.has_value() || closed_; });
  if (closed_) return;
  slot_ = std::move(item);
  lock.unlock();
  cv_.notify_all();
}

void Notifier::ReadLoop() {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Deliver({NotifierItem::Kind::Error, {}, base::SystemError("poll", "inotify", errno)});
      return;
    }
    // The wake descriptor is checked before reading, so inotify events still pending at Close are
    // never delivered.
    if (fds[1].revents) return;  // closed
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Deliver({NotifierItem::Kind::Error, {}, base::SystemError("read", "inotify", errno)});
      continue;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // The offset moves past the header and its len name bytes before any continue, so skipped
      // records cannot stall the walk.
      off += ssize_t(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        Deliver({NotifierItem::Kind::Error, {}, base::Error{"fsnotify: queue or buffer overflow"}});
        continue;
      }
      std::string name;
      {
        std::lock_guard lock(mu_);
        auto it = watches_.find(ev->wd);
        if (it == watches_.end()) continue;
        name = it->second;
        // The kernel has dropped the watch (directory deleted or moved away).
        if (ev->mask & IN_IGNORED) {
          watches_.erase(it);
          continue;
        }
      }
      // For a watch on "/data" and an event name "a.txt" this gives "/data/a.txt"; the char*
      // constructor stops at the first NUL of the padding.
      if (ev->len > 0) name += "/" + std::string(ev->name);  // name is NUL-padded
      uint32_t ops = ToOps(ev->mask);
      if (ops == 0) continue;
      Deliver({NotifierItem::Kind::Event, FileEvent{std::move(name), ops}, {}});
    }
  }
}

}  // namespace valdorn::store
