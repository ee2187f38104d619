// Captures the process log into a temporary file for the life of the
// object, so tests can wait for and count log lines.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "testing/temp_dir.h"

namespace valdorn::testing {

class LogCapture {
 public:
  LogCapture() {
    path_ = dir_.File("log.txt");
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    old_ = base::SetLogFdForTest(fd_);
  }
  ~LogCapture() {
    base::SetLogFdForTest(old_);
    ::close(fd_);
  }

  // Every line so far, without the date and time in front.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(ReadAll(path_));
    std::string line;
    while (std::getline(in, line)) out.push_back(line.size() > 20 ? line.substr(20) : line);
    return out;
  }

  int Count(const std::string& needle) const {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  // Waits until at least `n` lines contain needle; false on timeout.
  bool WaitFor(const std::string& needle, int n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (Count(needle) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Count(needle) >= n;
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  int old_ = -1;
};

}  // namespace valdorn::testing
