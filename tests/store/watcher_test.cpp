/*
 * Tests for Store::Watch running on its own thread. Watched starts Watch in a jthread and waits
 * for its start line, so no file event comes before the watch is set up. Tests then change the
 * word file or its directory and read the captured log. They check which changes are reported,
 * that a burst settles into one reload, that failed reloads keep the served words, and how
 * stopping ends the watch. Timing matters: WaitFor polls for a line, and fixed sleeps give any
 * extra events time to appear before counting.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "matcher/loader.h"
#include "store/inotify.h"
#include "store/store.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace valdorn::store {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

// Matched as substrings; the success line goes on with the entry count.
const char kReloaded[] = "[watch] 热加载成功, 当前词条数: ";
const char kChanged[] = "[watch] 检测到文件变更: ";

// A store over a real word file with Watch running on its own thread.
struct Watched {
  explicit Watched(std::string content = R"([{"word": "old"}])") {
    path = dir.Write("words.json", content);
    auto entries = matcher::LoadEntries(path, Options{});
    EXPECT_TRUE(entries.has_value());
    store = Store::New(path, *entries, Options{});
    // Watch's result is stored when it returns; the stop token comes from the jthread.
    thread = std::jthread([this](std::stop_token st) { result = store->Watch(st); });
    EXPECT_TRUE(log.WaitFor("[watch] 开始监听词库目录: "));
  }
  // Stopping and joining in the body ends Watch while store, dir and log are still alive.
  ~Watched() {
    thread.request_stop();
    if (thread.joinable()) thread.join();
  }
  void WriteFile(const std::string& content) { std::ofstream(path, std::ios::trunc) << content; }
  size_t Hits(std::string_view text) { return store->Current()->FindAll(text).size(); }

  LogCapture log;
  TempDir dir;
  std::string path;
  std::unique_ptr<Store> store;
  std::expected<void, base::Error> result;
  std::jthread thread;
};

TEST(OpString, FixedOrder) {
  // Flags are named in the fixed order CREATE, REMOVE, WRITE, RENAME, CHMOD, whatever order the
  // bits are or-ed in. Zero gives an empty string.
  EXPECT_EQ(OpString(OpCreate | OpWrite | OpRemove | OpRename | OpChmod), "CREATE|REMOVE|WRITE|RENAME|CHMOD");
  EXPECT_EQ(OpString(OpWrite | OpCreate), "CREATE|WRITE");
  EXPECT_EQ(OpString(0), "");
}

TEST(Watch, StartLineNamesDirectoryAndTarget) {
  Watched w;
  EXPECT_EQ(w.log.Count("[watch] 开始监听词库目录: " + w.dir.path() + " (目标文件: " + w.path + ")"), 1);
}

TEST(Watch, AnEditGivesOneChangeLineAndOneReload) {
  Watched w;
  // The save reaches the target as one CREATE, and the single reload finds 2 entries, "old" and
  // "new".
  ASSERT_TRUE(w.store->AddEntry({"new", {}, {}}).has_value());
  ASSERT_TRUE(w.log.WaitFor(kReloaded));
  // The sleep leaves time for any further change line or reload to appear before counting.
  std::this_thread::sleep_for(500ms);  // nothing else may follow
  EXPECT_EQ(w.log.Count(kChanged), 1);
  EXPECT_EQ(w.log.Count(kChanged + w.path + " (CREATE)"), 1);
  EXPECT_EQ(w.log.Count(std::string(kReloaded) + "2"), 1);
  EXPECT_EQ(w.log.Count(kReloaded), 1);
}

TEST(Watch, ABurstOfWritesGivesOneReloadAfterItSettles) {
  Watched w;
  for (int i = 0; i < 5; ++i) {
    w.WriteFile(R"([{"word": "v)" + std::to_string(i) + R"("}])");
    std::this_thread::sleep_for(100ms);  // closer together than the settle delay
  }
  // Five writes 100ms apart keep putting the reload off. Once they stop, one reload loads the last
  // content, "v4".
  EXPECT_EQ(w.log.Count(kReloaded), 0) << "the burst postpones the reload";
  ASSERT_TRUE(w.log.WaitFor(kReloaded));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(w.log.Count(kReloaded), 1);
  // At least five change lines, because one write can raise more than one event.
  EXPECT_GE(w.log.Count(kChanged), 5);
  EXPECT_EQ(w.Hits("v4"), 1u);
  EXPECT_EQ(w.Hits("old"), 0u);
}

TEST(Watch, IrrelevantChangesProduceNothing) {
  Watched w;
  // Changing the target's mode and creating or removing another file give no change line. The
  // count uses the prefix shared by the reload success and failure lines.
  ASSERT_EQ(::chmod(w.path.c_str(), 0600), 0);
  w.dir.Write("other.json", "[]");
  std::filesystem::remove(w.dir.File("other.json"));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(w.log.Count(kChanged), 0);
  EXPECT_EQ(w.log.Count("[watch] 热加载"), 0);
}

TEST(Watch, RenamingTheFileAwayKeepsTheOldWords) {
  Watched w;
  // Moving the file away is reported as RENAME. The reload then fails at open, so "old" is still
  // served.
  std::filesystem::rename(w.path, w.dir.File("moved.json"));
  ASSERT_TRUE(w.log.WaitFor("[watch] 热加载失败, 保留旧词库: 读取词库文件失败: open "));
  EXPECT_EQ(w.log.Count(kChanged + w.path + " (RENAME)"), 1);
  EXPECT_EQ(w.Hits("old"), 1u);
}

TEST(Watch, DeleteThenCreateReloadsOnce) {
  Watched w;
  std::filesystem::remove(w.path);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(w.log.Count(kChanged), 0) << "a removal alone is not relevant";
  w.WriteFile(R"([{"word": "fresh"}])");
  ASSERT_TRUE(w.log.WaitFor(kReloaded));
  EXPECT_GE(w.log.Count(kChanged + w.path + " (CREATE)"), 1);
  EXPECT_EQ(w.Hits("fresh"), 1u);
}

TEST(Watch, InvalidFileOnDiskNeverReplacesServedWords) {
  Watched w;
  // Truncated JSON makes the reload fail with a parse error, and the old words stay.
  w.WriteFile("[{\"word\": ");
  ASSERT_TRUE(w.log.WaitFor("[watch] 热加载失败, 保留旧词库: 解析 JSON 数组词库失败: "));
  EXPECT_EQ(w.Hits("old"), 1u);
}

TEST(Watch, StopEndsWatchingButAnArmedDelayStillReloads) {
  Watched w;
  w.WriteFile(R"([{"word": "late"}])");
  // After a change line has armed the delay, stopping still returns success and logs the stop
  // line. The pending reload then runs anyway, publishing "late".
  ASSERT_TRUE(w.log.WaitFor(kChanged));
  w.thread.request_stop();
  w.thread.join();
  EXPECT_TRUE(w.result.has_value());
  EXPECT_EQ(w.log.Count("[watch] 收到停止信号, 退出监听"), 1);
  ASSERT_TRUE(w.log.WaitFor(kReloaded));
  EXPECT_EQ(w.Hits("late"), 1u);
}

TEST(Watch, MissingDirectoryFailsAtOnceWithoutLogging) {
  LogCapture log;
  TempDir dir;
  // The directory "nope" does not exist, so Watch fails before logging its start line.
  auto store = Store::New(dir.File("nope/words.json"), {}, Options{});
  std::stop_source stop;
  auto r = store->Watch(stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("no such file or directory"), std::string::npos);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(Watch, RelativePathWatchesTheWorkingDirectory) {
  TempDir dir;
  LogCapture log;
  const auto cwd = std::filesystem::current_path();
  // Changing the working directory lets "words.json" resolve inside the temporary directory. The
  // start line then names "." as the directory, and change lines read "./words.json".
  std::filesystem::current_path(dir.path());
  dir.Write("words.json", R"([{"word": "a"}])");
  auto store = Store::New("words.json", {}, Options{});
  std::jthread t([&](std::stop_token st) { (void)store->Watch(st); });
  ASSERT_TRUE(log.WaitFor("[watch] 开始监听词库目录: . (目标文件: words.json)"));
  dir.Write("words.json", R"([{"word": "b"}])");
  ASSERT_TRUE(log.WaitFor(kReloaded));
  EXPECT_GE(log.Count(std::string(kChanged) + "./words.json ("), 1);
  t.request_stop();
  t.join();
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace valdorn::store
