#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace valdorn::base {
namespace {

std::mutex g_mu;
std::atomic<int> g_fd{STDERR_FILENO};

std::string FormatLine(std::string_view message) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n).append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    data.remove_prefix(size_t(w));
  }
}

}  // namespace

void Log(std::string_view message) {
  std::string line = FormatLine(message);
  std::lock_guard lock(g_mu);
  WriteAll(g_fd.load(), line);
}

void Fatal(std::string_view message) {
  Log(message);
  ::_exit(1);
}

int SetLogFdForTest(int fd) { return g_fd.exchange(fd); }

}  // namespace valdorn::base
