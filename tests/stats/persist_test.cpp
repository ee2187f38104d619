// Persister on real files: the file's exact bytes, the reading rules,
// LoadInto's three outcomes, Flush's atomic replacement and clean-up on
// every failure, and Run's ticker, final flush and log lines.
#include "stats/persist.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log.h"
#include "testing/temp_dir.h"

namespace valdorn::stats {
namespace {

using namespace std::chrono_literals;
using testing::ReadAll;
using testing::TempDir;

// Files in dir that look like our temporaries: NAME.<digits>.tmp.
std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> out;
  // Needs a dot, one or more digits and .tmp at the end, so names such as stats.json..tmp or a
  // number with letters do not count.
  const std::regex shape(R"(.*\.\d+\.tmp)");
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (std::regex_match(e.path().filename().string(), shape)) out.push_back(e.path());
  }
  return out;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  // lstat reports a symlink's own mode rather than its target's; only permission and special bits
  // are returned.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sends the process log into a file for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(const TempDir& dir) : path_(dir.File("log.txt")) {
    // O_TRUNC starts each capture empty, and O_APPEND keeps every log write at the end of the
    // file.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    // The previous descriptor is kept so the destructor can restore it before closing this one.
    old_ = base::SetLogFdForTest(fd_);
  }
  ~LogCapture() {
    base::SetLogFdForTest(old_);
    ::close(fd_);
  }
  // The messages, without the date and time in front.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(ReadAll(path_));
    for (std::string line; std::getline(in, line);) {
      // Strips a fixed 20 bytes, and lines no longer than that are kept whole.
      out.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return out;
  }
  // Waits (bounded) until some line starts with prefix.
  bool WaitFor(const std::string& prefix) const {
    // Polls every 10 ms up to 500 times, about five seconds, rereading the whole file each time.
    for (int i = 0; i < 500; ++i) {
      for (const auto& l : Lines())
        if (l.starts_with(prefix)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::string path_;
  // -1 until the constructor has opened the file.
  int fd_ = -1;
  int old_ = -1;
};

// The example of the file layout: ten lines, words sorted by bytes.
const char kExampleFile[] =
    "{\n"
    "  \"check_requests\": 12,\n"
    "  \"hit_requests\": 5,\n"
    "  \"total_matches\": 9,\n"
    "  \"reload_count\": 1,\n"
    "  \"word_hits\": {\n"
    "    \"abc\": 3,\n"
    "    \"大雷\": 6\n"
    "  }\n"
    "}\n";

// The example state lists the non-ASCII word first, yet abc is written first because the table is
// ordered by bytes.
TEST(StateFile, ExactBytes) {
  const struct {
    const char* name;
    State (*state)();
    const char* want;
  } cases[] = {
      {"the ten-line example",
       [] {
         // Fields in order: check requests, hit requests, total matches, reload count, word table.
         return State{12, 5, 9, 1, {{"大雷", 6}, {"abc", 3}}};
       },
       kExampleFile},
      {"empty word table on the line of its name", [] { return State{}; },
       "{\n  \"check_requests\": 0,\n  \"hit_requests\": 0,\n  \"total_matches\": 0,\n"
       "  \"reload_count\": 0,\n  \"word_hits\": {}\n}\n"},
      {"escapes, negative and extreme counts",
       [] {
         return State{-1,
                      INT64_MAX,
                      INT64_MIN,
                      0,
                      {{"\"q\\\b\f\n\r\t\x01", 1},
                       {"<&>", 2},
                       {"\xe2\x80\xa8\xe2\x80\xa9", 3},
                       {"\xff", 4}}};
       },
       "{\n  \"check_requests\": -1,\n  \"hit_requests\": 9223372036854775807,\n"
       "  \"total_matches\": -9223372036854775808,\n  \"reload_count\": 0,\n"
       "  \"word_hits\": {\n"
       "    \"\\\"q\\\\\\b\\f\\n\\r\\t\\u0001\": 1,\n"
       "    \"\\u003c\\u0026\\u003e\": 2,\n"
       "    \"\\u2028\\u2029\": 3,\n"
       "    \"\\ufffd\": 4\n"
       "  }\n}\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(EncodeState(tc.state()), tc.want);
  }
}

// Member names match in any case, a later duplicate replaces an earlier one (a later null resets a
// count to zero), missing members are zero, and unknown members are skipped. Anything but a JSON
// integer in signed 64-bit range is refused, as are a non-object top level, blank input, trailing
// data and deep nesting.
TEST(StateFile, ReadingRules) {
  // Nesting far deeper than any real file, tried on its own and inside an unknown member.
  std::string deep(100000, '[');
  const struct {
    const char* name;
    std::string text;
    bool ok;
    State want;
  } cases[] = {
      {"the written layout", kExampleFile, true, {12, 5, 9, 1, {{"abc", 3}, {"大雷", 6}}}},
      {"reordered, re-indented, capitalised, extra members",
       " {\"Word_Hits\":{\"x\":-4},\"RELOAD_COUNT\":2,\"distinct_words\":99,"
       "\"Check_Requests\":\n7,\"extra\":{\"a\":[1,2,{}]}}\n\t",
       true,
       {7, 0, 0, 2, {{"x", -4}}}},
      {"the later duplicate wins",
       R"({"check_requests":1,"CHECK_REQUESTS":2,"word_hits":{"a":1},"word_hits":{"b":2},)"
       R"("hit_requests":5,"hit_requests":null})",
       true,
       {2, 0, 0, 0, {{"b", 2}}}},
      {"duplicate words in the table: the later wins",
       R"({"word_hits":{"a":1,"b":2,"a":3}})",
       true,
       {0, 0, 0, 0, {{"a", 3}, {"b", 2}}}},
      {"missing and null members are zero",
       R"({"check_requests":null,"word_hits":null,"total_matches":3})",
       true,
       {0, 0, 3, 0, {}}},
      {"a null count in the table is a word with 0",
       R"({"word_hits":{"a":null}})",
       true,
       {0, 0, 0, 0, {{"a", 0}}}},
      {"only null", "null", true, {}},
      {"signed 64-bit limits",
       R"({"check_requests":9223372036854775807,"hit_requests":-9223372036854775808})",
       true,
       {INT64_MAX, INT64_MIN, 0, 0, {}}},
      {"invalid UTF-8 in a word becomes U+FFFD",
       "{\"word_hits\":{\"a\xff\":1}}",
       true,
       {0, 0, 0, 0, {{"a\xef\xbf\xbd", 1}}}},
      {"moderate nesting in an unknown member is skipped",
       "{\"x\":" + std::string(50, '[') + std::string(50, ']') + "}",
       true,
       {}},
      {"fraction", R"({"check_requests":1.5})", false, {}},
      {"integral fraction", R"({"check_requests":1.0})", false, {}},
      {"exponent", R"({"check_requests":1e3})", false, {}},
      {"string", R"({"check_requests":"3"})", false, {}},
      {"bool", R"({"reload_count":true})", false, {}},
      {"one above the range", R"({"check_requests":9223372036854775808})", false, {}},
      {"one below the range", R"({"check_requests":-9223372036854775809})", false, {}},
      {"far out of range", R"({"check_requests":100000000000000000000000})", false, {}},
      {"fraction in the word table", R"({"word_hits":{"a":1.5}})", false, {}},
      {"string in the word table", R"({"word_hits":{"a":"3"}})", false, {}},
      {"word table of the wrong type", R"({"word_hits":[]})", false, {}},
      {"top level of the wrong type", "[]", false, {}},
      {"empty file", "", false, {}},
      {"blank file", " \n", false, {}},
      {"trailing data", "{} {}", false, {}},
      {"trailing garbage", "null x", false, {}},
      {"unterminated", R"({"check_requests":1)", false, {}},
      {"deep nesting", deep, false, {}},
      {"deep nesting in an unknown member", "{\"x\":" + deep, false, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = DecodeState(tc.text);
    // On a mismatch the decoder's message shows why.
    ASSERT_EQ(got.has_value(), tc.ok) << (got ? "" : got.error().message);
    if (tc.ok) {
      EXPECT_EQ(*got, tc.want);
    }
  }
}

// Each test gets its own temporary directory, a target path inside it and a fresh collector.
class PersisterTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.File("stats.json");
  std::shared_ptr<Collector> c = New();
};

TEST_F(PersisterTest, FlushThenLoadRoundTrips) {
  c->RecordCheck({"abc", "大雷", "a<b>&\"c\"", "abc", "\t"});
  c->RecordCheck({});
  c->RecordReload();
  // The one-second interval plays no part here, since Run is never called.
  ASSERT_TRUE(NewPersister(c, path, 1s)->Flush());

  auto other = New();
  ASSERT_TRUE(NewPersister(other, path, 1s)->LoadInto());
  EXPECT_EQ(other->Dump(), c->Dump());
  // Four distinct words, because both hits on abc share one entry.
  EXPECT_EQ(other->Dump().WordHits.size(), 4u);
}

TEST_F(PersisterTest, FlushWritesTheLayoutWithMode0600) {
  c->Restore({12, 5, 9, 1, {{"abc", 3}, {"大雷", 6}}});
  // Replacing a 0644 file still leaves 0600, whatever the umask.
  dir.Write("stats.json", "old");
  // The old file is made group and world readable, so the mode check below shows the replacement
  // does not keep the old mode.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(NewPersister(c, path, 1s)->Flush());
  EXPECT_EQ(ReadAll(path), kExampleFile);
  EXPECT_EQ(ModeOf(path), 0600u);
  // A successful flush leaves no numbered temporary behind.
  EXPECT_TRUE(Temporaries(dir.path()).empty());

  // After a reset the next flush writes zeros and an empty table.
  c->Reset();
  ASSERT_TRUE(NewPersister(c, path, 1s)->Flush());
  EXPECT_EQ(ReadAll(path), EncodeState(State{}));
}

// A symlink at the target is replaced by a regular file, and the file it pointed to keeps its
// content.
TEST_F(PersisterTest, FlushReplacesASymlinkInsteadOfWritingThroughIt) {
  const std::string victim = dir.Write("victim.txt", "keep me");
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_TRUE(NewPersister(c, path, 1s)->Flush());
  EXPECT_EQ(ReadAll(victim), "keep me");
  // symlink_status does not follow links, so this sees what now sits at the path itself.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(PersisterTest, FlushFailuresLeaveNoTemporaryAndTheOldFile) {
  // Both failures hold for root as well.
  const struct {
    const char* name;
    const char* target;  // relative to the temporary directory
    const char* prefix;
    bool dirAtTarget;
  } cases[] = {
      {"directory at the target: the rename fails", "stats.json", "替换统计文件失败: rename ",
       true},
      {"missing directory: creation fails", "missing/stats.json", "创建临时统计文件失败: open ",
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir d;
    const std::string target = d.File(tc.target);
    if (tc.dirAtTarget) {
      // A non-empty directory at the target cannot be replaced by rename.
      std::filesystem::create_directory(target);
      d.Write("stats.json/inside", "x");
    }
    // Records a word so each flush has something to write.
    c->RecordCheck({"w"});
    auto r = NewPersister(c, target, 1s)->Flush();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with(tc.prefix)) << r.error().message;
    // A temporary created before the failing step is removed as well.
    EXPECT_TRUE(Temporaries(d.path()).empty());
    if (tc.dirAtTarget) {
      // The directory and its content survive the failed rename.
      EXPECT_EQ(ReadAll(d.File("stats.json/inside")), "x");
    }
  }
}

// LoadInto removes files named after the target with a digits-only middle part and a .tmp end;
// every other name stays.
TEST_F(PersisterTest, LoadIntoRemovesTemporariesOfAKilledFlush) {
  // What a flush killed between creating and renaming its file leaves.
  dir.Write("stats.json.12345.tmp", "{\"check_requests\": 1");
  dir.Write("stats.json.7.tmp", "");
  // Names that are not ours stay.
  dir.Write("stats.json.12a.tmp", "x");
  dir.Write("stats.json..tmp", "x");
  dir.Write("other.json.1.tmp", "x");
  ASSERT_TRUE(NewPersister(c, path, 1s)->LoadInto());
  EXPECT_FALSE(std::filesystem::exists(dir.File("stats.json.12345.tmp")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("stats.json.7.tmp")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("stats.json.12a.tmp")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("stats.json..tmp")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("other.json.1.tmp")));
}

// LoadInto either changes nothing, because the file is missing or cannot be read or decoded, or
// replaces the whole state with the decoded one; a partly valid file restores no part of itself.
TEST_F(PersisterTest, LoadIntoOutcomes) {
  const State before{1, 1, 1, 0, {{"kept", 1}}};
  const struct {
    const char* name;
    const char* content;  // nullptr: no file; "" with isDir: a directory
    bool isDir;
    const char* errorPrefix;  // nullptr: success
    State want;
  } cases[] = {
      {"missing file: nothing changes", nullptr, false, nullptr, before},
      {"directory: read failure", nullptr, true, "读取统计文件失败: read ", before},
      {"empty file: decode failure", "", false, "解析统计文件失败: unexpected end", before},
      {"partly valid file restores nothing",
       R"({"check_requests":50,"word_hits":{"a":1},"total_matches":"3"})", false,
       "解析统计文件失败: json: ", before},
      {"valid file replaces",
       R"({"check_requests":50,"word_hits":{"a":1}})",
       false,
       nullptr,
       {50, 0, 0, 0, {{"a", 1}}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir d;
    const std::string p = d.File("stats.json");
    if (tc.content != nullptr) d.Write("stats.json", tc.content);
    // For the directory case no file is written and a directory sits at the path instead.
    if (tc.isDir) std::filesystem::create_directory(p);
    auto col = New();
    // A known state before loading shows whether the load replaced it.
    col->Restore(before);
    auto r = NewPersister(col, p, 1s)->LoadInto();
    if (tc.errorPrefix == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message.starts_with(tc.errorPrefix)) << r.error().message;
    }
    EXPECT_EQ(col->Dump(), tc.want);
  }
}

// With a one-hour interval no tick fires, so stopping at once leaves only the final flush and its
// single log line.
TEST_F(PersisterTest, RunStoppedBeforeFirstTickFlushesOnce) {
  LogCapture log(dir);
  c->RecordCheck({"a"});
  auto p = NewPersister(c, path, 1h);
  std::stop_source stop;
  // Run blocks until the stop is requested, so it gets its own thread.
  std::jthread runner([&] { p->Run(stop.get_token()); });
  stop.request_stop();
  // Wait returns only once Run has finished, so the file and the log are complete here.
  p->Wait();
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[stats] 退出前已落盘: " + path});
  EXPECT_EQ(ReadAll(path), EncodeState(c->Dump()));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_TRUE(Temporaries(dir.path()).empty());
}

// With a 20 ms interval each new count must reach the file while Run is still going, and Wait must
// hold every waiter until Run ends.
TEST_F(PersisterTest, RunFlushesOnEveryTickAndWaitReleasesAllWaiters) {
  auto p = NewPersister(c, path, 20ms);
  std::stop_source stop;
  std::atomic<int> released{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      p->Wait();
      released.fetch_add(1);
    });
  std::jthread runner([&] { p->Run(stop.get_token()); });

  // Each new count shows up in the file without any stop: the ticker works.
  for (int round = 1; round <= 3; ++round) {
    c->RecordCheck({"tick"});
    const std::string want = EncodeState(c->Dump());
    bool seen = false;
    // Polls every 5 ms up to 500 times, about 2.5 seconds, until the file holds exactly the
    // current encoding.
    for (int i = 0; i < 500 && !seen; ++i) {
      std::this_thread::sleep_for(5ms);
      seen = ReadAll(path) == want;
    }
    EXPECT_TRUE(seen) << "round " << round;
  }
  // No waiter has been released while Run is still going.
  EXPECT_EQ(released.load(), 0);
  stop.request_stop();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(released.load(), 3);
  p->Wait();  // after done: returns at once
}

// With a missing parent directory every flush fails. Periodic failures and the final failure log
// different prefixes, and the directory is never created.
TEST_F(PersisterTest, RunLogsPeriodicAndFinalFailures) {
  LogCapture log(dir);
  const std::string bad = dir.File("missing/stats.json");
  auto p = NewPersister(c, bad, 20ms);
  std::stop_source stop;
  std::jthread runner([&] { p->Run(stop.get_token()); });
  // Waits for at least one periodic failure, so a tick has happened before the stop.
  ASSERT_TRUE(log.WaitFor("[stats] 定期落盘失败: 创建临时统计文件失败: open "));
  stop.request_stop();
  p->Wait();
  const auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  // Every line but the last is a periodic failure.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("[stats] 定期落盘失败: 创建临时统计文件失败: ")) << lines[i];
  }
  EXPECT_TRUE(lines.back().starts_with("[stats] 退出前落盘失败: 创建临时统计文件失败: "))
      << lines.back();
  // Flushing never creates the missing parent directory.
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
}

// Zero and negative intervals are refused: Run logs the interval and returns without flushing.
TEST_F(PersisterTest, RunRefusesANonPositiveInterval) {
  const struct {
    std::chrono::nanoseconds interval;
    const char* line;
  } cases[] = {{0s, "[stats] 非法的落盘间隔: 0s"}, {-1500ms, "[stats] 非法的落盘间隔: -1.5s"}};
  for (const auto& tc : cases) {
    TempDir d;
    LogCapture log(d);
    auto p = NewPersister(c, d.File("stats.json"), tc.interval);
    std::stop_source never;
    p->Run(never.get_token());  // returns at once without a stop
    p->Wait();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{tc.line});
    // No file is written, not even by a final flush.
    EXPECT_FALSE(std::filesystem::exists(d.File("stats.json")));
  }
}

}  // namespace
}  // namespace valdorn::stats
