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

// Appends message with control characters made visible: outside text
// (words, file names, decoder errors) reaches the log, and a line feed in
// it must not be able to forge a line of its own.
void AppendEscaped(std::string& line, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      line.push_back(ch);
    } else if (c == '\t') {
      line.push_back(ch);
    } else if (c == '\n') {
      line.append("\\n");
    } else if (c == '\r') {
      line.append("\\r");
    } else {
      line.append("\\x");
      line.push_back(kHex[c >> 4]);
      line.push_back(kHex[c & 0xF]);
    }
  }
}

std::string FormatLine(std::string_view message) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  line.reserve(n + message.size() + 1);
  line.append(stamp, n);
  AppendEscaped(line, message);
  line.push_back('\n');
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
