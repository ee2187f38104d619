// The process-wide logger.
//
// Every line goes to standard error as "YYYY/MM/DD HH:MM:SS message\n" in
// local time: no levels, no source positions; subsystem tags such as
// "[watch]" are part of the message. Each line is written with one write(2)
// under a mutex, so lines from concurrent threads never mix. Safe to call
// from any thread.
#pragma once

#include <fmt/core.h>

#include <string_view>

namespace valdorn::base {

// Writes one line (a line feed is added unless the message ends with one).
// Control characters inside the message are written as \n, \r or
// \xNN, so that every message stays on one line.
void Log(std::string_view message);

// Logs the message, then ends the process at once with exit status 1:
// no destructors, no atexit handlers, nothing else of ours runs.
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

// Redirects the log to another descriptor (tests only); returns the old one.
int SetLogFdForTest(int fd);

}  // namespace valdorn::base
