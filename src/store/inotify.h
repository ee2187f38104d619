// A file-change notifier over Linux inotify.
//
// Watches directories for the eight changes we care about (IN_MODIFY,
// IN_ATTRIB, IN_MOVED_FROM, IN_MOVED_TO, IN_CREATE, IN_DELETE,
// IN_DELETE_SELF, IN_MOVE_SELF) and delivers them as events carrying a name
// ("<watched dir>/<entry>", or the directory alone for events about itself)
// and a set of operation bits. A reader thread hands each event to the
// consumer directly, without buffering: the kernel's queue absorbs bursts.
// Queue overflows and read failures arrive as errors. Close ends the
// streams; Next then reports that they are closed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"

namespace valdorn::store {

enum Op : uint32_t {
  OpCreate = 1,  // IN_CREATE, IN_MOVED_TO
  OpWrite = 2,   // IN_MODIFY
  OpRemove = 4,  // IN_DELETE, IN_DELETE_SELF
  OpRename = 8,  // IN_MOVED_FROM, IN_MOVE_SELF
  OpChmod = 16,  // IN_ATTRIB
};

// The bits present, as "CREATE|REMOVE|WRITE|RENAME|CHMOD" in that order.
std::string OpString(uint32_t ops);

struct FileEvent {
  std::string Name;
  uint32_t Ops = 0;
};

// One item taken from the notifier.
struct NotifierItem {
  enum class Kind { Event, Error, Closed, Stopped } kind;
  FileEvent event;    // Kind::Event
  base::Error error;  // Kind::Error
};

class Notifier {
 public:
  static std::expected<std::unique_ptr<Notifier>, base::Error> New();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Starts watching a directory (its name is cleaned lexically first).
  std::expected<void, base::Error> Add(const std::string& dir);

  // Waits for the next event or error; Closed once the notifier is closed,
  // Stopped when `stop` is raised first.
  NotifierItem Next(std::stop_token stop);

  // Ends both streams and the reader thread. Idempotent.
  void Close();

 private:
  Notifier(int inotifyFd, int wakeFd);
  void ReadLoop();
  void Deliver(NotifierItem item);  // blocks until taken or closed

  const int fd_;
  const int wakeFd_;  // eventfd that interrupts the reader's poll on Close
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<NotifierItem> slot_;     // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
  std::map<int, std::string> watches_;   // watch descriptor → name; guarded by mu_
  std::thread reader_;
};

}  // namespace valdorn::store
