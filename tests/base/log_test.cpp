/*
 * Checks the logger by pointing it at a temporary file. Each call becomes one timestamped line
 * even under concurrent writers, control characters are escaped so text cannot start a new line,
 * and Fatal exits with status 1.
 */
#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace valdorn::base {
namespace {

TEST(Log, LineFormatAndWholeLinesUnderConcurrency) {
  testing::TempDir dir;
  const std::string path = dir.File("log.txt");
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // SetLogFdForTest returns the previous descriptor, which is restored before the file is closed.
  int old = SetLogFdForTest(fileno(f));
  std::vector<std::thread> threads;
  const std::string payload(300, 'x');
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) Logf("[t{}] {} {}", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();
  Log("already ends with a newline\n");
  SetLogFdForTest(old);
  fclose(f);

  std::istringstream lines(testing::ReadAll(path));
  const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\[t\d\] \d+ x{300}|already ends with a newline))");
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    ++n;
  }
  // Eight threads writing two hundred lines each, plus the final call, give 1601 lines, and each
  // one matches the shape, so no line was split or merged. The trailing newline in the last text
  // adds no empty line.
  EXPECT_EQ(n, 8 * 200 + 1);
}

TEST(Log, OutsideTextCannotForgeLines) {
  testing::TempDir dir;
  const std::string path = dir.File("log.txt");
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  int old = SetLogFdForTest(fileno(f));
  Log("[words] 新增词条: x\n2026/01/01 00:00:00 服务已关闭\r\x1b[2J\tend");
  SetLogFdForTest(old);
  fclose(f);
  const std::string out = testing::ReadAll(path);
  // Newline, carriage return and escape are written as \n, \r and \x1b, while a tab stays raw. The
  // output therefore holds exactly one newline, the line terminator.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_NE(out.find("[words] 新增词条: x\\n2026/01/01 00:00:00 服务已关闭\\r\\x1b[2J\tend\n"),
            std::string::npos)
      << out;
}

TEST(LogDeathTest, FatalLogsThenExitsWithOne) {
  EXPECT_EXIT(Fatal("初始化词库失败: boom"), ::testing::ExitedWithCode(1), "初始化词库失败: boom");
}

}  // namespace
}  // namespace valdorn::base
